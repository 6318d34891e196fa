import type { BrowserContextOptions } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { bundleBrowser, errorReply, openStubbedPage, takeStrayRequests, trackedEvents, waitForCalls } from './harness';

const env = bundleBrowser();

async function freshPage(options: BrowserContextOptions = {}, storedLanguage?: string) {
  const context = await env.browser.newContext(options);
  context.setDefaultTimeout(10_000);
  const stubbed = await openStubbedPage(context, `${env.origin}/`);
  if (storedLanguage !== undefined) {
    await stubbed.page.evaluate((value) => localStorage.setItem('language', value), storedLanguage);
    await stubbed.page.reload();
  }
  return { context, ...stubbed };
}

const TAGLINE = { zh: '安全 · 快速 · 稳定', en: 'Secure · Fast · Stable' };
const TOGGLE = { zh: 'English', en: '中文' };

describe('language', () => {
  it.each([
    ['a Chinese web view', 'zh-CN', undefined, 'zh'],
    ['a German web view', 'de-DE', undefined, 'en'],
    ['a stored "en" over a Chinese web view', 'zh-CN', 'en', 'en'],
    ['a stored "zh" over an English web view', 'en-US', 'zh', 'zh'],
    ['a stored "fr", ignored', 'zh-CN', 'fr', 'zh'],
  ] as const)('starts from %s', async (_name, locale, stored, expected) => {
    const { context, page } = await freshPage({ locale }, stored);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe(TAGLINE[expected]);
    expect(await page.locator('.language-toggle').textContent()).toContain(TOGGLE[expected]);
    await context.close();
  });

  it('switches at once, stores the choice and keeps it after a reload', async () => {
    const { context, page } = await freshPage({ locale: 'zh-CN' });
    await page.getByRole('button', { name: '登录', exact: true }).click();
    expect(await page.evaluate(() => localStorage.getItem('language'))).toBeNull();

    await page.locator('.language-toggle').click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe(TAGLINE.en);
    expect(await page.locator('.language-toggle').textContent()).toContain(TOGGLE.en);
    expect(await page.evaluate(() => localStorage.getItem('language'))).toBe('en');

    await page.reload();
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe(TAGLINE.en);

    await page.locator('.language-toggle').click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe(TAGLINE.zh);
    expect(await page.evaluate(() => localStorage.getItem('language'))).toBe('zh');
    await context.close();
  });
});

describe('usage events', () => {
  it('reports each move with the shell parameters and one usage identifier', async () => {
    const { context, page, calls } = await freshPage({
      locale: 'zh-CN',
      userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    });
    await page.getByRole('button', { name: '注册' }).click();
    await page.getByRole('tab', { name: '登录' }).click();
    await page.getByRole('tab', { name: '注册' }).click();
    await page.locator('.back-button').click();
    await page.getByRole('button', { name: '登录', exact: true }).click();

    const expected = [
      'page_entry', // start-up ends on the entry screen
      'page_register', 'page_login', // the entry button, then the login screen opening
      'page_login', 'page_register', // mode switches
      'page_entry', // back
      'page_login', 'page_login', // the entry button, then the opening
    ];
    // Start-up's discovery report carries data of its own and is checked with the start-up.
    const screenEvents = (all: typeof calls) => trackedEvents(all).filter((params) => params.event !== 'action_entry_speed_test');
    await waitForCalls(calls, (all) => screenEvents(all).length >= expected.length, 'the usage events');
    const events = screenEvents(calls);
    // Events are not ordered among themselves; compare as sorted lists.
    expect(events.map((params) => params.event).sort()).toEqual([...expected].sort());

    const usageId = await page.evaluate(() => localStorage.getItem('fallback_device_id'));
    expect(usageId).toMatch(/^fallback_\d{13}_[0-9a-z]+$/);
    for (const params of events) {
      expect(params).toEqual({
        device_id: usageId,
        event: params.event,
        os: 'macOS',
        os_version: 'macOS 10.15.7',
        device_model: 'Mac',
        app_version: '0.0.1',
      });
    }

    // The identifier is made once: a new load keeps sending the stored one.
    await page.reload();
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await waitForCalls(calls, (all) => trackedEvents(all).length >= expected.length + 2, 'the events after reload');
    expect(new Set(trackedEvents(calls).map((params) => params.device_id))).toEqual(new Set([usageId]));
    expect(await page.evaluate(() => localStorage.getItem('fallback_device_id'))).toBe(usageId);
    await context.close();
  });

  it('logs the outcome and never lets a failed report stop the page', async () => {
    const context = await env.browser.newContext();
    context.setDefaultTimeout(10_000);
    const { page, calls, console: lines } = await openStubbedPage(context, `${env.origin}/`, ({ cmd }) =>
      cmd === 'track_event' ? errorReply('追踪事件失败: RPC error: down') : errorReply('unexpected'),
    );
    await page.getByRole('button', { name: '注册' }).click();
    await expect.poll(() => page.locator('.tagline').isVisible()).toBe(true);
    // page_entry at the end of start-up, then the entry button's and the opening's events.
    await waitForCalls(calls, (all) => trackedEvents(all).length >= 3, 'the usage events');
    await expect
      .poll(() => lines.filter((line) => line.startsWith('[TrackEvent] 上报失败:')).length)
      .toBe(3);
    expect(lines.filter((line) => line.startsWith('[TrackEvent] 上报事件:'))).toHaveLength(3);
    expect(lines.some((line) => line.includes('追踪事件失败: RPC error: down'))).toBe(true);
    await context.close();
  });
});

describe('origin guard', () => {
  it('records every request that leaves the page origin, and names resolve to nothing', async () => {
    const { context, page } = await freshPage();
    const failures = new Map<string, string | undefined>();
    page.on('requestfailed', (request) => failures.set(request.url(), request.failure()?.errorText));
    const elsewhere = env.origin.replace('127.0.0.1', '127.0.0.2');
    await page.evaluate(
      async (urls) => {
        for (const url of urls) await fetch(url).catch(() => undefined);
      },
      [`${env.origin}/index.html`, 'data:text/plain,local', 'http://example.test/', `${elsewhere}/`],
    );
    expect(takeStrayRequests()).toEqual(['GET http://example.test/', `GET ${elsewhere}/`]);
    expect(failures.get('http://example.test/')).toBe('net::ERR_NAME_NOT_RESOLVED');
    await context.close();
  });
});
