// Keys of the web view's storage. Every value is text.
export const StorageKey = {
  JWT: 'jwt',
  DEVICE_ID: 'device_id',
  FALLBACK_DEVICE_ID: 'fallback_device_id',
  CHANNEL_INVITE_CODE: 'channel_invite_code',
  CHANNEL_INSTALLED: 'channel_installed',
  LANGUAGE: 'language',
  WEBVIEW_URL: 'app.webview.url',
  HOMEPAGE_URL: 'app.homepage.url',
} as const;

export const SessionKey = {
  NODES_PREFETCHED: 'nodes_prefetched',
} as const;

// Storage can be switched off or full; the page then goes on with what it has in memory.
function guarded<T>(action: () => T, fallback: T): T {
  try {
    return action();
  } catch (error) {
    console.warn('[Storage] unavailable:', error);
    return fallback;
  }
}

export const local = {
  get: (key: string): string | null => guarded(() => window.localStorage.getItem(key), null),
  set: (key: string, value: string): void => guarded(() => window.localStorage.setItem(key, value), undefined),
  remove: (key: string): void => guarded(() => window.localStorage.removeItem(key), undefined),
};

export const session = {
  get: (key: string): string | null => guarded(() => window.sessionStorage.getItem(key), null),
  set: (key: string, value: string): void => guarded(() => window.sessionStorage.setItem(key, value), undefined),
  remove: (key: string): void => guarded(() => window.sessionStorage.removeItem(key), undefined),
};
