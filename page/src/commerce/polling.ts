import { invokeCommand } from '../shell/bridge';
import type { Scope } from '../shell/scope';

export const POLL_INTERVAL_MS = 3_000;

const isPaid = (reply: unknown) => (reply as { is_paid?: unknown } | null)?.is_paid === true;

/**
 * Waits for a payment order to be paid. One status call at a time, the next one due an interval
 * after the previous answer: every back-end command shares one client lock, so calls on a fixed
 * clock would pile up behind a slow back end and hold up everything else.
 *
 * A stop (or a new start) ends the loop: a later answer schedules nothing, but one that reports the
 * order paid still calls `onPaid`, since the money went through. Once `scope` closes (the page was
 * left, the user signed out) nothing an answer says has any effect.
 */
export function createPoller(scope: Scope, onPaid: () => void, intervalMs = POLL_INTERVAL_MS) {
  let generation = 0;
  let inFlight: Promise<unknown> | null = null;

  const schedule = (run: number, orderId: string) => scope.setTimeout(() => void poll(run, orderId), intervalMs);

  async function poll(run: number, orderId: string) {
    if (run !== generation) return;
    // A status call of an earlier loop may still be out; the next one waits for it.
    while (inFlight) await inFlight.catch(() => undefined);
    if (run !== generation) return;
    const call = scope.pending(invokeCommand('get_payment_order_status', { paymentOrderId: orderId }));
    inFlight = call;
    try {
      const reply = await call;
      if (isPaid(reply)) {
        if (run === generation) generation++;
        onPaid();
        return;
      }
    } catch (error) {
      console.error('轮询支付状态失败:', error);
    } finally {
      if (inFlight === call) inFlight = null;
    }
    if (run === generation) schedule(run, orderId);
  }

  return {
    /** Starts polling `orderId`, ending any running loop. */
    start(orderId: string) {
      generation++;
      schedule(generation, orderId);
    },
    stop() {
      generation++;
    },
  };
}

export type Poller = ReturnType<typeof createPoller>;
