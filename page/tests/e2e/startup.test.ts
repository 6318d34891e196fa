import { describe, expect, it } from 'vitest';
import { appFixture, shot, until } from './app';

const app = appFixture();
const JWT = 'stored-jwt-e1d2';

describe('start-up', () => {
  it('shows the splash until discovery answers, reports it and opens entry', async () => {
    let held = { release: () => {} };
    const run = await app.open({ script: (fake) => void (held = fake.hold('fetch_domain_items_and_speedtest')) });
    const { page, fake, console: lines } = run;
    await page.getByText('正在初始化...').waitFor();
    await page.getByText('获取最优服务器').waitFor();
    await shot(page, 'startup-splash');
    expect(fake.order()).toEqual(['fetch_domain_items_and_speedtest']);
    held.release();
    await page.getByRole('button', { name: '游客登录' }).waitFor();
    await shot(page, 'entry');

    expect(fake.order()).toEqual(['fetch_domain_items_and_speedtest', 'read_channel_from_clipboard']);
    expect(fake.of('fetch_domain_items_and_speedtest')[0].args).toEqual({ domain: 'bootstrap.orvenna.example' });
    await until(() => fake.events().includes('page_entry'), 'page_entry');
    expect(fake.eventData('action_entry_speed_test')).toEqual([
      {
        domain: 'bootstrap.orvenna.example',
        best_address: 'https://api-a.backend.test',
        best_ip: '127.0.0.11',
        results: [
          { address: 'https://api-a.backend.test', ip: '127.0.0.11', duration_ms: 42, success: true },
          { address: 'https://api-b.backend.test', ip: '127.0.0.12', duration_ms: 0, success: false },
        ],
      },
    ]);
    for (const line of [
      '[App] 开始初始化，获取域名配置并测速...',
      '[App] 已选择最快节点: https://api-a.backend.test (IP: 127.0.0.11)',
      '  ✓ https://api-a.backend.test (127.0.0.11): 42ms',
      '  ✗ https://api-b.backend.test (127.0.0.12): connect timeout',
      '[渠道] 检测粘贴板渠道码...',
      '[渠道] 未检测到有效渠道码: no_text',
    ]) {
      expect(lines).toContain(line);
    }
    expect(await page.evaluate(() => localStorage.getItem('channel_invite_code'))).toBeNull();
    await run.close();
  });

  it('warns without a fastest address and still reports the discovery', async () => {
    const run = await app.open({ script: (fake) => void (fake.discovery = { ok: true, fastest: false }) });
    await run.page.getByRole('button', { name: '游客登录' }).waitFor();
    await until(() => run.fake.events().includes('action_entry_speed_test'), 'the discovery event');
    await expect.poll(() => run.console).toContain('[App] 未找到可用节点，将使用默认服务器');
    expect(run.fake.eventData('action_entry_speed_test')[0]).toMatchObject({ best_address: null, best_ip: null });
    await run.close();
  });

  it('goes on after a failed discovery: no event, no clipboard read, the stored session opens home', async () => {
    const run = await app.open({
      local: { jwt: JWT },
      script: (fake) => {
        fake.discovery = { ok: false, error: 'DoH 请求失败: connection refused' };
        fake.clipboardCode = 'QD-NEVER';
      },
    });
    const { page, fake, console: lines } = run;
    await page.locator('.home-screen').waitFor();
    expect(fake.order().slice(0, 2)).toEqual(['fetch_domain_items_and_speedtest', 'set_jwt_token']);
    expect(fake.of('set_jwt_token')[0].args).toEqual({ token: JWT });
    expect(fake.order()).not.toContain('read_channel_from_clipboard');
    expect(fake.events()).not.toContain('action_entry_speed_test');
    expect(fake.events()).not.toContain('page_entry');
    expect(lines).toContain('[App] 初始化失败: DoH 请求失败: connection refused');
    expect(lines).toContain('[App] 初始化有错误，但继续运行: DoH 请求失败: connection refused');
    await run.close();
  });

  it.each([
    ['a refused sales event keeps the code and reads the clipboard again', false, null, true],
    ['a reported install is never read again', true, 'true', false],
  ] as const)('%s', async (_name, accepted, installed, readsAgain) => {
    const run = await app.open({
      script: (fake) => {
        fake.clipboardCode = 'QD-7788';
        fake.salesEventOk = accepted;
      },
    });
    const { page, fake, console: lines } = run;
    await page.getByRole('button', { name: '游客登录' }).waitFor();
    await until(() => lines.some((line) => line.startsWith('[渠道] install 事件上报')), 'the report outcome');
    expect(fake.of('report_sales_event').map((call) => call.args)).toEqual([{ inviteCode: 'QD-7788', eventType: 'install' }]);
    expect(await page.evaluate(() => [localStorage.getItem('channel_invite_code'), localStorage.getItem('channel_installed')])).toEqual([
      'QD-7788',
      installed,
    ]);
    expect(lines).toContain(accepted ? '[渠道] install 事件上报成功' : '[渠道] install 事件上报失败');

    fake.calls.length = 0;
    await page.reload();
    await page.getByRole('button', { name: '游客登录' }).waitFor();
    expect(fake.order().includes('read_channel_from_clipboard')).toBe(readsAgain);
    if (!readsAgain) expect(lines).toContain('[渠道] 已经上报过 install 事件，跳过');
    await run.close();
  });

  it('leaves entry shown without the event when the shell refuses the stored token', async () => {
    const run = await app.open({ local: { jwt: JWT }, script: (fake) => fake.failures.set('set_jwt_token', 'Command set_jwt_token not found') });
    await run.page.getByRole('button', { name: '游客登录' }).waitFor();
    await until(() => run.fake.of('set_jwt_token').length === 1, 'set_jwt_token');
    expect(run.fake.events()).not.toContain('page_entry');
    await run.close();
  });
});
