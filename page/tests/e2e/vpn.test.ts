import { describe, expect, it } from 'vitest';
import { type AppOptions, type RunningApp, appFixture, shot, until } from './app';
import { SECRETS, type FakeNative } from './fake-native';

const app = appFixture();
const JWT = 'stored-jwt-e1d2';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';

/** Signed in from an earlier run: start-up opens home and the VPN tab starts. */
async function home(options: AppOptions = {}): Promise<RunningApp> {
  const run = await app.open({
    userAgent: LINUX,
    ...options,
    local: { jwt: JWT, device_id: '0f8fad5b-d9cb-469f-a165-70867728950e', ...options.local },
    script: (fake) => {
      fake.jwt = null;
      fake.configs = { 'app.homepage.url': 'https://home.site.test/', announcement: '第一条, ,第二条', tg: 'https://t.site.test/group' };
      options.script?.(fake);
    },
  });
  await run.page.locator('.vpn-tab').waitFor();
  await until(() => run.fake.of('vpn_status').length > 0, 'the VPN tab start', run.fake);
  return run;
}

const mainButton = (run: RunningApp) => run.page.locator('.main-button');
const connectCalls = (fake: FakeNative) => fake.of('vpn_connect').map((call) => call.args.params as Record<string, unknown>);

async function connected(run: RunningApp) {
  await expect.poll(() => mainButton(run).textContent()).toContain('断开连接');
}

describe('VPN tab start', () => {
  it('reads account and node, prefetches with a speed test, then checks status and registers', async () => {
    const run = await home();
    const { page, fake } = run;
    await until(() => fake.of('register_device').length === 1 && fake.of('check_version').length === 1, 'the last round of the start', fake);
    const order = fake.order().filter((cmd) => cmd !== 'get_app_config' && cmd !== 'fetch_domain_items_and_speedtest' && cmd !== 'read_channel_from_clipboard');
    expect(order.slice(0, 5)).toEqual(['set_jwt_token', 'get_user_info', 'get_node_information', 'get_all_nodes_information', 'speed_test_batch']);
    expect(order.slice(5).sort()).toEqual(['check_version', 'register_device', 'vpn_status']);
    expect(fake.of('get_app_config').map((call) => call.args)).toEqual([{ category: 'webview' }, {}]);

    const batch = fake.of('speed_test_batch')[0].args.params as { servers: Array<Record<string, unknown>>; timeout: number };
    expect(batch.timeout).toBe(10);
    const [hk, jp, us] = batch.servers;
    expect(hk).toEqual({ id: 'g-hk', server_addr: 'hk.node.test:443', token: SECRETS.tunnelToken, encrypt: true, protocol: 'tcp' });
    expect(jp).toMatchObject({ id: 'g-jp', server_addr: 'jp.node.test:8443', protocol: 'ws', ws_tls: true });
    expect(['203.0.113.7', '203.0.113.8']).toContain(jp.ws_ip);
    expect(us).toMatchObject({ protocol: 'tcp', token: SECRETS.tunnelToken });
    expect(JSON.stringify(fake.of('speed_test_batch'))).not.toContain(JWT);
    expect(fake.of('register_device')[0].args).toEqual({
      params: { os: 'Windows', device_id: '0f8fad5b-d9cb-469f-a165-70867728950e', device_model: 'Unknown', app_version: '0.0.1', is_emulator: false },
    });
    expect(await page.evaluate(() => [sessionStorage.getItem('nodes_prefetched'), localStorage.getItem('app.homepage.url')])).toEqual([
      '1',
      'https://home.site.test/',
    ]);
    expect(fake.eventData('action_batch_speed_test')[0]).toMatchObject({ total: 3, success: 3, failed: 0 });
    // The smart match is the lowest latency: 322 ms measured shows as 81 ms.
    await expect.poll(() => page.locator('.connection-card .node-name').textContent()).toBe('日本 02');
    await expect.poll(() => page.locator('.smart-latency').textContent()).toBe('81ms');
    await page.locator('.announcement-position').getByText('1/2').waitFor();
    await shot(page, 'vpn-tab-zh', { header: true, tabBar: true });
    await page.locator('.language-toggle').click();
    await page.getByText('Smart connect').waitFor();
    await shot(page, 'vpn-tab-en', { header: true, tabBar: true });
    await run.close();
  });

  it.each([
    ['an account without tunnel token tests with none', (fake: FakeNative) => void (fake.user!.token = '')],
    ['a failed account read tests with none', (fake: FakeNative) => fake.failures.set('get_user_info', '获取用户信息失败: UNAUTHORIZED')],
  ])('%s, never with the sign-in token', async (_name, script) => {
    const run = await home({ script });
    const batch = run.fake.of('speed_test_batch')[0].args.params as { servers: Array<{ token: string }> };
    expect(batch.servers.map((server) => server.token)).toEqual(['', '', '']);
    await run.close();
  });

  it('marks the prefetch done when the list fails, and tests again after sign-out', async () => {
    const run = await home({ script: (fake) => fake.failures.set('get_all_nodes_information', '获取所有节点信息失败: HTTP 502 bad gateway') });
    const { page, fake } = run;
    expect(await page.evaluate(() => sessionStorage.getItem('nodes_prefetched'))).toBe('1');
    expect(fake.of('speed_test_batch')).toHaveLength(0);
    fake.failures.delete('get_all_nodes_information');

    // Another tab start in the same session does not prefetch.
    await page.locator('.van-tabbar-item').nth(1).click();
    await page.locator('.van-tabbar-item').nth(0).click();
    await until(() => fake.of('vpn_status').length === 2, 'the second tab start', fake);
    expect(fake.of('get_all_nodes_information')).toHaveLength(1);

    await page.locator('.sign-out').click();
    await page.locator('.guest-login').click();
    await until(() => fake.of('speed_test_batch').length === 1, 'the speed test after a new sign-in', fake);
    expect(fake.of('set_jwt_token').map((call) => call.args.token)).toEqual([JWT, null, SECRETS.guestToken]);
    expect(fake.events()).toContain('action_logout');
    await run.close();
  });
});

describe('connect and disconnect', () => {
  it('connects to the smart match, opens the homepage, then disconnects', async () => {
    const run = await home();
    const { page, fake } = run;
    await expect.poll(() => mainButton(run).textContent()).toContain('智能连接');
    await mainButton(run).click();
    await connected(run);
    expect(connectCalls(fake)).toEqual([
      {
        domain: 'jp.node.test', port: '8443', group_name: '日本 02', agent_protocol: 'ws', user_token: SECRETS.tunnelToken,
        smart_mode: 'smart1', extra: '{"cf_ips":"203.0.113.7, ,203.0.113.8","ws_tls":"true"}', speed_limit: 20,
      },
    ]);
    const order = fake.order();
    expect(order.slice(order.lastIndexOf('get_user_info') - 0, order.length)).toEqual(['get_user_info', 'vpn_connect', 'open_url']);
    expect(fake.of('open_url').map((call) => call.args)).toEqual([{ url: 'https://home.site.test/' }]);
    const [match] = fake.eventData('action_smart_match') as Array<Record<string, unknown>>;
    expect(match).toMatchObject({ total: 3, success: 3, failed: 0, selected: { group_id: 'g-jp', delay: 81, protocol: 'ws' } });
    expect(fake.eventData('action_connect_node')).toEqual([{ group_id: 'g-jp', group_name: '日本 02', area: '日本', protocol: 'ws' }]);
    expect(await page.locator('.proxy-mode').first().isDisabled()).toBe(true);
    await page.getByText('已连接到 日本 02').waitFor();
    await shot(page, 'vpn-connected', { header: true, tabBar: true });

    await mainButton(run).click();
    await expect.poll(() => mainButton(run).textContent()).toContain('智能连接');
    expect(fake.of('vpn_disconnect')).toHaveLength(1);
    expect(fake.tunnel.connected).toBe(false);

    // The homepage opens after every connect.
    await mainButton(run).click();
    await connected(run);
    await until(() => fake.of('open_url').length === 2, 'the second homepage', fake);
    await run.close();
  });

  it('connects to the node chosen in the picker (keyboard), in global mode', async () => {
    const run = await home();
    const { page, fake } = run;
    await page.locator('.select-node').click();
    await page.locator('.node-row').first().waitFor();
    await expect.poll(() => page.locator('.node-row .node-latency').allTextContents()).toEqual(['100ms 良好', '81ms 良好', '251ms 较差']);
    await shot(page, 'node-picker');
    expect(fake.events()).toContain('page_node');
    const lists = fake.of('get_all_nodes_information').length;
    await page.locator('.node-picker .refresh').click();
    await until(() => fake.of('get_all_nodes_information').length === lists + 1, 'the reload', fake);
    await until(() => fake.events().includes('action_refresh_nodes'), 'action_refresh_nodes', fake);
    await page.locator('.language-toggle').evaluate((toggle: HTMLElement) => toggle.click());
    await expect.poll(() => page.locator('.node-row .node-latency').allTextContents()).toEqual(['100ms Good', '81ms Good', '251ms Poor']);
    await shot(page, 'node-picker-en');
    await page.locator('.language-toggle').evaluate((toggle: HTMLElement) => toggle.click());
    await page.locator('.node-row').first().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.node-picker').isVisible()).toBe(false);
    expect(fake.eventData('action_select_node')).toEqual([{ group_id: 'g-hk', group_name: '香港 01', area: '香港', protocol: 'TCP' }]);
    await page.locator('[data-mode="smart2"]').click();
    await expect.poll(() => mainButton(run).textContent()).toContain('开始连接');
    await mainButton(run).click();
    await connected(run);
    expect(connectCalls(fake)).toMatchObject([{ domain: 'hk.node.test', port: '443', agent_protocol: 'TCP', smart_mode: 'smart2' }]);
    expect(connectCalls(fake)[0]).not.toHaveProperty('extra');
    expect(fake.events()).not.toContain('action_smart_match');
    await run.close();
  });

  it('keeps picker buttons disabled while a test runs and tests one node with Space on a row choosing it', async () => {
    const run = await home();
    const { page, fake } = run;
    await page.locator('.select-node').click();
    const held = fake.hold('speed_test_batch');
    await page.locator('.node-row .node-test').nth(2).click();
    await until(() => fake.of('speed_test_batch').length === 2, 'the single test', fake);
    expect(await page.locator('.test-all').isDisabled()).toBe(true);
    expect(await page.locator('.node-row .node-test').first().isDisabled()).toBe(true);
    held.release();
    await expect.poll(() => page.locator('.test-all').isDisabled()).toBe(false);
    expect(fake.eventData('action_speed_test')).toEqual([
      { group_id: 'g-us', group_name: '美国 03', area: '', protocol: '', success: true, delay: 251 },
    ]);
    await page.locator('.node-row').nth(1).focus();
    await page.keyboard.press(' ');
    await expect.poll(() => page.locator('.connection-card .node-name').textContent()).toBe('日本 02');
    await run.close();
  });

  it.each([
    ['an address no node has falls back to the assigned node', 'gone.node.test:1', 'hk.node.test'],
    ['a known address connects to its node', 'us.node.test:9000', 'us.node.test'],
    ['a bare domain matches too', 'jp.node.test', 'jp.node.test'],
  ])('after a tab switch (no smart match) asks for the fastest: %s', async (_name, address, domain) => {
    const run = await home({
      script: (fake) => fake.replies.set('speed_fastest', () => ({ success: true, message: 'ok', data: { result: { id: 'x', server_addr: address, delay: 9 }, server_addr: 'x' } })),
    });
    const { page, fake } = run;
    await page.locator('.van-tabbar-item').nth(1).click();
    await page.locator('.van-tabbar-item').nth(0).click();
    await until(() => fake.of('vpn_status').length === 2, 'the second tab start', fake);
    const before = fake.of('get_all_nodes_information').length;
    await mainButton(run).click();
    await connected(run);
    expect(connectCalls(fake).map((params) => params.domain)).toEqual([domain]);
    expect(fake.of('get_all_nodes_information')).toHaveLength(before + 1); // the empty list is fetched for the match
    const tail = fake.order().slice(fake.order().lastIndexOf('speed_fastest'));
    expect(tail.includes('get_node_information')).toBe(domain === 'hk.node.test');
    await run.close();
  });

  it('shows a connect error as it came, then cannot connect until the tab starts again', async () => {
    const error = '{"code":"VPN_START_FAILED","message":"vpn client failed to start"}';
    const run = await home({ script: (fake) => fake.failures.set('vpn_connect', error) });
    const { page, fake } = run;
    await mainButton(run).click();
    await expect.poll(() => page.locator('.connect-error').textContent()).toContain(`连接失败：${error}`);
    await expect.poll(() => mainButton(run).textContent()).toContain('无法连接');
    expect(await mainButton(run).isDisabled()).toBe(true);
    expect(run.console.some((line) => line.startsWith('获取节点信息失败:'))).toBe(true);
    await page.locator('.connect-error').scrollIntoViewIfNeeded();
    await shot(page, 'vpn-connect-error', { header: true, tabBar: true });
    await page.locator('.language-toggle').click();
    await expect.poll(() => page.locator('.connect-error').textContent()).toContain(`Connection failed: ${error}`);
    await shot(page, 'vpn-connect-error-en', { header: true, tabBar: true });
    await page.locator('.language-toggle').click();

    fake.failures.delete('vpn_connect');
    await page.locator('.van-tabbar-item').nth(1).click();
    await page.locator('.van-tabbar-item').nth(0).click();
    await expect.poll(() => mainButton(run).textContent()).toContain('智能连接');
    expect(await page.locator('.connect-error').count()).toBe(0);
    await run.close();
  });

  it('reads connected from the status at start and refuses a second tunnel with its code', async () => {
    const run = await home({ script: (fake) => void (fake.tunnel = { connected: true, connection_id: 'old' }) });
    await connected(run);
    await run.page.locator('.van-tabbar-item').nth(1).click();
    run.fake.tunnel = { connected: true, connection_id: 'old' };
    run.fake.replies.set('vpn_status', () => ({ connected: false, connection_id: null }));
    await run.page.locator('.van-tabbar-item').nth(0).click();
    await expect.poll(() => mainButton(run).textContent()).toContain('智能连接');
    await mainButton(run).click();
    await expect.poll(() => run.page.locator('.connect-error').textContent()).toContain('ALREADY_CONNECTED');
    await run.close();
  });
});

describe('account checks before a connect', () => {
  const past = new Date(Date.now() - 86_400_000).toISOString();
  it.each([
    ['an expired package, even monthly with traffic left', 'expired', { expire_at: past, package_type: 2 }, '套餐已过期', false, true],
    ['a used-up traffic package', 'traffic', { used_traffic: 100 * 1024 ** 3, package_type: 1 }, '流量已用完', false, true],
    ['a used-up monthly package', 'monthly', { used_traffic: 100 * 1024 ** 3, package_type: 2 }, '本月流量已用完', true, false],
  ])('%s opens its dialog', async (_name, shotName, account, title, lowSpeed, cancel) => {
    const run = await home({ script: (fake) => Object.assign(fake.user!, account) });
    const { page, fake } = run;
    await mainButton(run).click();
    await page.locator('.exhausted-dialog').getByRole('heading', { name: title }).waitFor();
    expect(await page.locator('.exhausted-dialog .low-speed').count()).toBe(lowSpeed ? 1 : 0);
    expect(await page.locator('.exhausted-dialog .cancel').count()).toBe(cancel ? 1 : 0);
    expect(fake.of('vpn_connect')).toHaveLength(0);
    await shot(page, `dialog-${shotName}`);
    if (lowSpeed) {
      await page.locator('.exhausted-dialog .low-speed').click();
      await connected(run);
      expect(fake.of('vpn_connect')).toHaveLength(1);
    } else {
      await page.locator('.exhausted-dialog .purchase').click();
      await until(() => fake.events().includes('action_purchase'), 'action_purchase');
    }
    await run.close();
  });
});

describe('node errors', () => {
  it.each([
    ['traffic_exhausted', '用户流量已耗尽', 'Traffic quota exhausted', true],
    ['user_inactive', '账户未激活，请联系客服', 'Account not activated, please contact support', false],
    ['agent_group_not_found', '暂无可用节点', 'No node available', false],
    ['HTTP 500 oops', '获取节点信息失败', 'Failed to get node information', false],
  ])('%s names the error in both languages', async (code, zhText, enText, purchase) => {
    const run = await home({ script: (fake) => void (fake.assigned = { code }) });
    const { page, fake } = run;
    await expect.poll(() => page.locator('.connection-line').textContent()).toBe(zhText);
    await expect.poll(() => mainButton(run).textContent()).toContain(purchase ? '购买套餐' : '无法连接');
    await page.locator('.language-toggle').click();
    await expect.poll(() => page.locator('.connection-line').textContent()).toBe(enText);
    if (purchase) {
      await shot(page, 'vpn-traffic-exhausted-en', { header: true, tabBar: true });
      await mainButton(run).click();
      await until(() => fake.events().includes('action_purchase'), 'action_purchase');
    }
    await run.close();
  });
});

describe('every command refused', () => {
  it('keeps the home screen usable', async () => {
    const run = await home({
      script: (fake) => {
        fake.refuseEverything = true;
        fake.replies.set('set_jwt_token', () => ({ message: 'JWT token set' }));
      },
    });
    const { page } = run;
    await expect.poll(() => mainButton(run).textContent()).toContain('无法连接');
    await page.locator('.select-node').click();
    await page.locator('.picker-error').getByText('获取节点列表失败').waitFor();
    await shot(page, 'refused-picker');
    await page.locator('.retry').click();
    await page.locator('.node-picker .close').click();
    await shot(page, 'refused-home', { header: true, tabBar: true });
    await page.locator('.van-tabbar-item').nth(1).click();
    await page.locator('.sign-out').click();
    await page.locator('.guest-login').click();
    await page.getByText('游客注册失败，请重试').waitFor();
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByText('Command get_verification_code not found').waitFor();
    await shot(page, 'refused-login');
    await run.close();
  });
});
