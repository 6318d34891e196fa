import { mount } from '@vue/test-utils';
import { defineComponent, h, nextTick } from 'vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createScope, useScope } from '../../src/shell/scope';
import { expiryMessage, isExpired, remainingTraffic, trafficGrade, trafficSummary } from '../../src/vpn/account';
import { createRotation } from '../../src/vpn/rotation';

const NOW = new Date(2026, 0, 10, 12, 0, 0).getTime();
const at = (ms: number) => new Date(NOW + ms).toISOString();
const MINUTE = 60_000;

describe('expiry on a fixed clock', () => {
  it.each([
    ['past', at(-MINUTE), { key: 'home:account.expire.expired' }, true],
    ['3 days', at(3 * 86_400_000 + 5 * MINUTE), { key: 'home:account.expire.date', values: { date: '2026-01-13', days: 3 } }, false],
    ['5 hours', at(5 * 60 * MINUTE + 30_000), { key: 'home:account.expire.today', values: { hours: 5 } }, false],
    ['30 minutes', at(30 * MINUTE + 1000), { key: 'home:account.expire.soon', values: { minutes: 30 } }, false],
    ['unreadable', 'next tuesday', null, false],
    ['absent', null, null, false],
  ])('%s', (_name, expire_at, message, expired) => {
    expect(expiryMessage({ expire_at }, NOW)).toEqual(message);
    expect(isExpired({ expire_at }, NOW)).toBe(expired);
  });
});

describe('traffic', () => {
  it.each([
    [69.9, '#4ECDC4', '流量充足'],
    [70, '#FF9500', '注意用量'],
    [89.9, '#FF9500', '注意用量'],
    [90, '#FF6B6B', '流量紧张'],
  ])('%s %% used grades as %s', (percent, color, label) => {
    expect(trafficGrade(percent / 100)).toEqual({ color, label });
    expect(trafficSummary({ total_traffic: 1000, used_traffic: percent * 10 }).grade).toEqual({ color, label });
  });

  it.each([
    ['a rest of two GB', { total_traffic: 3 * 1024 ** 3, used_traffic: 1024 ** 3 }, { amount: '2.00', unit: 'GB', percentLeft: 67, usedOfTotal: '1.00 GB / 3.00 GB' }],
    ['more used than bought', { total_traffic: 100, used_traffic: 200 }, { amount: '0.00', unit: 'MB', percentLeft: 0 }],
    ['no quota at all', {}, { amount: '0.00', unit: 'MB', percentLeft: 100, usedOfTotal: '0.00 MB / 0.00 MB' }],
  ])('%s', (_name, record, expected) => {
    expect(trafficSummary(record)).toMatchObject(expected);
  });

  it.each([
    [{ remaining_traffic: 5, total_traffic: 1, used_traffic: 1 }, 5],
    [{ total_traffic: 10, used_traffic: 4 }, 6],
    [{ remaining_traffic: 0, total_traffic: 10, used_traffic: 4 }, 0],
  ])('remaining of %j is %s', (record, rest) => {
    expect(remainingTraffic(record)).toBe(rest);
  });
});

describe('announcement rotation', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('steps every 4 s, wraps and counts from 1', () => {
    const rotation = createRotation(() => 3, createScope());
    const seen = [rotation.position.value];
    for (let i = 0; i < 3; i++) {
      vi.advanceTimersByTime(3999);
      expect(rotation.position.value).toBe(seen.at(-1));
      vi.advanceTimersByTime(1);
      seen.push(rotation.position.value);
    }
    expect(seen).toEqual(['1/3', '2/3', '3/3', '1/3']);
  });

  it('stops when its screen goes away', async () => {
    let rotation!: ReturnType<typeof createRotation>;
    const Bar = defineComponent(() => {
      rotation = createRotation(() => 2, useScope());
      return () => h('p', rotation.position.value);
    });
    const wrapper = mount(Bar);
    vi.advanceTimersByTime(4000);
    await nextTick();
    expect(wrapper.text()).toBe('2/2');
    wrapper.unmount();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(8000);
    expect(rotation.index.value).toBe(1);
  });
});

describe('screen scope', () => {
  it('drops replies and timers once closed', async () => {
    vi.useFakeTimers();
    const scope = createScope();
    const fired: string[] = [];
    let answer!: (value: string) => void;
    scope.pending(new Promise<string>((resolve) => (answer = resolve))).then((value) => fired.push(value));
    scope.setTimeout(() => fired.push('timer'), 1000);
    scope.close();
    answer('late reply');
    vi.advanceTimersByTime(2000);
    vi.useRealTimers();
    await new Promise((done) => setTimeout(done, 0));
    expect(fired).toEqual([]);
  });
});
