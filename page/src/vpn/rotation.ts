import { computed, ref } from 'vue';
import type { Scope } from '../shell/scope';

export const ROTATION_MS = 4000;

/** Steps through `count()` items every 4 s, wrapping round, while the scope is open. */
export function createRotation(count: () => number, scope: Scope) {
  const index = ref(0);
  scope.setInterval(() => {
    const n = count();
    index.value = n > 1 ? (index.value + 1) % n : 0;
  }, ROTATION_MS);
  return {
    index,
    /** "i/n", counted from 1. */
    position: computed(() => `${index.value + 1}/${count()}`),
  };
}
