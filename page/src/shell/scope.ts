import { onBeforeUnmount } from 'vue';

/**
 * What a screen starts (timers, command replies) lives only as long as the screen: once it is
 * closed its timers are cleared and replies that arrive later are dropped without effect.
 */
export interface Scope {
  readonly alive: boolean;
  /** Settles like `work` while the scope is open; after it closed it never settles. */
  pending<T>(work: Promise<T>): Promise<T>;
  setTimeout(action: () => void, ms: number): void;
  setInterval(action: () => void, ms: number): () => void;
  close(): void;
}

export function createScope(): Scope {
  let alive = true;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const intervals = new Set<ReturnType<typeof setInterval>>();
  return {
    get alive() {
      return alive;
    },
    pending<T>(work: Promise<T>): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        work.then(
          (value) => alive && resolve(value),
          (error: unknown) => alive && reject(error),
        );
      });
    },
    setTimeout(action, ms) {
      if (!alive) return;
      const id = setTimeout(() => {
        timers.delete(id);
        if (alive) action();
      }, ms);
      timers.add(id);
    },
    setInterval(action, ms) {
      if (!alive) return () => {};
      const id = setInterval(() => alive && action(), ms);
      intervals.add(id);
      return () => {
        clearInterval(id);
        intervals.delete(id);
      };
    },
    close() {
      alive = false;
      for (const id of timers) clearTimeout(id);
      for (const id of intervals) clearInterval(id);
      timers.clear();
      intervals.clear();
    },
  };
}

/** A scope closed when the calling component unmounts. */
export function useScope(): Scope {
  const scope = createScope();
  onBeforeUnmount(() => scope.close());
  return scope;
}
