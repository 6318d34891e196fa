// The page against the scripted native side, as the window shows it (400 x 800), with what every
// flow must hold: no page error, no secret on the console, and screenshots that fit the window.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { en } from '../../src/i18n/locales/en';
import { zh } from '../../src/i18n/locales/zh';
import { FakeNative, SECRETS } from './fake-native';
import { bundleBrowser, bundleDir, openStubbedPage } from './harness';

/** The file's browser and bundle; `open` starts the page against a fresh scripted native side. */
export function appFixture() {
  const env = bundleBrowser();
  return { open: (options: AppOptions = {}) => openApp(env.browser, env.origin, options) };
}

export const WINDOW = { width: 400, height: 800 };

/** Where screenshots go: ORV_PAGE_SCREENS (the build folder's page/screens), else beside the bundle. */
export function screensDir(): string {
  const dir = resolve(process.env.ORV_PAGE_SCREENS ?? join(bundleDir(), '..', 'screens'));
  mkdirSync(dir, { recursive: true });
  return dir;
}

export interface AppOptions {
  locale?: string;
  userAgent?: string;
  /** Web storage before the page loads. */
  local?: Record<string, string>;
  /** Scripts the native side before the page loads. */
  script?: (fake: FakeNative) => void;
  /** Playwright's clock in place of the page's timers, installed before the page loads. */
  clock?: boolean;
  permissions?: string[];
}

export interface RunningApp {
  context: BrowserContext;
  page: Page;
  fake: FakeNative;
  console: string[];
  pageErrors: string[];
  close(): Promise<void>;
}

export async function openApp(browser: Browser, origin: string, options: AppOptions = {}): Promise<RunningApp> {
  const fake = new FakeNative();
  options.script?.(fake);
  const context = await browser.newContext({
    viewport: WINDOW,
    locale: options.locale ?? 'zh-CN',
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  });
  context.setDefaultTimeout(10_000);
  if (options.permissions) await context.grantPermissions(options.permissions);
  if (options.clock) await context.clock.install();
  if (options.local) {
    await context.addInitScript((entries) => {
      if (location.origin === 'null' || sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.local);
  }
  const pageErrors: string[] = [];
  // Console previews cut objects short; the secret check also reads every argument in full.
  const logged: Promise<string>[] = [];
  context.on('page', (page) => {
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    page.on('console', (message) =>
      logged.push(Promise.all(message.args().map((arg) => arg.jsonValue().catch(() => null))).then((values) => JSON.stringify(values))),
    );
  });
  const { page, console: lines } = await openStubbedPage(context, `${origin}/`, fake.respond);
  return {
    context,
    page,
    fake,
    console: lines,
    pageErrors,
    async close() {
      expect(pageErrors).toEqual([]);
      expectNoSecrets([...lines, ...(await Promise.all(logged))]);
      await context.close();
    },
  };
}

export function expectNoSecrets(lines: string[]) {
  const leaks = lines.filter((line) => Object.values(SECRETS).some((secret) => line.includes(secret)));
  expect(leaks).toEqual([]);
}

function keysOf(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'string' ? [prefix + key] : keysOf(value as object, `${prefix}${key}.`),
  );
}

// A key shows when a text is missing from the tables; the page never shows a dotted key itself.
const RAW_KEYS = [...new Set(Object.values({ ...zh, ...en }).flatMap((ns) => keysOf(ns)))].filter((key) => key.includes('.'));

/** A screenshot that fits the window: no horizontal scroll, header and tab bar in view, no raw key. */
export async function shot(page: Page, name: string, opts: { header?: boolean; tabBar?: boolean; frames?: boolean } = {}) {
  // Let popups and slides finish moving (endless ones, like the splash's pulse, excepted). A paused
  // clock runs no frames: `frames: false` then skips waiting for two of them.
  await page.evaluate(async (frames) => {
    const moving = document.getAnimations().filter((animation) => animation.effect?.getTiming().iterations !== Infinity);
    await Promise.all(moving.map((animation) => animation.finished.catch(() => undefined)));
    if (frames) await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  }, opts.frames ?? true);
  const layout = await page.evaluate(() => {
    const inView = (selector: string) => {
      const element = document.querySelector(selector);
      if (!element) return false;
      const box = element.getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth;
    };
    return {
      scrollWidth: document.documentElement.scrollWidth,
      width: window.innerWidth,
      header: inView('.home-screen > header'),
      tabBar: inView('.van-tabbar'),
      text: document.body.innerText,
    };
  });
  expect(layout.scrollWidth, `${name}: horizontal scroll`).toBeLessThanOrEqual(layout.width);
  if (opts.header) expect(layout.header, `${name}: header in view`).toBe(true);
  if (opts.tabBar) expect(layout.tabBar, `${name}: tab bar in view`).toBe(true);
  const raw = RAW_KEYS.filter((key) => layout.text.includes(key));
  expect(raw, `${name}: raw translation keys`).toEqual([]);
  await page.screenshot({ path: join(screensDir(), `${name}.png`) });
}

/** Waits, bounded, until `predicate` holds. */
export async function until(predicate: () => boolean, what: string, fake?: FakeNative) {
  for (let attempt = 0; attempt < 200; attempt++) {
    if (predicate()) return;
    await new Promise((tick) => setTimeout(tick, 25));
  }
  throw new Error(`timed out waiting for ${what}${fake ? `; calls: ${JSON.stringify(fake.order())}` : ''}`);
}

export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';

/** Signed in from an earlier run: start-up opens home and the VPN tab shows. */
export async function openHome(open: (options: AppOptions) => Promise<RunningApp>, options: AppOptions = {}): Promise<RunningApp> {
  const run = await open({
    userAgent: LINUX_UA,
    ...options,
    local: { jwt: SECRETS.storedJwt, device_id: '0f8fad5b-d9cb-469f-a165-70867728950e', ...options.local },
  });
  await run.page.locator('.vpn-tab').waitFor();
  return run;
}

/** Stops the flow of time on Playwright's clock: from here on only `runFor` moves it. (The clock
 * runs on while the pause is on its way; the jump ahead leaves room for that.) */
export async function pauseClock(page: Page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1_000);
}

/** From home, the profile tab. */
export async function openProfile(run: RunningApp) {
  await run.page.locator('.van-tabbar-item').nth(1).click();
  await run.page.locator('.profile-tab').waitFor();
}
