// Shared by every end-to-end test file: one headless Debian Chromium per file, pages of the
// built front end with the strict fake shell injected before the page's own script.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { type Browser, type Page, chromium } from 'playwright-core';
import type { BackendState, Call, FakeBackend, OpCall } from '../test/fakeBridge';

const env = (name: string) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through e2e/run.mjs`);
  return value;
};

export const BROWSER_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: env('KAVRO_E2E_CHROMIUM'), headless: true, args: BROWSER_ARGS });
}

export interface PageOptions {
  /** Address fragment, e.g. "#/popup" or "#/settings". */
  hash?: string;
  state?: Partial<BackendState>;
  width?: number;
  height?: number;
  colorScheme?: 'light' | 'dark';
}

export interface KavroPage {
  page: Page;
  /** Own-command calls the fake received, in order. */
  calls(): Promise<Call[]>;
  names(): Promise<string[]>;
  ops(): Promise<OpCall[]>;
  opened(): Promise<string[]>;
  notifications(): Promise<{ title: string; body: string }[]>;
  windowActions(): Promise<string[]>;
  /** Reads the fake's backend state. */
  backend(): Promise<BackendState>;
  /** Changes the fake's backend state (shallow merge). */
  setBackend(patch: Partial<BackendState>): Promise<void>;
  /** Raises a backend event; true when the page listens to it. */
  emit(event: string, payload: unknown): Promise<boolean>;
  /** Console lines the page printed, as "type: text". */
  consoleLines: string[];
  pageErrors: Error[];
}

type FakeWindow = { __fake__: FakeBackend };

export async function openPage(browser: Browser, options: PageOptions = {}): Promise<KavroPage> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 300, height: options.height ?? 420 },
    colorScheme: options.colorScheme ?? 'light',
  });
  const page = await context.newPage();
  const consoleLines: string[] = [];
  const pageErrors: Error[] = [];
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.addInitScript({ content: `window.__KAVRO_FIXTURE__ = ${JSON.stringify(options.state ?? {})};` });
  await page.addInitScript({ content: readFileSync(env('KAVRO_E2E_INJECT'), 'utf8') });
  await page.goto(`${env('KAVRO_E2E_URL')}${options.hash ?? ''}`);

  const read = <T>(pick: (fake: FakeBackend) => T) =>
    page.evaluate((source) => {
      const fake = (window as unknown as FakeWindow).__fake__;
      return new Function('fake', `return (${source})(fake)`)(fake);
    }, pick.toString()) as Promise<T>;

  return {
    page,
    consoleLines,
    pageErrors,
    calls: () => read((fake) => JSON.parse(JSON.stringify(fake.calls))),
    names: () => read((fake) => fake.calls.map((call) => call.cmd)),
    ops: () => read((fake) => JSON.parse(JSON.stringify(fake.ops))),
    opened: () => read((fake) => [...fake.opened]),
    notifications: () => read((fake) => [...fake.notifications]),
    windowActions: () => read((fake) => [...fake.windowActions]),
    backend: () => read((fake) => JSON.parse(JSON.stringify(fake.state))),
    setBackend: (patch) =>
      page.evaluate((p) => {
        const fake = (window as unknown as FakeWindow).__fake__;
        Object.assign(fake.state, p);
      }, patch),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as FakeWindow).__fake__.emit(e as string, p), [event, payload]),
  };
}

/** Where screenshots go; kept out of git. */
export function resultsDir(...parts: string[]): string {
  const dir = join(env('KAVRO_E2E_RESULTS'), ...parts);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Everything on the page that spills: elements whose content is wider than their box (unless
 * they cut it with an ellipsis or scroll) and boxes reaching outside the window. Boxes inside a
 * vertical scroll area may run below the window; they must still fit its width.
 */
export function findOverflow(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const width = window.innerWidth;
    const height = window.innerHeight;
    const describe = (el: Element) =>
      `${el.tagName.toLowerCase()}${el.getAttribute('data-testid') ? `[${el.getAttribute('data-testid')}]` : ''} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
    const scrollsY = (el: Element | null): boolean => {
      for (let node = el?.parentElement; node; node = node.parentElement) {
        const style = getComputedStyle(node);
        if (style.overflowY === 'auto' || style.overflowY === 'scroll') return true;
      }
      return false;
    };
    if (document.documentElement.scrollWidth > width) problems.push(`page is ${document.documentElement.scrollWidth}px wide`);
    if (document.documentElement.scrollHeight > height) problems.push(`page is ${document.documentElement.scrollHeight}px high`);
    for (const el of Array.from(document.body.querySelectorAll('*'))) {
      if (!(el instanceof HTMLElement) || el.offsetParent === null) continue;
      const style = getComputedStyle(el);
      const cuts = style.textOverflow === 'ellipsis' || style.overflowX === 'auto' || style.overflowX === 'scroll';
      if (!cuts && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
        problems.push(`${describe(el)} content ${el.scrollWidth}px in ${el.clientWidth}px`);
      }
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const below = box.bottom > height + 0.5 && !scrollsY(el);
      if (box.left < -0.5 || box.right > width + 0.5 || box.top < -0.5 || below) {
        problems.push(`${describe(el)} box ${Math.round(box.left)},${Math.round(box.top)}-${Math.round(box.right)},${Math.round(box.bottom)}`);
      }
    }
    return problems;
  });
}

export const LANGUAGES = ['en', 'de', 'fr', 'es', 'it', 'pl', 'ru', 'ja', 'vi'] as const;
