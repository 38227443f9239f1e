import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultSettings } from '../test/fakeBridge';
import { launchBrowser, openPage } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const PALETTES = {
  light: {
    '--color-primary': 'rgb(245, 158, 11)',
    '--color-primary-hover': 'rgb(251, 113, 133)',
    '--color-surface': 'rgb(255, 255, 255)',
    '--color-surface-dark': 'rgb(245, 242, 237)',
    '--color-border': 'rgb(231, 226, 218)',
    '--color-text': 'rgb(28, 25, 23)',
    '--color-text-muted': 'rgb(140, 127, 112)',
  },
  dark: {
    '--color-primary': 'rgb(251, 191, 36)',
    '--color-primary-hover': 'rgb(251, 113, 133)',
    '--color-surface': 'rgb(10, 10, 10)',
    '--color-surface-dark': 'rgb(23, 20, 18)',
    '--color-border': 'rgb(42, 38, 34)',
    '--color-text': 'rgb(245, 240, 236)',
    '--color-text-muted': 'rgb(138, 126, 117)',
  },
};

// Resolves each token through a probe element, so the test sees the colour the page paints.
function tokenColours(page: Page, tokens: string[]) {
  return page.evaluate((names) => {
    const probe = document.createElement('div');
    document.body.append(probe);
    const colours = Object.fromEntries(
      names.map((name) => {
        probe.style.color = `var(${name})`;
        return [name, getComputedStyle(probe).color];
      }),
    );
    probe.remove();
    return colours;
  }, tokens);
}

async function popup(theme: 'light' | 'dark') {
  const view = await openPage(browser, { state: { settings: { ...defaultSettings(), theme } } });
  await view.page.getByRole('button', { name: 'Clean Now' }).waitFor();
  return view;
}

describe('look', () => {
  for (const theme of ['light', 'dark'] as const) {
    it(`${theme} palette gives every token its value`, async () => {
      const { page } = await popup(theme);
      expect(await tokenColours(page, Object.keys(PALETTES[theme]))).toEqual(PALETTES[theme]);
    });

    it(`${theme}: the primary button turns rose pink on hover; the result box keeps its green`, async () => {
      const view = await popup(theme);
      const button = view.page.getByRole('button', { name: 'Clean Now' });
      await button.hover();
      await view.page.waitForFunction(
        () => getComputedStyle(document.querySelectorAll('button')[1]).backgroundColor === 'rgb(251, 113, 133)',
      );
      await view.setBackend({ scans: { '/home/user/Downloads': [['a', 'Images', '/d/Images/a']] } });
      await button.click();
      const box = view.page.getByTestId('clean-result');
      await box.waitFor();
      const colours = await box.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
      // The stylesheet may carry the light green as its sRGB equivalent.
      expect(colours[0]).toBe('oklch(0.527 0.154 150.069)');
      expect(['oklch(0.982 0.018 155.826)', 'rgb(240, 253, 244)']).toContain(colours[1]);
    });
  }

  it('uses the font stack and a transparent body', async () => {
    const { page } = await popup('light');
    const [font, background] = await page.evaluate(() => [
      getComputedStyle(document.body).fontFamily,
      getComputedStyle(document.body).backgroundColor,
    ]);
    expect(font).toBe('"Segoe UI", system-ui, -apple-system, sans-serif');
    expect(background).toBe('rgba(0, 0, 0, 0)');
  });

  it('draws its own checkbox, slider and choice list', async () => {
    const { page } = await popup('light');
    const styles = await page.evaluate(() => {
      document.body.append(
        Object.assign(document.createElement('input'), { type: 'checkbox', checked: true }),
        Object.assign(document.createElement('input'), { type: 'range' }),
        document.createElement('select'),
      );
      const [box, slider, select] = ['input[type=checkbox]', 'input[type=range]', 'select'].map((q) =>
        getComputedStyle(document.querySelector(q)!),
      );
      return {
        box: [box.appearance, box.width, box.borderTopLeftRadius, box.backgroundColor, box.cursor],
        slider: [slider.appearance, slider.height, slider.cursor, slider.backgroundColor],
        select: [select.appearance, select.paddingRight, select.backgroundRepeat, select.backgroundImage.startsWith('url(')],
      };
    });
    expect(styles).toEqual({
      box: ['none', '16px', '4px', 'rgb(245, 158, 11)', 'pointer'],
      slider: ['none', '24px', 'pointer', 'rgba(0, 0, 0, 0)'],
      select: ['none', '32px', 'no-repeat', true],
    });
  });
});
