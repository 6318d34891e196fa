import jsQR from 'jsqr';
import { describe, expect, it } from 'vitest';
import { type AppOptions, type RunningApp, appFixture, openHome, openProfile, pauseClock, shot, until } from './app';
import type { FakeNative } from './fake-native';

const app = appFixture();

/** The packages page, opened from the profile's package card. */
async function packages(options: AppOptions = {}): Promise<RunningApp> {
  const run = await openHome(app.open, options);
  await openProfile(run);
  await run.page.locator('.package-card-link').click();
  await run.page.locator('.packages-page').waitFor();
  return run;
}

/** The payment page for the package at `index`, through the confirmation. */
async function payment(options: AppOptions = {}, index = 0): Promise<RunningApp> {
  const run = await packages(options);
  await run.page.locator('.package-card .buy').nth(index).click();
  await run.page.locator('.purchase-confirm .confirm-buy').click();
  await run.page.locator('.payment-page').waitFor();
  return run;
}

const statusPolls = (fake: FakeNative) => fake.of('get_payment_order_status').length;
const errorBox = (run: RunningApp) => run.page.locator('.payment-error');

/** The QR canvas read back: its text through a decoder and the colour of its darkest pixel. */
async function readQr(run: RunningApp) {
  const canvas = run.page.locator('.qr-dialog canvas');
  await canvas.waitFor();
  const image = await canvas.evaluate((element: HTMLCanvasElement) => {
    const data = element.getContext('2d')!.getImageData(0, 0, element.width, element.height);
    return { width: data.width, height: data.height, pixels: Array.from(data.data), cssWidth: element.getBoundingClientRect().width };
  });
  // The decoder wants a quiet zone; the dialog gives one in white around the canvas.
  const pad = 16;
  const width = image.width + 2 * pad;
  const height = image.height + 2 * pad;
  const padded = new Uint8ClampedArray(width * height * 4).fill(255);
  for (let y = 0; y < image.height; y++) {
    padded.set(image.pixels.slice(y * image.width * 4, (y + 1) * image.width * 4), ((y + pad) * width + pad) * 4);
  }
  let dark = [255, 255, 255];
  let light = [0, 0, 0];
  const sum = (rgb: number[]) => rgb[0] + rgb[1] + rgb[2];
  for (let i = 0; i < image.pixels.length; i += 4) {
    const rgb = image.pixels.slice(i, i + 3);
    if (sum(rgb) < sum(dark)) dark = rgb;
    if (sum(rgb) > sum(light)) light = rgb;
  }
  const hex = (rgb: number[]) => `#${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}`.toUpperCase();
  return { text: jsQR(padded, width, height)?.data ?? null, modules: hex(dark), background: hex(light), cssWidth: image.cssWidth };
}

describe('packages', () => {
  it('lists packages with prices, amounts, the popular mark and the confirmation', async () => {
    const run = await packages({
      script: (fake) => {
        fake.packages[0].comment = '<b>x</b>';
      },
    });
    const { page } = run;
    const cards = page.locator('.package-card');
    await expect.poll(() => cards.count()).toBe(3);
    expect(await page.locator('.package-price').allTextContents()).toEqual(['¥19.90', '¥9.90', '¥29.90']);
    expect(await page.locator('.package-amount').allTextContents()).toEqual(['100 GB', '500 MB', '1 年']);
    expect(await cards.nth(0).locator('.popular-mark').textContent()).toBe('热门推荐');
    expect(await page.locator('.popular-mark').count()).toBe(1);
    expect(await page.locator('.package-limit').allTextContents()).toEqual(['限购3次']);
    expect(await cards.nth(0).locator('.package-comment').textContent()).toBe('<b>x</b>');
    expect(await page.locator('.package-comment b').count()).toBe(0);
    await shot(page, 'packages', { header: true });
    await cards.nth(1).locator('.buy').click();
    await page.locator('.purchase-confirm').getByText('此操作不可撤销，购买后将立即生效').waitFor();
    expect(await page.locator('.confirm-traffic').textContent()).toBe('75.00 GB');
    expect(await page.locator('.confirm-expiry').textContent()).toMatch(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/);
    await shot(page, 'packages-confirm');
    await page.locator('.purchase-confirm .confirm-buy').click();
    await page.locator('.payment-page').getByText('轻量流量包').waitFor();
    await run.close();
  });

  it.each<[string, (fake: FakeNative) => void, string, string]>([
    ['a failure with its reload', (fake) => fake.failures.set('get_packages', '获取套餐列表失败: RPC error: 维护中'), '.packages-error', '获取套餐列表失败: RPC error: 维护中'],
    ['no packages', (fake) => (fake.packages = []), '.packages-empty', '暂无可用套餐 请稍后再试或联系客服'],
  ])('%s', async (name, script, selector, text) => {
    const run = await packages({ script });
    await run.page.locator(selector).waitFor();
    const squeeze = (value: string) => value.replace(/\s/g, '');
    expect(squeeze(await run.page.locator(selector).innerText())).toContain(squeeze(text));
    await shot(run.page, `packages-${name.split(' ')[1]}`);
    if (selector === '.packages-error') {
      run.fake.failures.delete('get_packages');
      await run.page.locator('.reload').click();
      await expect.poll(() => run.page.locator('.package-card').count()).toBe(3);
    }
    await run.close();
  });

  it('shows the loading state and, for an unreadable expiry, "-"', async () => {
    let gate: { release(): void } | undefined;
    const run = await packages({
      script: (fake) => {
        fake.user!.expire_at = 'whenever';
        gate = fake.hold('get_packages');
      },
    });
    await run.page.locator('.packages-loading').getByText('加载套餐中...').waitFor();
    await shot(run.page, 'packages-loading');
    gate!.release();
    await run.page.locator('.package-card .buy').first().click();
    await expect.poll(() => run.page.locator('.confirm-expiry').textContent()).toBe('-');
    await run.close();
  });
});

describe('payment', () => {
  it('applies a coupon, shows the rows and locks the code; removing it clears all', async () => {
    const run = await payment();
    const { page, fake } = run;
    await page.locator('.coupon-input').fill('save5');
    expect(await page.locator('.coupon-input').inputValue()).toBe('SAVE5');
    await page.locator('.coupon-apply').click();
    await page.locator('.coupon-used').waitFor();
    expect(fake.of('validate_coupon')[0].args).toEqual({ params: { coupon_code: 'SAVE5', order_amount: 19.9 } });
    expect(await page.locator('.coupon-message').textContent()).toBe('已优惠 5 元');
    expect(await page.locator('.coupon-input').isDisabled()).toBe(true);
    expect(await page.locator('.discount-amount').textContent()).toBe('-¥5.00');
    expect(await page.locator('.final-amount').textContent()).toBe('¥14.90');
    expect(await page.locator('.pay-button').textContent()).toContain('立即支付');
    await shot(page, 'payment-coupon', { header: true });
    await page.locator('.coupon-remove').click();
    expect(await page.locator('.coupon-input').inputValue()).toBe('');
    expect(await page.locator('.discount-amount').count()).toBe(0);
    await page.locator('.coupon-input').fill('nope');
    await page.locator('.coupon-apply').click();
    await page.locator('.coupon-message.text-red-600').getByText('优惠券不存在').waitFor();
    await shot(page, 'payment-coupon-invalid');
    await page.locator('.pay-button').click();
    await page.locator('.pay-type-sheet').getByText('请选择您的支付方式').waitFor();
    const order = fake.of('create_payment_order')[0].args.params as Record<string, unknown>;
    expect(order).not.toHaveProperty('coupon_code');
    expect(order.order_id).toMatch(/^PKG-\d{13}$/);
    expect(JSON.parse(order.order_snapshot as string)).toEqual({ package_id: 11, package_name: '月度流量包', traffic_size: 100 * 1024 ** 3, valid_days: 30, price: 1990 });
    await shot(page, 'payment-sheet');
    await run.close();
  });

  it('a coupon above the price makes a free order that opens the orders', async () => {
    const run = await payment({ script: (fake) => (fake.coupons.FREE = 5000) });
    const { page, fake } = run;
    await page.locator('.coupon-input').fill('free');
    await page.locator('.coupon-apply').click();
    await page.locator('.coupon-used').waitFor();
    expect(await page.locator('.final-amount').textContent()).toBe('¥0.00');
    expect(await page.locator('.pay-button').textContent()).toContain('确认领取');
    await shot(page, 'payment-free');
    await page.locator('.pay-button').click();
    await page.locator('.orders-page').waitFor();
    expect(fake.of('create_payment_order')[0].args.params).toMatchObject({ original_amount: 19.9, coupon_code: 'FREE' });
    expect(fake.of('get_enabled_payment_platforms')).toHaveLength(0);
    await run.close();
  });

  it.each([
    ['alipay', '支付宝', 'https://qr.pay.test/alipay/T1', '#1677FF'],
    ['wxpay', '微信支付', 'weixin://wxpay/bizpayurl?pr=T2', '#07C160'],
  ])('%s shows its QR code, polls until paid on the clock and opens the orders', async (type, label, text, colour) => {
    let firstPoll: { release(): void } | undefined;
    const run = await payment({ clock: true, script: (fake) => (firstPoll = fake.hold('get_payment_order_status')) });
    const { page, fake } = run;
    await page.locator('.pay-button').click();
    await page.locator('.pay-type-sheet').getByText(label, { exact: true }).click();
    const qr = await readQr(run);
    expect(qr).toEqual({ text, modules: colour, background: '#FFFFFF', cssWidth: 160 });
    expect(fake.of('create_payment_checkout')[0].args).toEqual({ params: { payment_order_id: 'po-1', payment_type: type } });
    expect(await page.locator('.qr-dialog').innerText()).toContain(`请使用${label === '微信支付' ? '微信' : '支付宝'}扫描下方二维码完成支付`);
    await shot(page, `payment-qr-${type}`);
    await page.clock.runFor(3_000);
    await until(() => statusPolls(fake) === 1, 'the first poll', fake);
    // The first answer comes on a still clock: the next poll is due 3,000 ms after it.
    await pauseClock(page);
    firstPoll!.release();
    await page.clock.runFor(2_000);
    expect(statusPolls(fake)).toBe(1);
    fake.orders.get('po-1')!.paid = true;
    await page.clock.runFor(1_000);
    await page.locator('.orders-page').waitFor();
    expect(fake.of('get_payment_order_status').map((call) => call.args)).toEqual([{ paymentOrderId: 'po-1' }, { paymentOrderId: 'po-1' }]);
    expect(await page.locator('.qr-dialog').count()).toBe(0);
    await run.close();
  });

  it.each([
    ['the back button', '.payment-page .back-button', '.packages-page'],
    ['sign-out', '.sign-out', '.entry-screen'],
  ])('leaving by %s stops polling', async (_name, button, next) => {
    let firstPoll: { release(): void } | undefined;
    const run = await payment({
      clock: true,
      script: (fake) => {
        fake.checkouts.alipay = { payment_platform: 'motionpay', pay_url: 'https://pay.site.test/p/1' };
        firstPoll = fake.hold('get_payment_order_status');
      },
    });
    const { page, fake } = run;
    await page.locator('.pay-button').click();
    await page.locator('.pay-type-sheet').getByText('支付宝', { exact: true }).click();
    await until(() => fake.of('open_url').length === 1, 'the pay link', fake);
    await page.clock.runFor(3_000);
    await until(() => statusPolls(fake) === 1, 'the first poll', fake);
    await page.locator(button).click();
    await page.locator(next).waitFor();
    firstPoll!.release();
    await page.clock.runFor(30_000);
    expect(statusPolls(fake)).toBe(1);
    await run.close();
  });

  it('"取消支付" stops polling', async () => {
    const run = await payment({ clock: true });
    const { page, fake } = run;
    await page.locator('.pay-button').click();
    await page.locator('.pay-type-sheet').getByText('支付宝', { exact: true }).click();
    await page.locator('.qr-cancel').click();
    // A poll may already be out on a slow machine; none follows the cancel.
    const atCancel = statusPolls(fake);
    await page.clock.runFor(30_000);
    expect(atCancel).toBeLessThanOrEqual(1);
    expect(statusPolls(fake)).toBe(atCancel);
    await run.close();
  });

  it.each<[string, (fake: FakeNative) => void, string | null, boolean]>([
    ['pay_url only: opens the link and polls without a dialog', (fake) => (fake.checkouts.alipay = { payment_platform: 'motionpay', pay_url: 'https://pay.site.test/p/1' }), null, true],
    ['stripe: opens the session without polling', (fake) => (fake.platforms = [{ platform: 'stripe', display_name: 'Stripe', pay_types: [] }]), null, false],
    ['no platforms', (fake) => (fake.platforms = []), '暂无可用的支付方式', false],
    ['a motionpay reply without code or link', (fake) => (fake.checkouts.alipay = { payment_platform: 'motionpay' }), '未获取到支付信息', false],
    ['a stripe reply without a link', (fake) => {
      fake.platforms = [{ platform: 'stripe', display_name: 'Stripe', pay_types: [] }];
      fake.checkouts[''] = { payment_platform: 'stripe' };
    }, '未获取到支付链接', false],
    ['a refused pay link', (fake) => (fake.checkouts.alipay = { payment_platform: 'motionpay', pay_url: 'javascript:alert(1)' }), 'Failed to open URL: URL not allowed: only http, https, mailto and tel addresses open', false],
    ['a failed order', (fake) => fake.failures.set('create_payment_order', '创建支付订单失败: RPC error: 库存不足'), '创建支付订单失败: RPC error: 库存不足', false],
    ['failed platforms', (fake) => fake.failures.set('get_enabled_payment_platforms', '获取支付平台失败: HTTP 502 bad gateway'), '获取支付平台失败: HTTP 502 bad gateway', false],
    ['a failed checkout', (fake) => fake.failures.set('create_payment_checkout', '创建支付Checkout失败: RPC error: 渠道维护'), '创建支付Checkout失败: RPC error: 渠道维护', false],
  ])('%s', async (name, script, error, polls) => {
    const run = await payment({ clock: true, script });
    const { page, fake } = run;
    await page.locator('.pay-button').click();
    const motionpay = fake.platforms.some((entry) => entry.platform === 'motionpay') && !fake.failures.has('create_payment_order') && !fake.failures.has('get_enabled_payment_platforms');
    if (motionpay) await page.locator('.pay-type-sheet').getByText('支付宝', { exact: true }).click();
    if (error) {
      await expect.poll(() => errorBox(run).textContent()).toBe(error);
      await shot(page, `payment-error-${name.replace(/[^a-z]+/g, '-').replace(/^-|-$/g, '')}`);
    } else {
      await until(() => fake.of('open_url').length === 1, 'the pay link', fake);
      expect(await errorBox(run).count()).toBe(0);
    }
    if (name.startsWith('stripe')) {
      expect(fake.of('create_payment_checkout')[0].args).toEqual({ params: { payment_order_id: 'po-1' } });
      expect(fake.of('open_url')[0].args).toEqual({ url: 'https://checkout.pay.test/s/T3' });
      await shot(page, 'payment-stripe');
    }
    expect(await page.locator('.qr-dialog').isVisible()).toBe(false);
    await page.clock.runFor(3_000);
    await page.clock.runFor(100);
    if (polls) await until(() => statusPolls(fake) > 0, 'a poll', fake);
    else expect(statusPolls(fake)).toBe(0);
    if (name.startsWith('pay_url')) await shot(page, 'payment-pay-url');
    // The page stays usable: the next press makes a new order.
    fake.failures.clear();
    expect(await page.locator('.pay-button').isDisabled()).toBe(false);
    await run.close();
  });
});
