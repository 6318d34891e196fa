import { expiryTime } from '../vpn/account';
import type { UserRecord } from '../vpn/records';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const DATE_TIME: Intl.DateTimeFormatOptions = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' };

/** A date-time in the Chinese locale; a text that is no date shows as it came, absent shows empty. */
export function dateTimeText(value: unknown): string {
  if (value === undefined || value === null || value === '') return '';
  const time = typeof value === 'number' ? value : Date.parse(String(value));
  if (Number.isNaN(time)) return String(value);
  return new Date(time).toLocaleString('zh-CN', DATE_TIME);
}

/** The profile's expiry text. */
export function profileExpiryText(record: UserRecord | null, now: number): string {
  const expires = expiryTime(record);
  if (expires === null) return '未知';
  const left = expires - now;
  if (left < 0) return '已过期';
  const days = Math.floor(left / DAY);
  if (days > 30) return new Date(expires).toLocaleDateString('zh-CN');
  if (days > 0) return `剩余 ${days} 天`;
  const hours = Math.floor(left / HOUR);
  if (hours > 0) return `剩余 ${hours} 小时`;
  return '即将过期';
}

/** Colour of the profile's traffic bar by the used share in percent. */
export function usageColour(percent: number): string {
  if (percent >= 90) return '#FF6B6B';
  if (percent >= 70) return '#FFE66D';
  return '#4ECDC4';
}

export function usagePercent(record: UserRecord): number {
  const total = record.total_traffic ?? 0;
  const used = record.used_traffic ?? 0;
  return total > 0 ? Math.min(100, (used / total) * 100) : 0;
}

export function isGuestEmail(email: unknown, suffix: string): boolean {
  return typeof email === 'string' && suffix !== '' && email.toLowerCase().endsWith(suffix.toLowerCase());
}

/** An invitee's e-mail with most of its local part hidden. */
export function maskEmail(email: string): string {
  const at = email.indexOf('@');
  if (at < 0) return email;
  const local = email.slice(0, at);
  return `${local.slice(0, local.length > 3 ? 3 : 1)}***${email.slice(at)}`;
}

export const initialOf = (email: string) => (email ? email[0].toUpperCase() : '?');

export interface StatusLabel {
  label: string;
  colour: string;
}

const OTHER_COLOUR = '#9CA3AF';

export const ORDER_STATUSES: Record<string, StatusLabel> = {
  pending: { label: '待支付', colour: '#F59E0B' },
  paying: { label: '支付中', colour: '#3B82F6' },
  completed: { label: '已完成', colour: '#10B981' },
  cancelled: { label: '已取消', colour: '#EF4444' },
};

export const FEEDBACK_STATUSES: Record<string, StatusLabel> = {
  pending: { label: '待解决', colour: '#F59E0B' },
  resolved: { label: '已解决', colour: '#10B981' },
};

export function statusLabel(table: Record<string, StatusLabel>, value: string): StatusLabel {
  return Object.hasOwn(table, value) ? table[value] : { label: value, colour: OTHER_COLOUR };
}

/** The filter row of a list: "全部" (no status) first, then the table's statuses. */
export const statusFilters = (table: Record<string, StatusLabel>) => [
  { value: '', label: '全部' },
  ...Object.entries(table).map(([value, { label }]) => ({ value, label })),
];

const FEEDBACK_PLATFORMS: Record<string, string> = { windows: 'Windows', macos: 'macOS', ios: 'iOS', android: 'Android' };
const ORDER_PLATFORMS: Record<string, string> = { motionpay: 'MotionPay', stripe: 'Stripe' };

export const feedbackPlatformLabel = (value: string) => (Object.hasOwn(FEEDBACK_PLATFORMS, value) ? FEEDBACK_PLATFORMS[value] : value);
export const orderPlatformLabel = (value: string) => (Object.hasOwn(ORDER_PLATFORMS, value) ? ORDER_PLATFORMS[value] : value.toUpperCase());

/** The `platform` of a feedback submission. */
export function feedbackPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('win')) return 'windows';
  if (ua.includes('mac')) return 'mac';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

/** The `platform` of the version check. */
export function versionPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('win32')) return 'windows';
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('linux')) return 'linux';
  if (ua.includes('android')) return 'android';
  if (ua.includes('iphone') || ua.includes('ipad')) return 'ios';
  return 'windows';
}

const CHANNEL_FALLBACK = '绑定失败，请检查邀请码是否正确';

/** A failed channel bind without the command's prefix and the back end's marker. */
export function channelErrorText(error: string): string {
  const rest = error.replace('绑定渠道失败: ', '').replace('RPC error: ', '').trim();
  return rest || CHANNEL_FALLBACK;
}

export { CHANNEL_FALLBACK };
