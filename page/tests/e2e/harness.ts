// Serves the built bundle on a free loopback port and drives Debian's Chromium against it. The
// native shell is replaced by a stub bridge whose calls are recorded and answered here.
import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll } from 'vitest';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

export function bundleDir(): string {
  const dir = resolve(process.env.ORV_PAGE_DIST ?? 'dist');
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built page in ${dir} (build page_bundle first)`);
  return dir;
}

export async function serveBundle(dir: string): Promise<{ server: Server; origin: string }> {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname));
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dir)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address() as AddressInfo;
  return { server, origin: `http://127.0.0.1:${port}` };
}

// playwright-core's own switches already turn off background networking, component updates, sync
// and field trials; Chromium still looks names up for its services. The resolver rule answers every
// name except the page's loopback address with NOTFOUND, so no lookup reaches the system resolver.
const SEALED_ARGS = [
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--no-proxy-server',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
];

const strayRequests: string[] = [];

/** Starts Chromium sealed off the network; every request of its contexts that does not go to
 * `origin` is recorded for `takeStrayRequests` (data: URLs load nothing and are not requests). */
export async function launchBrowser(origin: string): Promise<Browser> {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [...SEALED_ARGS, ...(asRoot ? ['--no-sandbox'] : [])],
  });
  browser.on('context', (context) =>
    context.on('request', (request) => {
      const url = request.url();
      if (!url.startsWith('data:') && new URL(url).origin !== origin) strayRequests.push(`${request.method()} ${url}`);
    }),
  );
  return browser;
}

/** The requests that left the page's origin since the last call (the e2e setup fails a test on one). */
export function takeStrayRequests(): string[] {
  return strayRequests.splice(0);
}

/** One bundle server and one sealed browser for a test file, started before its tests. */
export function bundleBrowser(): { readonly browser: Browser; readonly origin: string } {
  let browser: Browser | undefined;
  let server: Server | undefined;
  let origin = '';
  beforeAll(async () => {
    ({ server, origin } = await serveBundle(bundleDir()));
    browser = await launchBrowser(origin);
  });
  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => (server ? server.close(done) : done(undefined)));
  });
  return {
    get browser() {
      if (!browser) throw new Error('the browser is not started yet');
      return browser;
    },
    get origin() {
      return origin;
    },
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers a command with the reply text of the shell's envelope, at once or later. */
export type Responder = (call: Call) => string | Promise<string>;

export const okReply = (value: unknown) => JSON.stringify({ ok: true, value });
export const errorReply = (error: string) => JSON.stringify({ ok: false, error });

export const defaultResponder: Responder = ({ cmd }) =>
  cmd === 'track_event' ? okReply({ success: true, event_id: 'evt-1' }) : okReply(null);

export interface StubbedPage {
  page: Page;
  calls: Call[];
  console: string[];
}

/** A page whose `window.webkit.messageHandlers.ipc` goes to `respond`. */
export async function openStubbedPage(
  context: BrowserContext,
  url: string,
  respond: Responder = defaultResponder,
): Promise<StubbedPage> {
  const calls: Call[] = [];
  const lines: string[] = [];
  await context.exposeBinding('__stubIpc', async (_source, message: string) => {
    const call = JSON.parse(message) as Call;
    calls.push(call);
    return await respond(call);
  });
  await context.addInitScript(() => {
    const relay = (message: string) =>
      (window as unknown as { __stubIpc: (message: string) => Promise<string> }).__stubIpc(message);
    Object.defineProperty(window, 'webkit', { value: { messageHandlers: { ipc: { postMessage: relay } } } });
  });
  const page = await context.newPage();
  page.on('console', (message) => lines.push(message.text()));
  await page.goto(url);
  return { page, calls, console: lines };
}

/** Waits, bounded, until `predicate` holds for the recorded calls. */
export async function waitForCalls(calls: Call[], predicate: (calls: Call[]) => boolean, what: string) {
  for (let attempt = 0; attempt < 100; attempt++) {
    if (predicate(calls)) return;
    await new Promise((tick) => setTimeout(tick, 50));
  }
  throw new Error(`timed out waiting for ${what}; calls: ${JSON.stringify(calls)}`);
}

export function trackedEvents(calls: Call[]) {
  return calls
    .filter((call) => call.cmd === 'track_event')
    .map((call) => call.args.params as Record<string, unknown>);
}
