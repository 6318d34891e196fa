/** The text of a rejected command (the shell rejects with a text; anything else is described). */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** A record for the console without its secret members. */
export function withoutSecrets<T extends object>(record: T, keys: readonly string[] = ['token']): Partial<T> {
  if (typeof record !== 'object' || record === null) return record;
  const copy: Record<string, unknown> = { ...(record as Record<string, unknown>) };
  for (const key of keys) delete copy[key];
  return copy as Partial<T>;
}
