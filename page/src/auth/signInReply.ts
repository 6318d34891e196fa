/** What the page reads of the sign-in replies (`guest_register`, `login`, `register`). */
export interface SignInReply {
  success?: boolean;
  token?: string;
  message?: string;
}

/** The token of a successful reply, or null. */
export function tokenOf(reply: unknown): string | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { success, token } = reply as SignInReply;
  return success && typeof token === 'string' && token ? token : null;
}

export function messageOf(reply: unknown): string | null {
  const message = (reply as SignInReply | null)?.message;
  return typeof message === 'string' && message ? message : null;
}
