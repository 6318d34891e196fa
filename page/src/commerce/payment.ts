import { computed, reactive } from 'vue';
import { invokeCommand } from '../shell/bridge';
import { errorText } from '../shell/errors';
import type { Scope } from '../shell/scope';
import { type PackageItem, orderSnapshot } from './packages';
import { createPoller } from './polling';

export type PayType = 'alipay' | 'wxpay';

export const PAY_TYPE_NAMES: Record<PayType, string> = { alipay: '支付宝', wxpay: '微信支付' };
/** Short names in the QR dialog ("微信支付" reads "微信" there). */
export const QR_NAMES: Record<PayType, string> = { alipay: '支付宝', wxpay: '微信' };
export const QR_COLOURS: Record<PayType, string> = { alipay: '#1677FF', wxpay: '#07C160' };

interface OrderReply {
  status?: unknown;
  paid_amount?: unknown;
  payment_order_id?: unknown;
}

interface CheckoutReply {
  payment_platform?: unknown;
  qrcode?: unknown;
  pay_url?: unknown;
  session_url?: unknown;
}

const filled = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** A payment step that failed with a text of the page's own. */
class PaymentError extends Error {}

/** State and steps of one payment page for `pkg`; `onPaid` opens the orders. */
export function createPayment(scope: Scope, pkg: PackageItem, onPaid: () => void, now: () => number = Date.now) {
  const state = reactive({
    coupon: '',
    couponApplied: false,
    couponMessage: null as { text: string; ok: boolean } | null,
    discountCents: 0,
    validating: false,
    creating: false,
    error: '',
    sheetOpen: false,
    paymentOrderId: '',
    qr: { open: false, text: '', payType: 'alipay' as PayType },
  });
  const wait = <T>(work: Promise<T>) => scope.pending(work);

  const original = computed(() => pkg.price / 100);
  // In cents, so a coupon of 5.10 off 19.90 leaves exactly 14.80.
  const final = computed(() => Math.max(0, pkg.price - state.discountCents) / 100);
  const discount = computed(() => state.discountCents / 100);
  const free = computed(() => final.value <= 0);

  const poller = createPoller(scope, () => {
    state.qr.open = false;
    onPaid();
  });

  function typeCoupon(value: string) {
    if (!state.couponApplied) state.coupon = value.toUpperCase();
  }

  function dropCoupon() {
    state.couponApplied = false;
    state.discountCents = 0;
  }

  async function applyCoupon() {
    const code = state.coupon.trim().toUpperCase();
    if (!code || state.validating) return;
    state.validating = true;
    try {
      const reply = await wait(
        invokeCommand<{ valid?: unknown; discount_amount?: unknown; message?: unknown } | null>('validate_coupon', {
          params: { coupon_code: code, order_amount: original.value },
        }),
      );
      if (reply?.valid === true) {
        state.coupon = code;
        state.couponApplied = true;
        state.discountCents = typeof reply.discount_amount === 'number' ? reply.discount_amount : 0;
        state.couponMessage = { text: filled(reply.message) ? reply.message : '优惠券验证成功', ok: true };
      } else {
        dropCoupon();
        state.couponMessage = { text: filled(reply?.message) ? reply.message : '优惠券无效', ok: false };
      }
    } catch (error) {
      dropCoupon();
      state.couponMessage = { text: errorText(error) || '优惠券无效', ok: false };
    } finally {
      state.validating = false;
    }
  }

  function removeCoupon() {
    state.coupon = '';
    state.couponMessage = null;
    dropCoupon();
  }

  async function openPayLink(url: string) {
    await wait(invokeCommand('open_url', { url }));
  }

  async function checkout(payType: PayType | null) {
    state.sheetOpen = false;
    state.creating = true;
    state.error = '';
    try {
      const reply = await wait(
        invokeCommand<CheckoutReply | null>('create_payment_checkout', {
          params: { payment_order_id: state.paymentOrderId, payment_type: payType ?? undefined },
        }),
      );
      console.log('createPaymentCheckout result:', reply);
      const orderId = state.paymentOrderId;
      if (reply?.payment_platform === 'stripe') {
        if (!filled(reply.session_url)) throw new PaymentError('未获取到支付链接');
        await openPayLink(reply.session_url);
        state.error = '';
      } else if (reply?.payment_platform === 'motionpay' && filled(reply.qrcode)) {
        state.qr = { open: true, text: reply.qrcode, payType: payType ?? 'alipay' };
        poller.start(orderId);
      } else if (reply?.payment_platform === 'motionpay' && filled(reply.pay_url)) {
        await openPayLink(reply.pay_url);
        poller.start(orderId);
      } else {
        throw new PaymentError('未获取到支付信息');
      }
    } catch (error) {
      state.error = errorText(error);
    } finally {
      state.creating = false;
    }
  }

  async function choosePlatform() {
    const reply = await wait(invokeCommand<unknown>('get_enabled_payment_platforms'));
    const names = (Array.isArray(reply) ? reply : []).map((entry) => (entry as { platform?: unknown } | null)?.platform);
    if (names.includes('motionpay')) state.sheetOpen = true;
    else if (names.includes('stripe')) await checkout(null);
    else throw new PaymentError('暂无可用的支付方式');
  }

  async function pay() {
    if (state.creating) return;
    state.creating = true;
    state.error = '';
    try {
      const reply = await wait(
        invokeCommand<OrderReply | null>('create_payment_order', {
          params: {
            order_id: `PKG-${now()}`,
            original_amount: original.value,
            order_snapshot: orderSnapshot(pkg),
            coupon_code: state.couponApplied ? state.coupon.toUpperCase() : undefined,
          },
        }),
      );
      if (reply?.status === 'completed') {
        onPaid();
        return;
      }
      const orderId = reply?.payment_order_id;
      if (typeof reply?.paid_amount === 'number' && reply.paid_amount > 0 && orderId !== undefined && orderId !== null && orderId !== '') {
        state.paymentOrderId = String(orderId);
        await choosePlatform();
      }
    } catch (error) {
      state.error = errorText(error);
    } finally {
      state.creating = false;
    }
  }

  return {
    state,
    original,
    final,
    discount,
    free,
    typeCoupon,
    applyCoupon,
    removeCoupon,
    pay,
    /** A pay type chosen in the sheet. */
    choosePayType: (payType: PayType) => checkout(payType),
    closeSheet() {
      state.sheetOpen = false;
    },
    /** "取消支付": stops waiting and closes the QR dialog. */
    cancelQr() {
      poller.stop();
      state.qr.open = false;
    },
  };
}

export type Payment = ReturnType<typeof createPayment>;
