import { invokeCommand } from './bridge';
import { StorageKey, local } from './storage';

/** Keeps a new sign-in token and hands it to the shell, which sends it with every back-end call. */
export async function storeSignIn(token: string): Promise<void> {
  local.set(StorageKey.JWT, token);
  await invokeCommand('set_jwt_token', { token });
}
