import { formatTraffic } from '../shell/format';
import { PackageType, type UserRecord } from './records';
import type { Message } from './nodeErrors';

/** The expiry as a time, or null when absent or unreadable (which counts as no expiry). */
export function expiryTime(record: UserRecord | null): number | null {
  const text = record?.expire_at;
  if (typeof text !== 'string' || !text) return null;
  const time = Date.parse(text);
  return Number.isNaN(time) ? null : time;
}

const two = (n: number) => String(n).padStart(2, '0');
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** The "有效期" line, or null without an expiry. */
export function expiryMessage(record: UserRecord | null, now: number): Message | null {
  const expires = expiryTime(record);
  if (expires === null) return null;
  const left = expires - now;
  if (left < 0) return { key: 'home:account.expire.expired' };
  const days = Math.floor(left / DAY);
  if (days >= 1) {
    const at = new Date(expires);
    const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
    return { key: 'home:account.expire.date', values: { date, days } };
  }
  const hours = Math.floor(left / HOUR);
  if (hours >= 1) return { key: 'home:account.expire.today', values: { hours } };
  return { key: 'home:account.expire.soon', values: { minutes: Math.floor(left / MINUTE) } };
}

export const isExpired = (record: UserRecord | null, now: number) => {
  const expires = expiryTime(record);
  return expires !== null && expires < now;
};

/** What is left to use: `remaining_traffic` when it is a number, else total less used. */
export function remainingTraffic(record: UserRecord): number {
  if (typeof record.remaining_traffic === 'number') return record.remaining_traffic;
  return (record.total_traffic ?? 0) - (record.used_traffic ?? 0);
}

export interface TrafficGrade {
  color: string;
  label: string;
}

export function trafficGrade(ratio: number): TrafficGrade {
  if (ratio >= 0.9) return { color: '#FF6B6B', label: '流量紧张' };
  if (ratio >= 0.7) return { color: '#FF9500', label: '注意用量' };
  return { color: '#4ECDC4', label: '流量充足' };
}

export interface TrafficSummary {
  amount: string;
  unit: string;
  percentLeft: number;
  usedOfTotal: string;
  grade: TrafficGrade;
}

export function trafficSummary(record: UserRecord): TrafficSummary {
  const total = record.total_traffic ?? 0;
  const used = record.used_traffic ?? 0;
  const rest = Math.max(total - used, 0);
  const ratio = total > 0 ? used / total : 0;
  const [amount, unit] = formatTraffic(rest).split(' ');
  return {
    amount,
    unit,
    percentLeft: Math.round(Math.max(0, 1 - ratio) * 100),
    usedOfTotal: `${formatTraffic(used)} / ${formatTraffic(total)}`,
    grade: trafficGrade(ratio),
  };
}

export type ExhaustedKind = 'traffic' | 'expired';

export interface ExhaustedView {
  title: string;
  description: string;
  lowSpeed: boolean;
  cancel: boolean;
}

/** Texts and buttons of the traffic-exhausted dialog. */
export function exhaustedView(kind: ExhaustedKind, packageType: number | undefined): ExhaustedView {
  const monthly = (packageType ?? PackageType.TRAFFIC) === PackageType.MONTHLY;
  const texts =
    kind === 'expired' ? ['titleExpired', 'descExpired'] : monthly ? ['titleMonthly', 'descMonthly'] : ['titleTraffic', 'descTraffic'];
  return {
    title: `home:trafficExhausted.${texts[0]}`,
    description: `home:trafficExhausted.${texts[1]}`,
    lowSpeed: kind === 'traffic' && monthly,
    cancel: kind === 'expired' || !monthly,
  };
}
