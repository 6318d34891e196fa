import { invokeCommand } from '../shell/bridge';
import { getDeviceId } from '../shell/device';
import { registerGuestDevice } from '../shell/registration';
import type { Scope } from '../shell/scope';
import { storeSignIn } from '../shell/signin';
import { StorageKey, local } from '../shell/storage';
import { messageOf, tokenOf } from './signInReply';

/** A failure whose message the entry screen shows as it stands. */
export class GuestLoginError extends Error {}

/**
 * Makes a guest account from this device and signs in with it. Resolves with the token; rejects
 * with a `GuestLoginError` for a refused reply, or with the command's error. A reply that comes
 * after the screen closed signs nobody in.
 */
export async function guestLogin(scope: Scope): Promise<string> {
  const salesCode = local.get(StorageKey.CHANNEL_INVITE_CODE);
  const reply = await scope.pending(
    invokeCommand('guest_register', { params: { device_id: getDeviceId(), sales_invite_code: salesCode ?? undefined } }),
  );
  const token = tokenOf(reply);
  if (!token) throw new GuestLoginError(messageOf(reply) ?? '游客注册失败');
  await scope.pending(storeSignIn(token));
  void registerGuestDevice();
  return token;
}
