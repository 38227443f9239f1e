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

  // Typed with the keyboard into Chromium's own fields, as a user does.
  describe('grace period field left incomplete', () => {
    const general = async () => {
      const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state: fixture('en', 'light') });
      await kavro.page.getByRole('button', { name: 'General' }).click();
      return kavro;
    };
    const shown = (page: import('playwright-core').Page) =>
      page.evaluate(() => [
        (document.querySelector('input[type=number]') as HTMLInputElement).value,
        (document.querySelector('input[type=number] + select') as HTMLSelectElement).value,
        (document.querySelector('input[type=range]') as HTMLInputElement).value,
        document.querySelector('[data-testid=grace-duration]')!.textContent,
      ]);
    const stored = async (kavro: Awaited<ReturnType<typeof general>>) =>
      (await kavro.backend()).settings.grace_period_seconds;
    // Where the slider's first stop lies: the thumb's centre at the track's left end.
    const clickFirstStop = async (page: import('playwright-core').Page) => {
      const box = (await page.getByRole('slider').boundingBox())!;
      await page.mouse.click(box.x + 9, box.y + box.height / 2);
    };

    it.each([
      ['emptied', ['Backspace', 'Backspace']],
      ['half typed', ['Backspace', 'Backspace', '-']],
    ])("%s and left shows the stored 5 minutes; the slider's first stop then saves 0", async (_, keys) => {
      const kavro = await general();
      const { page } = kavro;
      const field = page.locator('input[type=number]');
      await field.click();
      await page.keyboard.press('End');
      for (const key of keys) await page.keyboard.press(key);
      expect(await field.evaluate((el: HTMLInputElement) => el.value)).toBe('');
      await page.keyboard.press('Tab');
      expect(await shown(page)).toEqual(['5', 'minutes', '3', '5m']);
      expect(await stored(kavro)).toBe(300);
      await clickFirstStop(page);
      await expect.poll(() => stored(kavro)).toBe(0);
      expect(await shown(page)).toEqual(['0', 'seconds', '0', '0s']);
      await page.context().close();
    });

    it("a period too long stays with its error; the slider's last stop, where it stands, saves 7 days", async () => {
      const kavro = await general();
      const { page } = kavro;
      await page.locator('input[type=number] + select').selectOption('hours');
      await expect.poll(() => stored(kavro)).toBe(5 * 3600);
      const field = page.locator('input[type=number]');
      await field.click();
      await page.keyboard.press('End');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('200');
      await page.keyboard.press('Tab');
      expect(await shown(page)).toEqual(['200', 'hours', '12', '200h']);
      await page.getByRole('alert').waitFor();
      const box = (await page.getByRole('slider').boundingBox())!;
      await page.mouse.click(box.x + box.width - 9, box.y + box.height / 2);
      await expect.poll(() => stored(kavro)).toBe(604800);
      expect(await shown(page)).toEqual(['168', 'hours', '12', '168h']);
      expect(await page.getByRole('alert').count()).toBe(0);
      await page.context().close();
    });
  });

  describe('time field edited part by part', () => {
    // The field has an hour and a minute part, and an AM/PM part where the locale has one; the
    // hour comes first either way.
    const general = async () => {
      const state = fixture('en', 'light');
      state.settings!.schedule_time_1 = '09:30';
      const kavro = await openPage(browser, { hash: '#/settings', width: 900, height: 650, state });
      await kavro.page.getByRole('button', { name: 'General' }).click();
      return kavro;
    };
    const saved = async (kavro: Awaited<ReturnType<typeof general>>) => {
      const before = (await kavro.calls()).length;
      await kavro.page.getByRole('button', { name: 'Edit' }).click();
      await expect.poll(async () => (await kavro.calls()).length).toBeGreaterThan(before);
      return (await kavro.backend()).settings.schedule_time_1;
    };
    const clickHour = async (page: import('playwright-core').Page) => {
      await page.getByLabel('Time 1').scrollIntoViewIfNeeded();
      const box = (await page.getByLabel('Time 1').boundingBox())!;
      await page.mouse.click(box.x + 18, box.y + box.height / 2);
    };

    it('Backspace in the hour keeps the minutes and the time under edit; typing an hour gives it with :30', async () => {
      const kavro = await general();
      const { page } = kavro;
      const first = page.getByLabel('Time 1');
      await clickHour(page);
      await page.keyboard.press('Backspace');
      expect(await first.evaluate((el: HTMLInputElement) => [el.value, el.validity.badInput])).toEqual(['', true]);
      expect(await saved(kavro)).toBe('09:30');
      await clickHour(page);
      await page.keyboard.type('11');
      await expect.poll(() => first.inputValue()).toBe('11:30');
      expect(await saved(kavro)).toBe('11:30');
      await page.context().close();
    });

    it("a field emptied in every part gets the first slot's default back", async () => {
      const kavro = await general();
      const { page } = kavro;
      await clickHour(page);
      await page.keyboard.press('Backspace');
      const halfEmpty = () => page.getByLabel('Time 1').evaluate((el) => (el as HTMLInputElement).validity.badInput);
      for (let part = 1; part < 3 && (await halfEmpty()); part++) {
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('Backspace');
      }
      await expect.poll(() => page.getByLabel('Time 1').inputValue()).toBe('08:00');
      expect(await saved(kavro)).toBe('08:00');
      await page.context().close();
    });

    it('leaving a half-emptied field shows the time under edit again', async () => {
      const kavro = await general();
      const { page } = kavro;
      await clickHour(page);
      await page.keyboard.press('Backspace');
      expect(await page.getByLabel('Time 1').inputValue()).toBe('');
      await page.getByLabel('Times per day').focus();
      expect(await page.getByLabel('Time 1').inputValue()).toBe('09:30');
      await page.context().close();
    });
  });

  it('every tab opens at its top, wherever the last one was scrolled to', async () => {
    const state = fixture('en', 'light');
    const logs = state.logs!;
    for (let id = 10; id < 40; id++) logs.push({ ...logs[1], id, file_name: `file${id}.jpg` });
    const rules = state.rules!;
    for (let id = 10; id < 30; id++) rules.push({ ...rules[0], id, name: `Rule ${id}`, priority: id });
    const kavro = await openPage(browser, { hash: '#/settings', width: 700, height: 500, state });
    const { page } = kavro;
    await page.waitForSelector('nav');
    const problems: string[] = [];
    let scrolled = 0;
    // Twice round, so that every tab follows one that was left scrolled down.
    for (const [index, tab] of [...TABS, ...TABS].entries()) {
      await page.locator('nav > button').nth(index % TABS.length).click();
      await page.waitForSelector(`main[data-tab="${tab}"]`);
      const top = await page.evaluate(() => {
        const main = document.querySelector('main')!;
        // The tab's first line: its heading, or the general tab's first field.
        const first = main.firstElementChild!.firstElementChild ?? main.firstElementChild!;
        return { scrollTop: main.scrollTop, headingTop: first.getBoundingClientRect().top - main.getBoundingClientRect().top };
      });
      if (top.scrollTop !== 0 || top.headingTop < 0) problems.push(`${tab}: ${JSON.stringify(top)}`);
      scrolled += await page.evaluate(() => {
        const main = document.querySelector('main')!;
        main.scrollTop = main.scrollHeight;
        return main.scrollTop > 0 ? 1 : 0;
      });
    }
    expect(problems).toEqual([]);
    // The tabs with long content did scroll, so the check above means something.
    expect(scrolled).toBeGreaterThanOrEqual(4);
    await page.context().close();
  });
});
