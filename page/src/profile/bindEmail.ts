import { reactive } from 'vue';
import { captchaSource } from '../auth/captcha';
import { invokeCommand } from '../shell/bridge';
import { errorText } from '../shell/errors';
import type { Scope } from '../shell/scope';
import { storeSignIn } from '../shell/signin';

const EMAIL = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]+$/;

/** The bind page's own e-mail rule: it lets one letter after the last point pass. */
export const isBindEmail = (email: string) => EMAIL.test(email);

export const RETURN_AFTER_MS = 800;

interface Reply {
  success?: unknown;
  message?: unknown;
  token?: unknown;
}

const messageOf = (reply: Reply | null, fallback: string) =>
  typeof reply?.message === 'string' && reply.message ? reply.message : fallback;

/** The bind-e-mail sub-page: upgrades a guest account; `done` returns to the profile. */
export function createBindEmail(scope: Scope, done: () => void, initialEmail = '') {
  const state = reactive({
    email: initialEmail,
    password: '',
    captchaCode: '',
    emailCode: '',
    captchaId: null as string | null,
    captchaSrc: null as string | null,
    captchaLoading: false,
    sending: false,
    binding: false,
    error: '',
    info: '',
  });
  const wait = <T>(work: Promise<T>) => scope.pending(work);

  async function loadCaptcha() {
    state.captchaLoading = true;
    try {
      const reply = (await wait(invokeCommand('get_verification_code'))) as Record<string, unknown> | null;
      if (typeof reply !== 'object' || reply === null || !('captcha_id' in reply)) throw new Error('no captcha');
      state.captchaId = String(reply.captcha_id);
      state.captchaSrc = captchaSource(typeof reply.captcha_image === 'string' ? reply.captcha_image : '');
    } catch {
      state.captchaId = null;
      state.captchaSrc = null;
      state.error = '验证码获取失败';
    } finally {
      state.captchaLoading = false;
    }
  }

  function fail(text: string) {
    state.error = text;
    void loadCaptcha();
  }

  function clearMessages() {
    state.error = '';
    state.info = '';
  }

  async function sendCode() {
    clearMessages();
    const email = state.email.trim();
    if (!email) return void (state.error = '请输入邮箱');
    if (!isBindEmail(email)) return void (state.error = '邮箱格式不正确');
    const captchaCode = state.captchaCode.trim();
    if (!state.captchaId || !captchaCode) return void (state.error = '请先填写图片验证码');
    state.sending = true;
    try {
      const reply = await wait(
        invokeCommand<Reply | null>('send_email_verification', {
          params: { email, captcha_id: state.captchaId, captcha_code: captchaCode },
        }),
      );
      if (reply?.success === false) fail(messageOf(reply, '验证码发送失败'));
      else state.info = messageOf(reply, '验证码已发送');
    } catch (error) {
      fail(errorText(error));
    } finally {
      state.sending = false;
    }
  }

  async function bind() {
    clearMessages();
    const { email, password } = state;
    const verifyCode = state.emailCode.trim();
    if (!email || !password || !verifyCode) return void (state.error = '请填写完整信息');
    if (!isBindEmail(email)) return void (state.error = '邮箱格式不正确');
    state.binding = true;
    try {
      const reply = await wait(invokeCommand<Reply | null>('bind_email', { params: { email, password, verify_code: verifyCode } }));
      // The native side keeps any token it was sent back; the page follows it either way.
      if (typeof reply?.token === 'string' && reply.token) await wait(storeSignIn(reply.token));
      if (reply?.success === false) return fail(messageOf(reply, '绑定失败'));
      state.info = messageOf(reply, '绑定成功');
      scope.setTimeout(done, RETURN_AFTER_MS);
    } catch (error) {
      fail(errorText(error));
    } finally {
      state.binding = false;
    }
  }

  return { state, loadCaptcha, sendCode, bind };
}
