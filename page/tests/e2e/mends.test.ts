import { describe, expect, it } from 'vitest';
import { type AppOptions, type RunningApp, appFixture, shot, until } from './app';
import { SECRETS } from './fake-native';

const app = appFixture();
const HOSTILE = '<b>x</b><img src=x onerror="window.pwned=1">';

async function home(options: AppOptions = {}): Promise<RunningApp> {
  const run = await app.open({
    ...options,
    local: { jwt: 'stored-jwt-e1d2', ...options.local },
    script: (fake) => {
      fake.configs = { 'app.homepage.url': 'https://home.site.test/', tg: 'https://t.site.test/group' };
      options.script?.(fake);
    },
  });
  await run.page.locator('.vpn-tab').waitFor();
  await until(() => run.fake.of('vpn_status').length > 0, 'the VPN tab start', run.fake);
  return run;
}

async function stayed(run: RunningApp, url: string) {
  expect(run.page.url()).toBe(url);
  expect(run.context.pages()).toHaveLength(1);
  expect(await run.page.evaluate(() => (window as { pwned?: number }).pwned)).toBeUndefined();
}

describe('external addresses only through open_url', () => {
  it.each([
    ['accepted', null],
    ['refused', 'Failed to open URL: no handler'],
  ])('homepage and Telegram card, %s', async (_name, refusal) => {
    const run = await home({ script: (fake) => refusal && fake.failures.set('open_url', refusal) });
    const { page, fake } = run;
    const url = page.url();
    await page.locator('.telegram-card').click();
    await page.locator('.main-button').click();
    await until(() => fake.of('open_url').length === 2, 'both openings', fake);
    expect(fake.of('open_url').map((call) => call.args.url)).toEqual(['https://t.site.test/group', 'https://home.site.test/']);
    await expect.poll(() => page.locator('.main-button').textContent()).toContain('断开连接'); // a refused homepage keeps the tunnel
    if (refusal) {
      await expect.poll(() => run.console).toContain(`打开 Telegram 链接失败: ${refusal}`);
      await expect.poll(() => run.console).toContain(`打开首页失败: ${refusal}`);
    }
    await stayed(run, url);
    await run.close();
  });

  it('support mail link, refused', async () => {
    const run = await app.open({ script: (fake) => fake.failures.set('open_url', 'Failed to open URL: no mail client') });
    const { page, fake } = run;
    const url = page.url();
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.locator('.support-mail').click();
    await until(() => fake.of('open_url').length === 1, 'the mail link', fake);
    expect(fake.of('open_url')[0].args).toEqual({ url: 'mailto:help@support.test' });
    await expect.poll(() => run.console).toContain('打开客服邮箱失败: Failed to open URL: no mail client');
    expect(await page.locator('a').count()).toBe(0);
    await stayed(run, url);
    await run.close();
  });
});

describe('back-end texts show as text', () => {
  it('in a node name and an announcement', async () => {
    const run = await home({
      script: (fake) => {
        fake.nodes[1].group_name = HOSTILE;
        fake.configs.announcement = HOSTILE;
      },
    });
    const { page } = run;
    await expect.poll(() => page.locator('.announcement-text').textContent()).toBe(HOSTILE);
    await expect.poll(() => page.locator('.connection-card .node-name').textContent()).toBe(HOSTILE);
    await page.locator('.select-node').click();
    await expect.poll(() => page.locator('.node-row .node-name').nth(1).textContent()).toBe(HOSTILE);
    expect(await page.locator('.vpn-tab b, .node-picker b, .vpn-tab img[src="x"]').count()).toBe(0);
    await shot(page, 'literal-node-name');
    await stayed(run, page.url());
    await run.close();
  });

  it.each([
    ['a login refusal', (run: RunningApp) => run.fake.failures.set('login', `登录失败: RPC error: ${HOSTILE}`), '.login-error'],
    ['a guest refusal', (run: RunningApp) => run.fake.replies.set('guest_register', () => ({ success: false, message: HOSTILE })), '.entry-error'],
  ])('in %s', async (_name, script, box) => {
    const run = await app.open();
    const { page } = run;
    script(run);
    if (box === '.entry-error') {
      await page.locator('.guest-login').click();
    } else {
      await page.getByRole('button', { name: '登录', exact: true }).click();
      await until(() => run.fake.of('get_verification_code').length === 1, 'the captcha');
      await page.locator('input[name="email"]').fill('user@mail.test');
      await page.locator('input[name="password"]').fill(SECRETS.password);
      await page.locator('input[name="captcha-code"]').fill(SECRETS.captchaAnswer);
      await page.locator('.submit').click();
    }
    await expect.poll(() => page.locator(box).textContent()).toContain(HOSTILE);
    expect(await page.locator(`${box} b, ${box} img`).count()).toBe(0);
    await stayed(run, page.url());
    await run.close();
  });
});

describe('captcha', () => {
  it('an http address in place of the image loads nothing', async () => {
    const run = await app.open({ script: (fake) => void (fake.captchaImage = 'http://127.0.0.1:9/captcha.png') });
    const { page } = run;
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await until(() => run.fake.of('get_verification_code').length === 1, 'the captcha');
    await expect.poll(() => page.locator('.captcha-image img').getAttribute('src')).toBe('data:image/png;base64,http://127.0.0.1:9/captcha.png');
    // The origin guard fails the test on any request it makes.
    await run.close();
  });
});

describe('timers and replies end with their screen', () => {
  it('the captcha renewal after a sent code asks nothing once the login screen is left', async () => {
    const run = await app.open();
    const { page, fake } = run;
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await until(() => fake.of('get_verification_code').length === 1, 'the captcha');
    await page.locator('input[name="email"]').fill('new@mail.test');
    await page.locator('input[name="captcha-code"]').fill(SECRETS.captchaAnswer);
    await page.locator('.send-code').click();
    await expect.poll(() => page.locator('.send-code').textContent()).toContain('已发送');
    await page.locator('.back-button').click();
    await page.waitForTimeout(1500);
    expect(fake.of('get_verification_code')).toHaveLength(1);
    await run.close();
  });

  it('a guest account that arrives after leaving the entry screen signs nobody in', async () => {
    let held = { release: () => {} };
    const run = await app.open({ script: (fake) => void (held = fake.hold('guest_register')) });
    const { page, fake } = run;
    await page.locator('.guest-login').click();
    await until(() => fake.of('guest_register').length === 1, 'the guest call');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.locator('.login-screen').waitFor();
    held.release();
    await page.waitForTimeout(300);
    expect(await page.locator('.login-screen').count()).toBe(1);
    expect(fake.of('set_jwt_token')).toHaveLength(0);
    expect(await page.evaluate(() => localStorage.getItem('jwt'))).toBeNull();
    await run.close();
  });

  it('a connect that ends after a tab switch opens no homepage', async () => {
    const run = await home();
    const { page, fake } = run;
    const held = fake.hold('vpn_connect');
    await page.locator('.main-button').click();
    await until(() => fake.of('vpn_connect').length === 1, 'the connect', fake);
    await page.locator('.van-tabbar-item').nth(1).click();
    held.release();
    await page.waitForTimeout(300);
    expect(fake.of('open_url')).toHaveLength(0);
    await run.close();
  });
});
