import { type Ref, ref } from 'vue';
import type { Scope } from '../shell/scope';

/**
 * Loads a sub-page's list. Only the answer to the latest request is shown, so a quick second page
 * change is not overwritten by the first one's late answer; a failure is logged and shows `empty`.
 */
export function createListLoader<T>(scope: Scope, fetch: () => Promise<unknown>, read: (reply: unknown) => T, empty: () => T, failureLine: string) {
  const result = ref(empty()) as Ref<T>;
  const loading = ref(false);
  let request = 0;

  async function load() {
    const mine = ++request;
    loading.value = true;
    try {
      const reply = await scope.pending(fetch());
      if (mine === request) result.value = read(reply);
    } catch (error) {
      console.error(failureLine, error);
      if (mine === request) result.value = empty();
    } finally {
      if (mine === request) loading.value = false;
    }
  }

  return { result, loading, load };
}
