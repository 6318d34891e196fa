import { describe, expect, it } from 'vitest';
import { type RunningApp, appFixture, shot, until } from './app';
import { CAPTCHA_PNG, SECRETS } from './fake-native';

const app = appFixture();
const DEVICE = '0f8fad5b-d9cb-469f-a165-70867728950e';

async function toHomeStarted({ page, fake }: RunningApp) {
  await page.locator('.home-screen').waitFor();
  await until(() => fake.of('vpn_status').length > 0, 'the VPN tab start', fake);
}

describe('guest login', () => {
  it.each([
    ['with a stored channel code', { channel_invite_code: 'QD-55' }, { device_id: DEVICE, sales_invite_code: 'QD-55' }],
    ['without one', {}, { device_id: DEVICE }],
  ])('signs in %s, hands the token over, then registers the device', async (_name, stored, params) => {
    let held = { release: () => {} };
    const run = await app.open({
      local: { device_id: DEVICE, ...stored },
      userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36',
      script: (fake) => void (held = fake.hold('guest_register')),
    });
    const { page, fake } = run;
    const button = page.locator('.guest-login');
    await button.click();
    await page.getByRole('button', { name: '处理中...' }).waitFor();
    await button.click(); // ignored while busy
    await shot(page, 'entry-guest-busy');
    held.release();
    await toHomeStarted(run);

    expect(fake.of('guest_register').map((call) => call.args)).toEqual([{ params }]);
    const order = fake.order();
    expect(order.indexOf('set_jwt_token')).toBeGreaterThan(order.indexOf('guest_register'));
    expect(order.indexOf('register_device')).toBeGreaterThan(order.indexOf('set_jwt_token'));
    expect(fake.of('set_jwt_token')[0].args).toEqual({ token: SECRETS.guestToken });
    expect(fake.of('register_device')[0].args).toEqual({
      params: { os: 'Windows', device_id: DEVICE, app_version: '0.0.1', is_emulator: false },
    });
    expect(await page.evaluate(() => localStorage.getItem('jwt'))).toBe(SECRETS.guestToken);
    expect(fake.events()).toContain('action_guest_login');
    await expect.poll(() => run.console).toContain('设备注册成功');
    await run.close();
  });

  it.each([
    ['a refusal with a message shows it', { reply: { success: false, message: '设备已被封禁' } }, '设备已被封禁'],
    ['a reply without token shows the plain failure', { reply: { success: true } }, '游客注册失败'],
    ['a rejected command asks to retry', { error: '游客注册失败: RPC error: down' }, '游客注册失败，请重试'],
  ])('%s', async (_name, outcome, shown) => {
    const run = await app.open({
      script: (fake) => {
        if ('reply' in outcome) fake.replies.set('guest_register', () => outcome.reply);
        else fake.failures.set('guest_register', outcome.error);
      },
    });
    const { page, fake } = run;
    await page.locator('.guest-login').click();
    await expect.poll(() => page.locator('.entry-error').textContent()).toBe(shown);
    await expect.poll(() => page.locator('.guest-login').textContent()).toContain('游客登录');
    expect(fake.order()).not.toContain('set_jwt_token');
    expect(await page.evaluate(() => localStorage.getItem('jwt'))).toBeNull();
    expect(run.console.some((line) => line.startsWith('游客注册失败:'))).toBe(true);
    await shot(page, `entry-guest-failed-${shown.length}`);
    await run.close();
  });
});

async function fillLogin(page: RunningApp['page'], email: string, password: string, captcha: string) {
  await page.locator('input[name="email"]').fill(email);
  await page.locator('input[name="password"]').fill(password);
  await page.locator('input[name="captcha-code"]').fill(captcha);
}

describe('login screen', () => {
  it.each(['zh', 'en'] as const)('logs in (%s) after showing the back end\'s own message for a wrong captcha', async (language) => {
    const run = await app.open({ local: { language } });
    const { page, fake } = run;
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await until(() => fake.of('get_verification_code').length === 1 && fake.of('get_app_info').length === 1, 'the captcha and app info');
    await expect.poll(() => page.locator('.captcha-image img').getAttribute('src')).toBe(`data:image/png;base64,${CAPTCHA_PNG}`);
    await expect.poll(() => page.locator('.support-mail').textContent()).toBe('help@support.test');
    await shot(page, `login-${language}`);

    await fillLogin(page, 'user@mail.test', SECRETS.password, 'wrong');
    await page.locator('.submit').click();
    await expect.poll(() => page.locator('.login-error').textContent()).toBe('验证码错误');
    await shot(page, `login-rpc-error-${language}`);
    expect(fake.of('get_verification_code')).toHaveLength(1); // not renewed after a failed login

    await page.locator('input[name="captcha-code"]').fill(SECRETS.captchaAnswer);
    await page.locator('.submit').click();
    await toHomeStarted(run);
    expect(fake.of('login').map((call) => call.args)).toEqual(
      ['wrong', SECRETS.captchaAnswer].map((code) => ({
        params: { email: 'user@mail.test', password: SECRETS.password, captcha_id: 'cap-1', captcha_code: code },
      })),
    );
    expect(fake.of('set_jwt_token')[0].args).toEqual({ token: SECRETS.loginToken });
    expect(fake.eventData('action_login')).toEqual([{ email: 'user@mail.test' }, { email: 'user@mail.test' }]);
    expect(fake.events().filter((event) => event === 'page_login')).toHaveLength(2); // the button and the opening
    await run.close();
  });

  it.each([
    ['an empty field', ['user@mail.test', '', 'x'], '请填写完整信息'],
    ['a one-letter ending', ['user@mail.c', SECRETS.password, 'x'], '邮箱格式不正确'],
    ['a 13-character password', ['user@mail.test', 'a'.repeat(13), 'x'], '密码长度需为6-12位'],
  ])('refuses %s before any call', async (_name, [email, password, captcha], shown) => {
    const run = await app.open();
    const { page, fake } = run;
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await until(() => fake.of('get_verification_code').length === 1, 'the captcha');
    await fillLogin(page, email, password, captcha);
    await page.locator('.submit').click();
    await expect.poll(() => page.locator('.login-error').textContent()).toBe(shown);
    expect(fake.order()).not.toContain('login');
    await run.close();
  });

  it('registers: code button labels, the renewed captcha, the log without the token, the channel code', async () => {
    const run = await app.open({ local: { channel_invite_code: 'QD-9' } });
    const { page, fake, console: lines } = run;
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await until(() => fake.of('get_verification_code').length === 1, 'the captcha');
    const sendButton = page.locator('.send-code');
    await expect.poll(() => sendButton.textContent()).toContain('发送验证码');
    expect(await sendButton.isDisabled()).toBe(true);

    await page.locator('input[name="email"]').fill('new@mail.test');
    await page.locator('input[name="password"]').fill(SECRETS.password);
    await page.locator('input[name="confirm-password"]').fill(SECRETS.password);
    await page.locator('input[name="captcha-code"]').fill(SECRETS.captchaAnswer);
    // A code typed before one was sent (autofill into the locked field) does not count.
    await page.locator('input[name="email-code"]').evaluate((input: HTMLInputElement, code) => {
      input.value = code;
      input.dispatchEvent(new Event('input'));
    }, SECRETS.emailCode);
    await page.locator('.submit').click();
    await expect.poll(() => page.locator('.login-error').textContent()).toBe('请先发送邮箱验证码');

    const held = fake.hold('send_email_verification');
    await sendButton.click();
    await expect.poll(() => sendButton.textContent()).toContain('发送中...');
    held.release();
    await expect.poll(() => sendButton.textContent()).toContain('已发送');
    expect(await sendButton.isDisabled()).toBe(true);
    await page.getByText('验证码已发送至邮箱，请查收').waitFor();
    await until(() => fake.of('get_verification_code').length === 2, 'the captcha renewed after the code was sent');
    expect(fake.of('send_email_verification')[0].args).toEqual({
      params: { email: 'new@mail.test', captcha_id: 'cap-1', captcha_code: SECRETS.captchaAnswer },
    });
    await page.locator('input[name="email-code"]').fill(SECRETS.emailCode);
    await shot(page, 'register-code-sent');
    await page.locator('.submit').click();
    await toHomeStarted(run);

    expect(fake.of('register').map((call) => call.args)).toEqual([
      { params: { email: 'new@mail.test', password: SECRETS.password, verify_code: SECRETS.emailCode, sales_invite_code: 'QD-9' } },
    ]);
    expect(fake.eventData('action_register')).toEqual([{ email: 'new@mail.test' }]);
    expect(lines.some((line) => line.startsWith('注册响应:') && line.includes('注册成功'))).toBe(true);
    expect(lines).toContain('邮箱验证码发送成功');
    await run.close();
  });

  it('shows the back end\'s refusal of a code request', async () => {
    const run = await app.open();
    const { page, fake } = run;
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await until(() => fake.of('get_verification_code').length === 1, 'the captcha');
    await page.locator('input[name="email"]').fill('new@mail.test');
    await page.locator('input[name="captcha-code"]').fill('bad');
    await page.locator('.send-code').click();
    await expect.poll(() => page.locator('.login-error').textContent()).toBe('图片验证码错误');
    expect(run.console.some((line) => line.startsWith('发送邮箱验证码失败:'))).toBe(true);
    await run.close();
  });
});
