import { describe, expect, it } from 'vitest';
import { loadPageSettings } from '../../settings';
import { type AppOptions, type RunningApp, appFixture, openHome, openProfile, pauseClock, shot, until } from './app';
import { SECRETS, type FakeNative } from './fake-native';

const app = appFixture();
const GUEST_SUFFIX = loadPageSettings().guestEmailSuffix;

async function profile(options: AppOptions = {}): Promise<RunningApp> {
  const run = await openHome(app.open, {
    ...options,
    script: (fake) => {
      fake.configs = { tg: 'https://t.site.test/group', announcement: '' };
      options.script?.(fake);
    },
  });
  await openProfile(run);
  await run.page.locator('.account-badge').getByText(/已激活|未激活/).waitFor();
  return run;
}

async function subPage(options: AppOptions, button: string, selector: string): Promise<RunningApp> {
  const run = await profile(options);
  await run.page.locator(button).click();
  await run.page.locator(selector).waitFor();
  return run;
}

const guest = (fake: FakeNative) => {
  fake.user!.email = `guest-5f2a${GUEST_SUFFIX.toUpperCase()}`;
  fake.user!.is_active = false;
  fake.user!.sales_code = 'QD9';
  fake.user!.expire_at = 'not a date';
  fake.user!.used_traffic = 95 * 1024 ** 3;
};

describe('profile tab', () => {
  it('shows an e-mail account: badge, traffic bar, expiry, actions, Telegram card and details', async () => {
    const run = await profile({ permissions: ['clipboard-read', 'clipboard-write'] });
    const { page, fake } = run;
    expect(fake.events()).toContain('page_profile');
    expect(await page.locator('.account-badge').textContent()).toBe('✓ 已激活');
    expect(await page.locator('.account-email').textContent()).toBe('user@mail.test');
    expect(await page.locator('.bind-email').count()).toBe(0);
    expect(await page.locator('.usage-text').textContent()).toBe('25.00 GB / 100.00 GB');
    expect(await page.locator('.usage-bar').evaluate((bar) => [bar.style.width, getComputedStyle(bar).backgroundColor])).toEqual(['25%', 'rgb(78, 205, 196)']);
    expect(await page.locator('.usage-rest').textContent()).toBe('剩余: 75.00 GB');
    expect(await page.locator('.expiry-text').textContent()).toMatch(/^剩余 (29|30) 天$/);
    expect(await page.locator('.quick-actions button').allTextContents()).toEqual(['我的邀请', '我的订单', '用户反馈', '绑定渠道']);
    await page.locator('.telegram-card').waitFor();
    expect(await page.locator('.detail-id').textContent()).toBe('c5f1a2b3...');
    expect(await page.locator('.detail-invite').textContent()).toBe('INV7Q2');
    expect(await page.locator('.detail-ip').textContent()).toBe('192.0.2.44');
    expect(run.console).toContain('tg: https://t.site.test/group');
    await shot(page, 'profile-email', { header: true, tabBar: true });
    await page.locator('.email-row').click();
    await page.locator('.email-copied').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('user@mail.test');
    await shot(page, 'profile-copied');
    await run.close();
  });

  it('shows a guest: inactive, bind e-mail, no bind channel, no expiry for an unreadable date', async () => {
    const run = await profile({ script: guest });
    const { page } = run;
    expect(await page.locator('.account-badge').textContent()).toBe('✕ 未激活');
    await page.locator('.bind-email').waitFor();
    expect(await page.locator('.usage-bar').evaluate((bar) => getComputedStyle(bar).backgroundColor)).toBe('rgb(255, 107, 107)');
    expect(await page.locator('.expiry-box').count()).toBe(0);
    expect(await page.locator('.detail-expiry').textContent()).toBe('N/A');
    expect(await page.locator('.quick-bind_channel').count()).toBe(0);
    await shot(page, 'profile-guest', { header: true, tabBar: true });
    await run.close();
  });
});

describe('invitations and orders', () => {
  it('pages invitations, masks e-mails and copies the code', async () => {
    const run = await subPage(
      {
        permissions: ['clipboard-read', 'clipboard-write'],
        script: (fake) => {
          fake.invitations = [
            { id: 1, email: 'abcd@mail.test', is_active: true, created_at: '2026-02-03T04:05:00Z' },
            { user_id: 2, email: 'abc@mail.test', created_at: 'yesterday' },
            { id: 3, email: '' },
          ];
          fake.invitationPages = 3;
        },
      },
      '.quick-invitations',
      '.invitations-page',
    );
    const { page, fake } = run;
    await page.locator('.invitation-row').first().waitFor();
    expect(await page.locator('.invitation-email').allTextContents()).toEqual(['abc***@mail.test', 'a***@mail.test', '']);
    expect(await page.locator('.invitation-status').allTextContents()).toEqual(['活跃', '未激活', '未激活']);
    expect(await page.locator('.invitation-row').nth(1).textContent()).toContain('注册时间: yesterday');
    expect(await page.locator('.total-count').textContent()).toBe('3');
    expect(await page.locator('.active-count').textContent()).toBe('1');
    expect(await page.locator('.pager-position').textContent()).toBe('1 / 3');
    expect(await page.locator('.pager-previous').isDisabled()).toBe(true);
    await shot(page, 'invitations', { header: true });
    await page.locator('.pager-next').click();
    await expect.poll(() => page.locator('.pager-position').textContent()).toBe('2 / 3');
    expect(fake.of('get_my_invitations').map((call) => call.args)).toEqual([
      { params: { page: 1, page_size: 20 } },
      { params: { page: 2, page_size: 20 } },
    ]);
    await page.locator('.invite-code').click();
    await page.locator('.invite-copied').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('INV7Q2');
    await run.close();
  });

  it('filters orders, labels them, pages only beyond one page, and the empty list leads back', async () => {
    const run = await subPage(
      {
        script: (fake) => {
          fake.paymentOrders = [
            { id: 'a', order_id: 'PKG-1', package_name: '月度流量包', paid_amount: 19.9, status: 'completed', payment_platform: 'motionpay', created_at: '2026-02-03T04:05:00Z' },
            { payment_order_id: 'po-7', order_snapshot: '{"package_name":"快照套餐"}', status: 'paying', payment_platform: 'paypal', created_at: 'bad date' },
            { payment_order_id: 'po-8', order_snapshot: 'not json', status: 'refunded' },
          ];
        },
      },
      '.quick-orders',
      '.orders-page',
    );
    const { page, fake } = run;
    await page.locator('.order-row').first().waitFor();
    expect(await page.locator('.order-name').allTextContents()).toEqual(['月度流量包', '快照套餐', '套餐']);
    expect(await page.locator('.order-status').allTextContents()).toEqual(['已完成', '支付中', 'refunded']);
    expect(await page.locator('.order-status').evaluateAll((spans) => spans.map((span) => getComputedStyle(span).color))).toEqual([
      'rgb(16, 185, 129)',
      'rgb(59, 130, 246)',
      'rgb(156, 163, 175)',
    ]);
    expect(await page.locator('.order-amount').allTextContents()).toEqual(['¥19.90', '¥0.00', '¥0.00']);
    expect(await page.locator('.order-platform').allTextContents()).toEqual(['MotionPay', 'PAYPAL']);
    expect(await page.locator('.order-created').nth(1).textContent()).toBe('bad date');
    expect(await page.locator('.list-pager').count()).toBe(0);
    await shot(page, 'orders', { header: true });
    await page.locator('.status-filter').getByText('已完成').click();
    await expect.poll(() => page.locator('.order-row').count()).toBe(1);
    await page.locator('.status-filter').getByText('已取消').click();
    await page.locator('.orders-empty').waitFor();
    expect(fake.of('get_user_payment_orders').map((call) => call.args)).toEqual([
      { params: { page: 1, page_size: 20 } },
      { params: { page: 1, page_size: 20, status: 'completed' } },
      { params: { page: 1, page_size: 20, status: 'cancelled' } },
    ]);
    await shot(page, 'orders-empty');
    await page.locator('.go-buy').click();
    await page.locator('.profile-tab').waitFor();
    await run.close();
  });

  it('shows paging for orders beyond one page', async () => {
    const run = await subPage(
      { script: (fake) => ((fake.paymentOrders = [{ id: 'a', status: 'pending' }]), (fake.orderPages = 2)) },
      '.quick-orders',
      '.orders-page',
    );
    await run.page.locator('.pager-next').click();
    await until(() => run.fake.of('get_user_payment_orders').length === 2, 'the second page', run.fake);
    expect(run.fake.of('get_user_payment_orders')[1].args).toEqual({ params: { page: 2, page_size: 20 } });
    await run.close();
  });
});

describe('feedback', () => {
  const items = (fake: FakeNative) => {
    fake.feedbacks = [
      { id: 'f1', content: '连接经常断开\n<b>x</b>', status: 'resolved', platform: 'macos', attachments: ['<b>x</b>', 'log.txt'], admin_note: '<b>x</b> 已修复', created_at: '2026-02-03T04:05:00Z' },
      { feedback_id: 'f2', content: '速度慢', reply: '', platform: 'linux' },
    ];
  };

  it('opens the detail by click, Enter or Space and shows texts literally', async () => {
    const run = await subPage({ script: items }, '.quick-feedback', '.feedback-page');
    const { page, fake } = run;
    await page.locator('.feedback-item').first().waitFor();
    expect(fake.of('get_my_feedbacks')[0].args).toEqual({ params: { page: 1, page_size: 50 } });
    expect(await page.locator('.feedback-status').allTextContents()).toEqual(['已解决', '待解决']);
    expect(await page.locator('.feedback-platform').allTextContents()).toEqual(['macOS', 'linux']);
    expect(await page.locator('.feedback-replied').count()).toBe(1);
    expect(await page.locator('.feedback-attachments').allTextContents()).toEqual(['附件 2']);
    await shot(page, 'feedback', { header: true });
    for (const open of ['click', 'Enter', ' ']) {
      const item = page.locator('.feedback-item').first();
      if (open === 'click') await item.click();
      else {
        await item.focus();
        await page.keyboard.press(open === ' ' ? 'Space' : open);
      }
      await page.locator('.feedback-detail .detail-note').waitFor();
      expect(await page.locator('.detail-note').textContent()).toBe('<b>x</b> 已修复');
      expect(await page.locator('.detail-attachment').allTextContents()).toEqual(['<b>x</b>', 'log.txt']);
      expect(await page.locator('.feedback-detail b, .feedback-item b').count()).toBe(0);
      if (open === 'click') await shot(page, 'feedback-detail');
      await page.locator('.detail-close').click();
      await page.locator('.feedback-detail').waitFor({ state: 'hidden' });
    }
    await page.locator('.status-filter').getByText('已解决').click();
    await expect.poll(() => page.locator('.feedback-item').count()).toBe(1);
    expect(fake.of('get_my_feedbacks')[1].args).toEqual({ params: { page: 1, page_size: 50, status: 'resolved' } });
    await run.close();
  });

  it('submits trimmed with the platform, and a failure shows a modal', async () => {
    const run = await subPage({}, '.quick-feedback', '.feedback-page');
    const { page, fake } = run;
    await page.locator('.feedback-empty').waitFor();
    await shot(page, 'feedback-empty');
    await page.locator('.floating-submit').click();
    expect(await page.locator('.form-submit').isDisabled()).toBe(true);
    await page.locator('.feedback-text').fill('   ');
    expect(await page.locator('.form-submit').isDisabled()).toBe(true);
    await page.locator('.feedback-text').fill('  无法连接  ');
    await shot(page, 'feedback-form');
    await page.locator('.form-submit').click();
    await page.locator('.feedback-item').waitFor();
    expect(fake.of('submit_feedback')[0].args).toEqual({ params: { platform: 'linux', content: '无法连接' } });
    expect(fake.of('get_my_feedbacks')).toHaveLength(2);
    fake.failures.set('submit_feedback', '提交反馈失败: RPC error: 提交太频繁');
    await page.locator('.open-form').click();
    await page.locator('.feedback-text').fill('再次');
    await page.locator('.form-submit').click();
    await page.locator('.feedback-failed').getByText('提交反馈失败: 提交反馈失败: RPC error: 提交太频繁').waitFor();
    await shot(page, 'feedback-failed');
    await run.close();
  });
});

describe('bind channel', () => {
  it.each<[string, Partial<Record<'reply' | 'failure', unknown>>, string]>([
    ['a refused bind strips both prefixes', { failure: '绑定渠道失败: RPC error: 渠道码已绑定其他渠道' }, '渠道码已绑定其他渠道'],
    ['a refusal without a cause', { failure: '绑定渠道失败: RPC error: ' }, '绑定失败，请检查邀请码是否正确'],
    ['an unsuccessful reply', { reply: { success: false, message: '邀请码不存在' } }, '邀请码不存在'],
    ['an unsuccessful reply without a message', { reply: { success: false } }, '绑定失败，请检查邀请码是否正确'],
  ])('%s', async (name, outcome, text) => {
    const run = await subPage(
      {
        script: (fake) => {
          if (outcome.failure) fake.failures.set('bind_sales_channel', outcome.failure as string);
          if (outcome.reply) fake.salesChannelReply = outcome.reply as Record<string, unknown>;
        },
      },
      '.quick-bind_channel',
      '.bind-channel-page',
    );
    const { page, fake } = run;
    expect(await page.locator('.channel-submit').isDisabled()).toBe(true);
    await page.locator('.channel-input').fill('  QD-77 ');
    await page.locator('.channel-submit').click();
    await expect.poll(() => page.locator('.channel-error').textContent()).toBe(text);
    expect(fake.of('bind_sales_channel')[0].args).toEqual({ params: { sales_invite_code: 'QD-77' } });
    if (name.startsWith('a refused')) await shot(page, 'bind-channel-error');
    await page.locator('.channel-input').fill('QD-78');
    expect(await page.locator('.channel-error').count()).toBe(0);
    await run.close();
  });

  it('a bound channel says so and returns after 1,500 ms', async () => {
    const run = await subPage({ clock: true }, '.quick-bind_channel', '.bind-channel-page');
    const { page, fake } = run;
    await page.locator('.channel-input').fill('QD-77');
    const reply = fake.hold('bind_sales_channel');
    await page.locator('.channel-submit').click();
    await pauseClock(page);
    reply.release();
    await page.locator('.bind-channel-done').getByText('正在返回...').waitFor();
    await shot(page, 'bind-channel-done', { frames: false });
    await page.clock.runFor(1_400);
    expect(await page.locator('.bind-channel-page').count()).toBe(1);
    await page.clock.runFor(200);
    await page.locator('.profile-tab').waitFor();
    await run.close();
  });
});

describe('bind e-mail', () => {
  async function bindPage(options: AppOptions = {}) {
    const run = await subPage({ ...options, script: (fake) => (guest(fake), options.script?.(fake)) }, '.bind-email', '.bind-email-page');
    await run.page.locator('.bind-email-page .captcha-image img').waitFor();
    return run;
  }

  async function fill(run: RunningApp, email = ' new@mail.c ') {
    const { page } = run;
    await page.locator('.bind-email-input').fill(email);
    await page.locator('.bind-password-input').fill(SECRETS.bindPassword);
    await page.locator('.bind-captcha-input').fill(` ${SECRETS.captchaAnswer} `);
  }

  it('sends the code, binds, keeps the new token and returns after 800 ms', async () => {
    const run = await bindPage({ clock: true });
    const { page, fake } = run;
    await fill(run);
    await shot(page, 'bind-email', { header: true });
    await page.locator('.bind-send-code').click();
    await page.locator('.bind-info').getByText('验证码已发送').waitFor();
    expect(fake.of('send_email_verification')[0].args).toEqual({ params: { email: 'new@mail.c', captcha_id: 'cap-1', captcha_code: SECRETS.captchaAnswer } });
    await page.locator('.bind-email-input').fill('new@mail.c');
    await page.locator('.bind-code-input').fill(` ${SECRETS.emailCode} `);
    const reply = fake.hold('bind_email');
    await page.locator('.bind-submit').click();
    await pauseClock(page);
    reply.release();
    await page.locator('.bind-info').getByText('绑定成功').waitFor();
    expect(fake.of('bind_email')[0].args).toEqual({ params: { email: 'new@mail.c', password: SECRETS.bindPassword, verify_code: SECRETS.emailCode } });
    expect(await page.evaluate(() => localStorage.getItem('jwt'))).toBe(SECRETS.boundToken);
    expect(fake.of('set_jwt_token').at(-1)?.args).toEqual({ token: SECRETS.boundToken });
    await shot(page, 'bind-email-done', { frames: false });
    await page.clock.runFor(700);
    expect(await page.locator('.bind-email-page').count()).toBe(1);
    await page.clock.runFor(200);
    await page.locator('.profile-tab').waitFor();
    await run.close();
  });

  it.each<[string, (fake: FakeNative) => void, 'bind' | 'code', string, string | null]>([
    ['an unsuccessful bind with a token keeps the page but stores the token', (fake) => (fake.bindReply = { success: false, message: '邮箱已被占用', token: SECRETS.boundToken }), 'bind', '邮箱已被占用', SECRETS.boundToken],
    ['an unsuccessful bind without a message or token', (fake) => (fake.bindReply = { success: false }), 'bind', '绑定失败', null],
    ['a refused bind shows the error as it came', () => {}, 'bind', '绑定邮箱失败: RPC error: 邮箱验证码错误', null],
    ['an unsuccessful code reply', (fake) => (fake.codeReply = { success: false, message: '发送过于频繁' }), 'code', '发送过于频繁', null],
    ['an unsuccessful code reply without a message', (fake) => (fake.codeReply = { success: false }), 'code', '验证码发送失败', null],
    ['a refused code request', (fake) => fake.failures.set('send_email_verification', '发送邮箱验证码失败: RPC error: 图片验证码错误'), 'code', '发送邮箱验证码失败: RPC error: 图片验证码错误', null],
  ])('%s', async (name, script, step, text, storedToken) => {
    const run = await bindPage({ script });
    const { page, fake } = run;
    await fill(run, 'new@mail.test');
    if (step === 'code') await page.locator('.bind-send-code').click();
    else {
      await page.locator('.bind-code-input').fill(name.startsWith('a refused') ? '000000' : SECRETS.emailCode);
      await page.locator('.bind-submit').click();
    }
    await expect.poll(() => page.locator('.bind-error').textContent()).toBe(text);
    await until(() => fake.of('get_verification_code').length === 2, 'a new captcha', fake);
    expect(await page.evaluate(() => localStorage.getItem('jwt'))).toBe(storedToken ?? SECRETS.storedJwt);
    if (storedToken) expect(fake.of('set_jwt_token').at(-1)?.args).toEqual({ token: storedToken });
    if (storedToken) await shot(page, 'bind-email-refused');
    expect(await page.locator('.bind-email-page').count()).toBe(1);
    await run.close();
  });

  it('a bad e-mail is refused before any code is sent', async () => {
    const run = await bindPage();
    const { page, fake } = run;
    await fill(run, 'a@b');
    await page.locator('.bind-send-code').click();
    await expect.poll(() => page.locator('.bind-error').textContent()).toBe('邮箱格式不正确');
    await page.locator('.bind-submit').click();
    await expect.poll(() => page.locator('.bind-error').textContent()).toBe('请填写完整信息');
    expect(fake.of('send_email_verification')).toHaveLength(0);
    await run.close();
  });

  it('a failed captcha says so', async () => {
    const run = await subPage(
      { script: (fake) => (guest(fake), fake.failures.set('get_verification_code', '获取验证码失败: RPC error: busy')) },
      '.bind-email',
      '.bind-email-page',
    );
    await expect.poll(() => run.page.locator('.bind-error').textContent()).toBe('验证码获取失败');
    expect(await run.page.locator('.bind-send-code').isDisabled()).toBe(true);
    await run.close();
  });
});

describe('update dialog', () => {
  it('a normal update closes with later and downloads through open_url', async () => {
    const run = await openHome(app.open, {
      script: (fake) => (fake.version = { needs_update: true, force_update: false, latest_version: '0.2.0', update_message: '修复若干问题', release_notes: '- <b>x</b>\n- 更快', download_url: 'https://get.site.test/app.dmg' }),
    });
    const { page, fake } = run;
    await page.locator('.update-dialog').waitFor();
    expect(fake.of('check_version')[0].args).toEqual({ params: { platform: 'linux', current_version: '0.0.1' } });
    expect(await page.locator('.update-details').textContent()).toBe('- <b>x</b>\n- 更快');
    expect(await page.locator('.update-dialog b').count()).toBe(0);
    await shot(page, 'update-normal');
    await page.locator('.update-download').click();
    await until(() => fake.of('open_url').length === 1, 'the download', fake);
    expect(fake.of('open_url')[0].args).toEqual({ url: 'https://get.site.test/app.dmg' });
    await page.locator('.update-later').click();
    await page.locator('.update-dialog').waitFor({ state: 'detached' });
    await run.close();
  });

  it('a forced update covers the whole window and has no way out', async () => {
    const run = await openHome(app.open, {
      locale: 'en-US',
      script: (fake) => {
        fake.version = { needs_update: false, force_update: true, latest_version: '1.0.0', update_message: 'Security fix', download_url: 'ftp://get.site.test/app' };
        fake.failures.set('open_url', 'Failed to open URL: URL not allowed: only http, https, mailto and tel addresses open');
      },
    });
    const { page, fake } = run;
    await page.locator('.update-dialog.forced').waitFor();
    expect(await page.locator('.update-later').count()).toBe(0);
    // Header, tab bar and the middle all lie under the dialog.
    const covered = await page.evaluate(() =>
      [
        [20, 20],
        [200, 400],
        [100, 780],
        [380, 780],
      ].map(([x, y]) => document.elementFromPoint(x, y)?.closest('.update-dialog') !== null),
    );
    expect(covered).toEqual([true, true, true, true]);
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 10);
    await page.locator('.update-download').click();
    await until(() => fake.of('open_url').length === 1, 'the download', fake);
    expect(await page.locator('.update-dialog.forced').isVisible()).toBe(true);
    expect(run.console.some((line) => line.startsWith('打开下载链接失败:'))).toBe(true);
    await shot(page, 'update-forced');
    await run.close();
  });
});
