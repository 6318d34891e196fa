import { ref } from 'vue';
import type { Scope } from '../shell/scope';

export const COPIED_MARK_MS = 2_000;

/** Copies texts to the clipboard; `copied` names the last one copied for two seconds. */
export function createCopier(scope: Scope) {
  const copied = ref<string | null>(null);
  let shown = 0;
  async function copy(text: string, which: string) {
    try {
      await scope.pending(navigator.clipboard.writeText(text));
      copied.value = which;
      const mine = ++shown;
      scope.setTimeout(() => {
        if (shown === mine) copied.value = null;
      }, COPIED_MARK_MS);
    } catch (error) {
      console.error('复制失败:', error);
    }
  }
  return { copied, copy };
}
