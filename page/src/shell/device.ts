import { StorageKey, local } from './storage';

function randomNibble(): number {
  if (typeof crypto !== 'undefined' && typeof crypto.getRandomValues === 'function') {
    return crypto.getRandomValues(new Uint8Array(1))[0] & 0x0f;
  }
  return Math.floor(Math.random() * 16);
}

/** A version-4 UUID in its canonical 36-character form. */
export function makeUuidV4(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
    return crypto.randomUUID();
  }
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (place) => {
    const nibble = randomNibble();
    return (place === 'x' ? nibble : 0x8 | (nibble & 0x3)).toString(16);
  });
}

/** The device identifier of registration: made once, then kept in storage. */
export function getDeviceId(): string {
  const stored = local.get(StorageKey.DEVICE_ID);
  if (stored) return stored;
  const id = makeUuidV4();
  local.set(StorageKey.DEVICE_ID, id);
  return id;
}

let usageDeviceId: string | null = null;

/**
 * The device identifier of usage events, separate from the registration one: "fallback_", the
 * time in milliseconds, "_" and a random base-36 text.
 */
export function getUsageDeviceId(): string {
  if (usageDeviceId) return usageDeviceId;
  const stored = local.get(StorageKey.FALLBACK_DEVICE_ID);
  if (stored) return (usageDeviceId = stored);
  const id = `fallback_${Date.now()}_${Math.random().toString(36).slice(2)}`;
  local.set(StorageKey.FALLBACK_DEVICE_ID, id);
  return (usageDeviceId = id);
}

/** Forgets the identifier kept in memory (a new page load does the same). */
export function resetUsageDeviceIdCache(): void {
  usageDeviceId = null;
}
