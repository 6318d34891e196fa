import { mount } from '@vue/test-utils';
import I18NextVue from 'i18next-vue';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createTranslator } from '../../src/i18n';
import { isBindEmail } from '../../src/profile/bindEmail';
import { createCopier } from '../../src/profile/copy';
import { createScope } from '../../src/shell/scope';
import {
  FEEDBACK_STATUSES,
  ORDER_STATUSES,
  channelErrorText,
  dateTimeText,
  feedbackPlatform,
  feedbackPlatformLabel,
  isGuestEmail,
  maskEmail,
  orderPlatformLabel,
  profileExpiryText,
  statusLabel,
  usageColour,
  usagePercent,
  versionPlatform,
} from '../../src/profile/format';
import { readFeedbacks, readInvitations, readOrders } from '../../src/profile/lists';
import HomeScreen from '../../src/screens/HomeScreen.vue';
import { stubBridge } from './stub-bridge';

// The deployment setting is fixed at build time; these tests need a known one.
vi.mock('../../src/shell/constants', async (original) => ({ ...(await original<object>()), GUEST_EMAIL_SUFFIX: '@guest.test' }));

const NOW = new Date(2026, 0, 10, 12, 0, 0).getTime();
const MINUTE = 60_000;
const DAY = 86_400_000;
const at = (ms: number) => new Date(NOW + ms).toISOString();

describe('profile texts', () => {
  it.each([
    ['none', null, '未知'],
    ['unreadable', 'soon-ish', '未知'],
    ['past', at(-MINUTE), '已过期'],
    ['40 days', at(40 * DAY), new Date(NOW + 40 * DAY).toLocaleDateString('zh-CN')],
    ['31 days', at(31 * DAY + MINUTE), new Date(NOW + 31 * DAY + MINUTE).toLocaleDateString('zh-CN')],
    ['30 days', at(30 * DAY + MINUTE), '剩余 30 天'],
    ['3 days', at(3 * DAY + 5 * MINUTE), '剩余 3 天'],
    ['5 hours', at(5 * 60 * MINUTE + 30_000), '剩余 5 小时'],
    ['10 minutes', at(10 * MINUTE), '即将过期'],
  ])('expiry %s', (_name, expire_at, text) => expect(profileExpiryText({ expire_at }, NOW)).toBe(text));

  it.each([
    [69.9, '#4ECDC4'],
    [70, '#FFE66D'],
    [89.9, '#FFE66D'],
    [90, '#FF6B6B'],
  ])('bar at %d percent is %s', (percent, colour) => {
    expect(usageColour(percent)).toBe(colour);
    expect(usageColour(usagePercent({ total_traffic: 1000, used_traffic: percent * 10 }))).toBe(colour);
  });

  it.each([
    [{ total_traffic: 100, used_traffic: 250 }, 100],
    [{ total_traffic: 0, used_traffic: 5 }, 0],
    [{}, 0],
  ])('bar width of %j is %d percent', (record, percent) => expect(usagePercent(record)).toBe(percent));

  it.each([
    ['abc@mail.test', 'a***@mail.test'],
    ['abcd@mail.test', 'abc***@mail.test'],
    ['a@b@c.test', 'a***@b@c.test'],
    ['no-at-sign', 'no-at-sign'],
    ['', ''],
  ])('mask of %j is %j', (email, masked) => expect(maskEmail(email)).toBe(masked));

  it.each([
    ['x@Guest.Example', '@guest.example', true],
    ['x@guest.example.org', '@guest.example', false],
    ['x@guest.example', '', false],
  ])('%s with suffix %j is a guest: %s', (email, suffix, guest) => expect(isGuestEmail(email, suffix)).toBe(guest));

  it.each([
    ['order', 'pending', ORDER_STATUSES, '待支付', '#F59E0B'],
    ['order', 'paying', ORDER_STATUSES, '支付中', '#3B82F6'],
    ['order', 'completed', ORDER_STATUSES, '已完成', '#10B981'],
    ['order', 'cancelled', ORDER_STATUSES, '已取消', '#EF4444'],
    ['order', 'refunded', ORDER_STATUSES, 'refunded', '#9CA3AF'],
    ['order', 'constructor', ORDER_STATUSES, 'constructor', '#9CA3AF'],
    ['feedback', 'pending', FEEDBACK_STATUSES, '待解决', '#F59E0B'],
    ['feedback', 'resolved', FEEDBACK_STATUSES, '已解决', '#10B981'],
    ['feedback', 'paying', FEEDBACK_STATUSES, 'paying', '#9CA3AF'],
  ])('%s status %s', (_screen, value, table, label, colour) => expect(statusLabel(table, value)).toEqual({ label, colour }));

  it('labels platforms', () => {
    expect(['windows', 'macos', 'ios', 'android', 'linux'].map(feedbackPlatformLabel)).toEqual(['Windows', 'macOS', 'iOS', 'Android', 'linux']);
    expect(['motionpay', 'stripe', 'paypal'].map(orderPlatformLabel)).toEqual(['MotionPay', 'Stripe', 'PAYPAL']);
  });

  const UA = {
    mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    win: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36',
    win32: 'Mozilla/5.0 (Win32; x86) AppleWebKit/537.36',
    linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120',
    android: 'Mozilla/5.0 (Android 14; Mobile) AppleWebKit/537.36',
    ipad: 'Mozilla/5.0 (iPad; CPU OS 17_0) AppleWebKit/605.1.15',
    other: 'Mozilla/5.0 (PlayStation)',
  };
  it.each<[keyof typeof UA, string, string]>([
    ['mac', 'mac', 'macos'],
    ['win', 'windows', 'windows'],
    ['win32', 'windows', 'windows'],
    ['linux', 'linux', 'linux'],
    ['android', 'unknown', 'android'],
    ['ipad', 'unknown', 'ios'],
    ['other', 'unknown', 'windows'],
  ])('user agent %s: feedback %s, version check %s', (ua, feedback, version) => {
    expect(feedbackPlatform(UA[ua])).toBe(feedback);
    expect(versionPlatform(UA[ua])).toBe(version);
  });

  it.each([
    ['绑定渠道失败: RPC error: 渠道已绑定', '渠道已绑定'],
    ['绑定渠道失败: UNAUTHORIZED', 'UNAUTHORIZED'],
    ['绑定渠道失败: RPC error: ', '绑定失败，请检查邀请码是否正确'],
    ['RPC error: a RPC error: b', 'a RPC error: b'],
    ['', '绑定失败，请检查邀请码是否正确'],
  ])('channel error %j shows %j', (error, text) => expect(channelErrorText(error)).toBe(text));

  it.each([
    ['user@mail.c', true],
    ['first.last+tag%x@sub-domain.mail.test', true],
    ['user@mail.c0', false],
    ['user@mail', false],
    ['us er@mail.test', false],
    ['user@ma_il.test', false],
  ])('bind rule: %s passes %s', (email, ok) => expect(isBindEmail(email)).toBe(ok));

  it.each([
    ['2026-03-04T05:06:00', new Date(2026, 2, 4, 5, 6).toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })],
    ['not a date', 'not a date'],
    [null, ''],
  ])('date-time %j', (value, text) => {
    expect(dateTimeText(value)).toBe(text);
    expect(dateTimeText(value)).not.toContain('Invalid');
  });
});

describe('list replies', () => {
  it('fill what the records leave out', () => {
    expect(readInvitations({ users: [{ user_id: 7 }] }, NOW)).toEqual({
      users: [{ id: '7', email: '', is_active: false, created_at: NOW }],
      total_count: 0,
      active_count: 0,
      total_pages: 1,
    });
    const orders = readOrders({
      orders: [
        { payment_order_id: 'po-1', order_snapshot: '{"package_name":"快照套餐"}' },
        { payment_order_id: 'po-2', order_snapshot: '{broken' },
        { id: 'x', order_id: 'PKG-1', package_name: '直接', paid_amount: 9.9, status: 'completed', payment_platform: 'stripe' },
      ],
      total_pages: 3,
    });
    expect(orders.orders.map((order) => [order.id, order.order_id, order.package_name, order.paid_amount, order.status, order.payment_platform])).toEqual([
      ['po-1', 'po-1', '快照套餐', 0, 'pending', ''],
      ['po-2', 'po-2', '套餐', 0, 'pending', ''],
      ['x', 'PKG-1', '直接', 9.9, 'completed', 'stripe'],
    ]);
    expect(orders.total_pages).toBe(3);
    expect(readFeedbacks({ list: [{ feedback_id: 'f', reply: '已处理' }] })).toEqual([
      { id: 'f', content: '', status: 'pending', platform: 'unknown', attachments: [], admin_note: '已处理', created_at: undefined },
    ]);
    expect(readFeedbacks(null)).toEqual([]);
  });
});

describe('late closes', () => {
  afterEach(() => {
    vi.useRealTimers();
    delete window.webkit;
  });

  const replies: Record<string, unknown> = {
    get_user_info: { id: 'u1', email: 'g@guest.test', sales_code: '', is_active: true },
    bind_sales_channel: { success: true },
    get_verification_code: { captcha_id: 'c1', captcha_image: 'AAAA' },
    send_email_verification: { success: true },
    bind_email: { success: true, message: '绑定成功' },
  };

  it.each<[string, string, (page: ReturnType<typeof mount>) => Promise<void>, number]>([
    [
      'bind channel within 1,500 ms',
      '.quick-bind_channel',
      async (page) => {
        await page.find('.channel-input').setValue('QD1');
        await page.find('.channel-submit').trigger('click');
      },
      1_500,
    ],
    [
      'bind e-mail within 800 ms',
      '.bind-email',
      async (page) => {
        await page.find('.bind-email-input').setValue('a@b.cd');
        await page.find('.bind-password-input').setValue('pw');
        await page.find('.bind-code-input').setValue('123456');
        await page.find('form').trigger('submit');
      },
      800,
    ],
  ])('leaving %s, then opening orders, leaves orders open', async (_name, opener, finish, delay) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    stubBridge(async ({ cmd }) => JSON.stringify({ ok: true, value: replies[cmd] ?? null }));
    const home = mount(HomeScreen, { global: { plugins: [[I18NextVue, { i18next: createTranslator('zh') }]] }, attachTo: document.body });
    await home.findAll('.van-tabbar-item')[1].trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    await home.find(opener).trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    await finish(home);
    await vi.advanceTimersByTimeAsync(0);
    expect(home.text()).toContain('绑定成功');
    await home.find('.back-button').trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    await home.find('.quick-orders').trigger('click');
    await vi.advanceTimersByTimeAsync(delay + 1_000);
    expect(home.find('.orders-page').exists()).toBe(true);
    home.unmount();
  });
});

describe('copy check mark', () => {
  afterEach(() => vi.useRealTimers());

  it('shows for 2,000 ms after the last copy', async () => {
    vi.useFakeTimers();
    const writes: string[] = [];
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(async (text) => void writes.push(text));
    const scope = createScope();
    const { copied, copy } = createCopier(scope);
    await copy('a@mail.test', 'email');
    await vi.advanceTimersByTimeAsync(1_500);
    await copy('INV1', 'invite');
    expect(copied.value).toBe('invite');
    await vi.advanceTimersByTimeAsync(1_999);
    expect(copied.value).toBe('invite');
    await vi.advanceTimersByTimeAsync(1);
    expect(copied.value).toBeNull();
    expect(writes).toEqual(['a@mail.test', 'INV1']);
  });
});
