import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getDeviceId, getUsageDeviceId, makeUuidV4, resetUsageDeviceIdCache } from '../../src/shell/device';
import { formatTraffic } from '../../src/shell/format';
import { platformFromUserAgent } from '../../src/shell/platform';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(() => {
  localStorage.clear();
  resetUsageDeviceIdCache();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('device identifiers', () => {
  it('makes a version-4 UUID with and without the web view generator', () => {
    expect(makeUuidV4()).toMatch(UUID_V4);
    const crypto = globalThis.crypto;
    vi.stubGlobal('crypto', { getRandomValues: crypto.getRandomValues.bind(crypto) });
    const made = Array.from({ length: 64 }, makeUuidV4);
    for (const id of made) expect(id).toMatch(UUID_V4);
    expect(new Set(made).size).toBe(made.length);
    vi.stubGlobal('crypto', undefined);
    expect(makeUuidV4()).toMatch(UUID_V4);
  });

  it('stores the registration identifier on first need and keeps returning it', () => {
    const first = getDeviceId();
    expect(first).toMatch(UUID_V4);
    expect(localStorage.getItem('device_id')).toBe(first);
    expect(getDeviceId()).toBe(first);
    localStorage.setItem('device_id', 'kept-from-an-earlier-install');
    expect(getDeviceId()).toBe('kept-from-an-earlier-install');
  });

  it('keeps the usage identifier apart from the registration one', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_123);
    const deviceId = getDeviceId();
    const usageId = getUsageDeviceId();
    expect(usageId).toMatch(/^fallback_1700000000123_[0-9a-z]+$/);
    expect(usageId).not.toBe(deviceId);
    expect(localStorage.getItem('fallback_device_id')).toBe(usageId);
    expect(localStorage.getItem('device_id')).toBe(deviceId);
  });

  it.each([
    ['memory first, even when storage changed', 'stored-a', 'stored-b', 'stored-a'],
    ['storage after a new load', 'stored-a', null, 'stored-a'],
  ])('usage identifier: %s', (_name, before, replaced, expected) => {
    localStorage.setItem('fallback_device_id', before);
    expect(getUsageDeviceId()).toBe(before);
    if (replaced === null) resetUsageDeviceIdCache();
    else localStorage.setItem('fallback_device_id', replaced);
    expect(getUsageDeviceId()).toBe(expected);
  });

  it('keeps working in memory when storage refuses', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const usageId = getUsageDeviceId();
    expect(getUsageDeviceId()).toBe(usageId);
    expect(getDeviceId()).toMatch(UUID_V4);
  });
});

describe('platformFromUserAgent', () => {
  const info = (os: string, osVersion: string, deviceModel: string) => ({ os, osVersion, deviceModel });
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', info('Windows', 'Windows 10/11', 'PC')],
    ['Mozilla/5.0 (Windows NT 6.3; Win64; x64)', info('Windows', 'Windows 8.1', 'PC')],
    ['Mozilla/5.0 (Windows NT 6.2; WOW64)', info('Windows', 'Windows 8', 'PC')],
    ['Mozilla/5.0 (Windows NT 6.1; Win64; x64)', info('Windows', 'Windows 7', 'PC')],
    ['Mozilla/5.0 (Windows NT 5.1)', info('Windows', 'Windows NT 5.1', 'PC')],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', info('macOS', 'macOS 10.15.7', 'Mac')],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) MacBook', info('macOS', 'macOS 14.2', 'MacBook')],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 13_0_1) iMac', info('macOS', 'macOS 13.0.1', 'iMac')],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', info('Linux', 'Linux', 'PC')],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', info('unknown', '', '')],
    ['', info('unknown', '', '')],
  ])('%s', (userAgent, expected) => {
    expect(platformFromUserAgent(userAgent)).toEqual(expected);
  });
});

describe('formatTraffic', () => {
  const GIB = 1024 ** 3;
  const MIB = 1024 ** 2;
  it.each([
    [0, '0.00 MB'],
    [512 * 1024, '0.50 MB'],
    [GIB - MIB, '1023.00 MB'],
    [GIB - 1, '1024.00 MB'],
    [GIB, '1.00 GB'],
    [1.5 * GIB, '1.50 GB'],
    [100 * GIB + 5 * MIB, '100.00 GB'],
  ])('%d bytes is %s', (bytes, text) => {
    expect(formatTraffic(bytes)).toBe(text);
  });
});
