// The settings window in a real browser: every tab at the default and the smallest window size,
// in both palettes and all nine languages, checked for spilled and clipped text; plus the
// controls whose behaviour only a browser shows (time and number fields, the slider).
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BackendState } from '../test/fakeBridge';
import { defaultSettings } from '../test/fakeBridge';
import { LANGUAGES, findOverflow, launchBrowser, openPage, resultsDir } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const LONG = 'a-rather-long-folder-name-that-keeps-going-and-going';

function fixture(language: string, theme: string): Partial<BackendState> {
  return {
    settings: {
      ...defaultSettings(),
      language,
      theme,
      schedule_enabled: true,
      schedule_times_per_day: 4,
      schedule_time_1: '08:00',
      schedule_time_2: '14:00',
      schedule_time_3: '20:00',
      schedule_time_4: '23:00',
    },
    folders: [
      { id: 1, path: '/home/user/Downloads', enabled: true, mode: 'silent' },
      { id: 2, path: `/home/user/${LONG}/${LONG}/Downloads`, enabled: true, mode: 'manual' },
    ],
    rules: [
      { id: 1, name: 'Images', priority: 1, enabled: true, extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'svg', 'bmp', 'tiff'], pattern: null, destination: 'Images/{year}/{month}', action: 'move', folder_id: 0 },
      { id: 2, name: `Archives ${LONG}`, priority: 2, enabled: false, extensions: ['zip'], pattern: null, destination: 'Archives', action: 'move', folder_id: 0 },
    ],
    logs: [
      { id: 3, timestamp: '2026-07-11T10:00:00Z', source_path: '/home/user/Downloads/r.pdf', destination_path: `/home/user/Documents/${LONG}/${LONG}.pdf`, action: 'move', file_name: `${LONG}-${LONG}.pdf`, file_type: 'Documents', undone: false },
      { id: 2, timestamp: '2026-07-11T09:00:00Z', source_path: '/home/user/Downloads/p.jpg', destination_path: null, action: 'move', file_name: 'p.jpg', file_type: 'Images', undone: false },
      { id: 1, timestamp: '2026-07-11T08:00:00Z', source_path: '/home/user/Downloads/q.jpg', destination_path: '/home/user/Images/q.jpg', action: 'move', file_name: 'q.jpg', file_type: 'Images', undone: true },
    ],
    ignoreFiles: { '/home/user/Downloads': ['*.tmp', `${LONG}/${LONG}/`, '~$*'] },
    archives: { '/home/user/bad.gz': `Unsupported archive format: ${LONG}${LONG}.gz` },
    dialogAnswers: ['/home/user/bad.gz'],
  };
}

const TABS = ['folders', 'rules', 'history', 'ignore', 'general', 'about'] as const;
const SIZES = [
  [900, 650],
  [700, 500],
] as const;

// Text cut with an ellipsis is fine only where the full text is reachable as a tooltip.
const cutWithoutTooltip = (page: import('playwright-core').Page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('main *, nav *'))
      .filter((el): el is HTMLElement => el instanceof HTMLElement && el.offsetParent !== null)
      .filter((el) => getComputedStyle(el).textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1)
      .filter((el) => !el.title)
      .map((el) => (el.textContent ?? '').slice(0, 40)),
  );

describe.each(SIZES)('settings window at %i x %i', (width, height) => {
  describe.each(['light', 'dark'] as const)('%s', (theme) => {
    it.each(LANGUAGES)('every tab fits in %s', async (language) => {
      const kavro = await openPage(browser, { hash: '#/settings', width, height, state: fixture(language, theme) });
      const { page } = kavro;
      await page.waitForSelector('nav');
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark');
      const dir = resultsDir('settings');
      const problems: string[] = [];
      for (const [index, tab] of TABS.entries()) {
        await page.locator('nav > button').nth(index).click();
        await page.waitForSelector(`main[data-tab="${tab}"]`);
        if (tab === 'folders') {
          await page.locator('main section button').first().click();
          await page.waitForSelector('[data-status="error"]');
        }
        if (tab === 'rules') await page.locator('main button').first().click();
        if (tab === 'ignore') {
          await page.locator('main select').selectOption('/home/user/Downloads');
          await page.waitForSelector('[data-testid="ignore-row"]');
        }
        if (tab === 'about') await page.waitForSelector('[data-testid="version-box"]');
        await page.screenshot({ path: join(dir, `${tab}-${language}-${theme}-${width}x${height}.png`), fullPage: false });
        for (const problem of await findOverflow(page)) problems.push(`${tab}: ${problem}`);
        for (const text of await cutWithoutTooltip(page)) problems.push(`${tab}: cut without tooltip "${text}"`);
      }
      expect(problems).toEqual([]);
      expect(kavro.pageErrors).toEqual([]);
      await page.context().close();
    });
  });
});

describe('settings controls in the browser', () => {
  it('a typed time of day reaches the schedule as HH:MM', async () => {
    const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state: fixture('en', 'light') });
    const { page } = kavro;
    await page.getByRole('button', { name: 'General' }).click();
    const first = page.getByLabel('Time 1');
    await first.click();
    await page.keyboard.type('0930');
    await page.getByRole('button', { name: 'Edit' }).click();
    await expect.poll(async () => (await kavro.backend()).settings.schedule_time_1).toBe('09:30');
    await page.context().close();
  });

  it('a grace period typed and confirmed with Enter is saved once', async () => {
    const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state: fixture('en', 'light') });
    const { page } = kavro;
    await page.getByRole('button', { name: 'General' }).click();
    const field = page.locator('input[type=number]');
    await field.fill('');
    await field.pressSequentially('45');
    await field.press('Enter');
    await expect.poll(async () => (await kavro.backend()).settings.grace_period_seconds).toBe(45 * 60);
    const saves = (await kavro.calls()).filter((call) => call.cmd === 'update_settings_cmd');
    expect(saves).toHaveLength(1);
    await page.context().close();
  });

  it('the slider moves by stops and saves each one', async () => {
    const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state: fixture('en', 'light') });
    const { page } = kavro;
    await page.getByRole('button', { name: 'General' }).click();
    const slider = page.getByRole('slider');
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await expect.poll(async () => (await kavro.backend()).settings.grace_period_seconds).toBe(900);
    await expect.poll(() => page.getByTestId('grace-duration').textContent()).toBe('15m');
    await page.context().close();
  });

  it('choosing a language redraws the window in it', async () => {
    const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state: fixture('en', 'light') });
    const { page } = kavro;
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByLabel('Language').selectOption('pl');
    await expect.poll(() => page.locator('nav').textContent()).toContain('Ustawienia Kavro');
    await expect.poll(async () => (await kavro.backend()).settings.language).toBe('pl');
    await page.context().close();
  });
});
