import { PackageType } from '../vpn/records';

/** A package as the packages and payment pages read it; prices in cents, traffic in bytes. */
export interface PackageItem {
  id: string | number;
  name: string;
  comment: string;
  price: number;
  traffic: number;
  validDays: number;
  packageType: number;
  maxPurchase: number;
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

/** The `get_packages` list; a missing or malformed result is an empty list. */
export function readPackages(reply: unknown): PackageItem[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null)
    .map((entry) => ({
      id: (entry.id as string | number) ?? '',
      name: text(entry.name),
      comment: text(entry.comment),
      price: num(entry.price),
      traffic: num(entry.traffic),
      validDays: num(entry.validDays),
      packageType: num(entry.packageType) || PackageType.TRAFFIC,
      maxPurchase: num(entry.maxPurchase),
    }));
}

/** "¥" and the whole yuan, with "." and two-digit cents only when they are not zero. */
export function priceText(cents: number): string {
  const whole = Math.round(cents);
  const yuan = Math.trunc(whole / 100);
  const rest = Math.abs(whole % 100);
  return `¥${yuan}${rest ? `.${String(rest).padStart(2, '0')}` : ''}`;
}

/** A yuan amount with two decimals. */
export const yuanText = (yuan: number) => `¥${yuan.toFixed(2)}`;

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

/** A package's traffic, rounded to whole GB or MB; 0 is unlimited. */
export function packageTrafficText(bytes: number): string {
  if (bytes === 0) return '不限流量';
  if (bytes / GIB >= 1) return `${Math.round(bytes / GIB)} GB`;
  return `${Math.round(bytes / MIB)} MB`;
}

/** Whole years from 365 days, whole months (of 30 days) from 30, else days. */
export function validityText(days: number): string {
  if (days >= 365) return `${Math.floor(days / 365)} 年`;
  if (days >= 30) return `${Math.floor(days / 30)} 个月`;
  return `${days} 天`;
}

/** The index of the popular package: second place by price (ties keep their order); a single package is its own. */
export function popularIndex(list: readonly PackageItem[]): number {
  if (list.length === 1) return 0;
  if (list.length < 2) return -1;
  const byPrice = list.map((pkg, index) => ({ price: pkg.price, index })).sort((a, b) => a.price - b.price);
  return byPrice[1].index;
}

/** The order snapshot, as JSON text; the price stays in cents. */
export function orderSnapshot(pkg: PackageItem): string {
  return JSON.stringify({
    package_id: pkg.id,
    package_name: pkg.name,
    traffic_size: pkg.traffic,
    valid_days: pkg.validDays,
    price: pkg.price,
  });
}
