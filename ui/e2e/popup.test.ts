import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ActionLog } from '../src/lib/types';
import { type BackendState, defaultSettings } from '../test/fakeBridge';
import { LANGUAGES, findOverflow, launchBrowser, openPage, resultsDir } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const until = async (check: () => Promise<boolean>, what: string) => {
  const deadline = Date.now() + 10_000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};

function entry(id: number, file_name: string, file_type: string, extra: Partial<ActionLog> = {}): ActionLog {
  return {
    id,
    timestamp: '2026-12-20T10:00:00Z',
    source_path: `/home/user/Downloads/${file_name}`,
    destination_path: `/home/user/Downloads/${file_type}/${file_name}`,
    action: 'move',
    file_name,
    file_type,
    undone: false,
    ...extra,
  };
}

describe('popup flows at 300 x 420', () => {
  it('cleans the downloads folder when nothing is watched, shows the result and notifies', async () => {
    const view = await openPage(browser, {
      hash: '#/popup',
      state: { scans: { '/home/user/Downloads': [['a.pdf', 'Documents', '/home/user/Downloads/Documents/a.pdf']] } },
    });
    const { page } = view;
    await page.getByRole('button', { name: 'Clean Now' }).click();
    await page.getByText('Organized 1 file(s)').waitFor();
    expect(await view.notifications()).toEqual([{ title: 'Kavro', body: 'Organized 1 file(s)' }]);
    await page.getByText('a.pdf').waitFor();
    await page.getByText('This Week').waitFor();
    expect(await page.getByTestId('stat').innerText()).toContain('100%');
    expect(view.pageErrors).toEqual([]);
  });

  it('shows the arrival banner, opens its folder when pressed, and its close button does not', async () => {
    const view = await openPage(browser, {});
    const { page } = view;
    await page.getByText('No actions yet').waitFor();
    await until(async () => (await view.ops()).filter((op) => op.op === 'listen').length > 0, 'the event subscription');
    const payload = { destination: '/d/Images/cat.png', destination_folder: '/d/Images', file: 'cat.png', rule: 'Images', success: true };
    expect(await view.emit('file-organized', payload)).toBe(true);
    await page.getByText('Organized: cat.png').waitFor();
    await page.getByTestId('banner').getByRole('button').click();
    await page.getByText('Organized: cat.png').waitFor({ state: 'detached' });
    expect(await view.opened()).toEqual([]);

    await view.emit('file-organized', payload);
    await page.getByTestId('banner').focus();
    await page.keyboard.press('Enter');
    await until(async () => (await view.opened()).length === 1, 'the folder to open');
    expect(await view.opened()).toEqual(['/d/Images']);
    expect(await page.getByTestId('banner').count()).toBe(0);
  });

  it('undoes a recent action and opens its folder', async () => {
    const view = await openPage(browser, { state: { logs: [entry(1, 'cat.png', 'Images')] } });
    const { page } = view;
    await page.getByRole('button', { name: 'Open folder' }).click();
    await until(async () => (await view.opened()).length === 1, 'the folder to open');
    expect(await view.opened()).toEqual(['/home/user/Downloads/Images']);
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByRole('button', { name: 'Undo' }).waitFor({ state: 'detached' });
    expect((await view.backend()).logs[0].undone).toBe(true);
  });

  it('drags the window from its header and hides it from the close button', async () => {
    const view = await openPage(browser, {});
    const { page } = view;
    await page.getByText('No actions yet').waitFor();
    await page.locator('header').click({ position: { x: 120, y: 10 } });
    await page.getByRole('button', { name: 'Quit' }).click();
    await until(async () => (await view.windowActions()).length === 2, 'both window actions');
    expect(await view.windowActions()).toEqual(['start_dragging', 'close_popup']);
  });

  it('shows names with markup as text', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const view = await openPage(browser, { state: { logs: [entry(1, name, 'Images')] } });
    await view.page.getByText(name).waitFor();
    expect(await view.page.locator('img').count()).toBe(0);
  });
});

// The fullest popup: long names, a waiting count, five rows, counts, the banner and a result.
function busyState(language: string, theme: string): Partial<BackendState> {
  return {
    settings: { ...defaultSettings(), language, theme },
    folders: [{ id: 1, path: '/home/user/Downloads', enabled: true, mode: 'manual' }],
    pendingFiles: [
      ['/home/user/Downloads', 'w1.txt'],
      ['/home/user/Downloads', 'w2.txt'],
    ],
    logs: [
      entry(1, 'a-very-long-file-name-from-the-internet-2026-final-v2.pdf', 'Documents'),
      entry(2, 'holiday.jpg', 'Images'),
      entry(3, 'song.mp3', 'Music'),
      entry(4, 'setup.deb', 'Installers', { undone: true }),
      entry(5, 'backup.zip', 'An extremely long rule name'),
    ],
    stats: [
      ['Documents', 12],
      ['Images', 7],
      ['A rule with a long name', 1],
    ],
    scans: { '/home/user/Downloads': [['x.txt', 'Documents', '/home/user/Downloads/Documents/x.txt']] },
  };
}

describe('popup look in every language', () => {
  for (const theme of ['light', 'dark']) {
    it.each(LANGUAGES)(`%s, ${theme}: nothing spills out`, async (language) => {
      const view = await openPage(browser, { hash: '#/popup', state: busyState(language, theme) });
      const { page } = view;
      await page.getByTestId('entry').first().waitFor();
      await page.getByTestId('pending').waitFor();
      await page.locator('button').nth(1).click(); // Clean Now
      await page.getByTestId('clean-result').waitFor();
      await until(async () => (await view.ops()).some((op) => op.op === 'listen'), 'the event subscription');
      await view.emit('file-organized', {
        destination: '/home/user/Downloads/Documents/an-equally-long-name-of-a-report-2026.pdf',
        destination_folder: '/home/user/Downloads/Documents',
        file: 'an-equally-long-name-of-a-report-2026.pdf',
        rule: 'Documents',
        success: true,
      });
      await page.getByTestId('banner').waitFor();
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark');
      await page.screenshot({ path: `${resultsDir('popup')}/${language}-${theme}.png` });
      expect(await findOverflow(page)).toEqual([]);
      expect(view.pageErrors).toEqual([]);
    });
  }
});

// The seven default rules in this week's counts, the banner and a clean result all at once: the
// most the popup shows below its recent actions.
function crowdedState(language: string): Partial<BackendState> {
  const state = busyState(language, 'light');
  state.stats = [
    ['Images', 12],
    ['Documents', 9],
    ['Videos', 7],
    ['Music', 5],
    ['Archives', 4],
    ['Installers', 2],
    ['Others', 1],
  ];
  return state;
}

describe('popup with everything shown at 300 x 420', () => {
  it.each(LANGUAGES)('%s: two recent actions stay whole and their buttons take the clicks', async (language) => {
    const view = await openPage(browser, { hash: '#/popup', state: crowdedState(language) });
    const { page } = view;
    await page.getByTestId('entry').first().waitFor();
    await page.locator('button').nth(1).click(); // Clean Now
    await page.getByTestId('clean-result').waitFor();
    await until(async () => (await view.ops()).some((op) => op.op === 'listen'), 'the event subscription');
    await view.emit('file-organized', {
      destination: '/home/user/Downloads/Documents/report.pdf',
      destination_folder: '/home/user/Downloads/Documents',
      file: 'report.pdf',
      rule: 'Documents',
      success: true,
    });
    await page.getByTestId('banner').waitFor();
    await until(async () => (await page.getByTestId('stat').count()) === 7, 'seven weekly counts');
    const problems = await page.evaluate(() => {
      const found: string[] = [];
      const section = document.querySelector('[data-testid=recent-actions]')!.getBoundingClientRect();
      const rows = Array.from(document.querySelectorAll('[data-testid=entry]')).slice(0, 2);
      if (rows.length < 2) found.push(`${rows.length} rows`);
      for (const [index, row] of rows.entries()) {
        const box = row.getBoundingClientRect();
        const inside = (outer: { top: number; bottom: number; left: number; right: number }) =>
          box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5 && box.left >= outer.left - 0.5 && box.right <= outer.right + 0.5;
        if (!inside({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth })) found.push(`row ${index} leaves the window`);
        if (!inside(section)) found.push(`row ${index} is cut by its section`);
        const buttons = Array.from(row.querySelectorAll('button'));
        if (buttons.length !== 2) found.push(`row ${index} has ${buttons.length} buttons`);
        for (const button of buttons) {
          const { left, top, width, height } = button.getBoundingClientRect();
          const hit = document.elementFromPoint(left + width / 2, top + height / 2);
          if (hit?.closest('button') !== button) found.push(`row ${index} ${button.getAttribute('aria-label')}: hit ${hit?.tagName}`);
        }
      }
      return found;
    });
    expect(problems).toEqual([]);
    await page.screenshot({ path: `${resultsDir('popup')}/crowded-${language}.png` });
    expect(await findOverflow(page)).toEqual([]);

    // The buttons do what they say, as the user reaches them.
    const first = page.getByTestId('entry').first();
    await first.getByRole('button').first().click();
    await until(async () => (await view.opened()).length === 1, 'the folder to open');
    await first.getByRole('button').last().click();
    await until(async () => (await view.backend()).logs[0].undone, 'the undo');
    expect(view.pageErrors).toEqual([]);
  });
});

describe('overflow check', () => {
  it.each([
    ['text wider than its box', false, 'width:120px;white-space:nowrap'],
    ['a box past the right edge', false, 'left:250px;width:120px'],
    ['text cut with an ellipsis', true, 'width:120px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis'],
  ])('%s, fits: %s', async (_, fits, style) => {
    const { page } = await openPage(browser, {});
    await page.getByText('No actions yet').waitFor();
    await page.evaluate((css) => {
      const probe = document.createElement('div');
      probe.setAttribute('style', `position:absolute;top:60px;left:10px;${css}`);
      probe.textContent = 'a rather long line of text that does not fit';
      document.getElementById('root')!.append(probe);
    }, style);
    expect((await findOverflow(page)).length > 0).toBe(!fits);
  });
});
