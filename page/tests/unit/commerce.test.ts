import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type PackageItem, packageTrafficText, popularIndex, priceText, readPackages, validityText } from '../../src/commerce/packages';
import { createPayment } from '../../src/commerce/payment';
import { createPoller } from '../../src/commerce/polling';
import { createScope } from '../../src/shell/scope';
import { type Call, stubBridge } from './stub-bridge';

const pkg = (price: number, extra: Partial<PackageItem> = {}): PackageItem => ({
  id: price, name: `P${price}`, comment: '', price, traffic: 0, validDays: 30, packageType: 1, maxPurchase: 0, ...extra,
});

describe('package texts', () => {
  it.each([
    [1000, '¥10'],
    [1005, '¥10.05'],
    [1990, '¥19.90'],
    [0, '¥0'],
    [99, '¥0.99'],
  ])('price of %i cents shows %s', (cents, text) => expect(priceText(cents)).toBe(text));

  it.each([
    [0, '不限流量'],
    [1_610_612_736, '2 GB'],
    [1024 ** 3, '1 GB'],
    [500 * 1024 ** 2, '500 MB'],
    [1024 ** 3 - 1, '1024 MB'],
  ])('traffic of %i bytes shows %s', (bytes, text) => expect(packageTrafficText(bytes)).toBe(text));

  it.each([
    [400, '1 年'],
    [700, '1 年'],
    [365, '1 年'],
    [730, '2 年'],
    [59, '1 个月'],
    [30, '1 个月'],
    [29, '29 天'],
  ])('validity of %i days shows %s', (days, text) => expect(validityText(days)).toBe(text));

  it.each<[string, number[], number]>([
    ['second cheapest of 1990/990/2990', [1990, 990, 2990], 0],
    ['one package marks itself', [1990], 0],
    ['equal prices keep their order', [500, 500, 500], 1],
    ['second place after a tie at the bottom', [700, 300, 300], 2],
    ['no packages', [], -1],
  ])('popular: %s', (_name, prices, index) => expect(popularIndex(prices.map((price) => pkg(price)))).toBe(index));

  it('reads a missing list as empty and fills left-out members', () => {
    expect(readPackages(null)).toEqual([]);
    expect(readPackages([{ id: 3, name: 'A', price: 100 }])).toEqual([
      { id: 3, name: 'A', comment: '', price: 100, traffic: 0, validDays: 0, packageType: 1, maxPurchase: 0 },
    ]);
  });
});

/** A bridge whose replies the test hands out one by one. */
function heldBridge() {
  const waiting: Array<{ call: Call; answer: (envelope: string) => void }> = [];
  const calls = stubBridge((call) => new Promise<string>((answer) => waiting.push({ call, answer })));
  const answer = (value: unknown) => waiting.shift()!.answer(JSON.stringify({ ok: true, value }));
  const refuse = (error: string) => waiting.shift()!.answer(JSON.stringify({ ok: false, error }));
  return { calls, waiting, answer, refuse };
}

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
});

describe('payment amounts and the coupon', () => {
  it('a coupon above the price makes the order free but sends the full price', async () => {
    const replies: Record<string, unknown> = {
      validate_coupon: { valid: true, discount_amount: 5000, message: '' },
      create_payment_order: { status: 'completed', payment_order_id: 'po-1', paid_amount: 0 },
    };
    const calls = stubBridge(async ({ cmd }) => JSON.stringify({ ok: true, value: replies[cmd] ?? null }));
    const paid = vi.fn();
    const payment = createPayment(createScope(), pkg(1990), paid, () => 1_700_000_000_123);
    payment.typeCoupon(' big50 ');
    await payment.applyCoupon();
    expect(payment.state.couponApplied).toBe(true);
    expect(payment.state.couponMessage).toEqual({ text: '优惠券验证成功', ok: true });
    expect([payment.original.value, payment.discount.value, payment.final.value, payment.free.value]).toEqual([19.9, 50, 0, true]);
    payment.typeCoupon('OTHER');
    expect(payment.state.coupon).toBe('BIG50');
    await payment.pay();
    expect(calls.map((call) => call.args)).toEqual([
      { params: { coupon_code: 'BIG50', order_amount: 19.9 } },
      {
        params: {
          order_id: 'PKG-1700000000123',
          original_amount: 19.9,
          order_snapshot: '{"package_id":1990,"package_name":"P1990","traffic_size":0,"valid_days":30,"price":1990}',
          coupon_code: 'BIG50',
        },
      },
    ]);
    expect(paid).toHaveBeenCalledOnce();
  });

  it.each<[string, string, unknown, { text: string; ok: boolean }]>([
    ['an invalid code with its message', 'ok', { valid: false, message: '已过期' }, { text: '已过期', ok: false }],
    ['an invalid code without one', 'ok', { valid: false }, { text: '优惠券无效', ok: false }],
    ['a refused check', 'error', '验证优惠券失败: RPC error: 不存在', { text: '验证优惠券失败: RPC error: 不存在', ok: false }],
  ])('%s removes the coupon', async (_name, kind, value, message) => {
    stubBridge(async () => JSON.stringify(kind === 'ok' ? { ok: true, value } : { ok: false, error: value }));
    const payment = createPayment(createScope(), pkg(1990), () => {});
    payment.typeCoupon('x');
    await payment.applyCoupon();
    expect(payment.state.couponMessage).toEqual(message);
    expect([payment.state.couponApplied, payment.final.value]).toEqual([false, 19.9]);
  });

  it('keeps exact cents: 19.90 less 5.10 is 14.80', async () => {
    stubBridge(async () => JSON.stringify({ ok: true, value: { valid: true, discount_amount: 510 } }));
    const payment = createPayment(createScope(), pkg(1990), () => {});
    payment.typeCoupon('A');
    await payment.applyCoupon();
    expect(payment.final.value).toBe(14.8);
  });
});

describe('payment polling', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const start = () => {
    const bridge = heldBridge();
    const scope = createScope();
    const paid = vi.fn();
    const poller = createPoller(scope, paid);
    poller.start('po-9');
    const polls = () => bridge.calls.filter((call) => call.cmd === 'get_payment_order_status').length;
    return { ...bridge, scope, paid, poller, polls };
  };

  it('waits for a slow answer and polls 3,000 ms after it', async () => {
    const run = start();
    await vi.advanceTimersByTimeAsync(2_999);
    expect(run.polls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(run.calls.at(-1)).toEqual({ cmd: 'get_payment_order_status', args: { paymentOrderId: 'po-9' } });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(run.polls()).toBe(1);
    run.answer({ is_paid: false });
    await vi.advanceTimersByTimeAsync(2_999);
    expect(run.polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(run.polls()).toBe(2);
  });

  it('logs a failed poll and goes on', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const run = start();
    await vi.advanceTimersByTimeAsync(3_000);
    run.refuse('获取支付订单状态失败: RPC error: busy');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(errors).toHaveBeenCalledWith('轮询支付状态失败:', '获取支付订单状态失败: RPC error: busy');
    expect(run.polls()).toBe(2);
  });

  type Run = ReturnType<typeof start>;
  const stop = (run: Run) => run.poller.stop();
  const newCheckout = (run: Run) => run.poller.start('po-10');
  it.each<[string, (run: Run) => void, boolean, boolean, string[]]>([
    ['paid: stops and opens orders', () => {}, true, true, []],
    ['a cancel, then unpaid: nothing, no further poll', stop, false, false, []],
    ['a cancel, then paid: still opens orders', stop, true, true, []],
    ['a new checkout, then the old one unpaid: only the new order is polled', newCheckout, false, false, ['po-10']],
    ['a new checkout, then the old one paid: opens orders', newCheckout, true, true, ['po-10']],
    ['leaving the page, then paid: nothing', (run) => run.scope.close(), true, false, []],
  ])('%s', async (_name, between, isPaid, opensOrders, laterPolls) => {
    const run = start();
    await vi.advanceTimersByTimeAsync(3_000);
    between(run);
    const before = run.calls.length;
    run.answer({ is_paid: isPaid });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(run.paid).toHaveBeenCalledTimes(opensOrders ? 1 : 0);
    expect(run.calls.slice(before).map((call) => call.args.paymentOrderId)).toEqual(laterPolls);
  });

  it('a new checkout while a poll is out waits for its answer', async () => {
    const run = start();
    await vi.advanceTimersByTimeAsync(3_000);
    run.poller.start('po-10');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(run.polls()).toBe(1);
    run.answer({ is_paid: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.calls.at(-1)?.args).toEqual({ paymentOrderId: 'po-10' });
  });
});
