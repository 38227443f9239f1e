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

  // Reads the pixels of a screenshot back through a canvas of the page itself.
  async function pixels(page: Page, png: Buffer) {
    return page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      return Array.from(context.getImageData(0, 0, image.width, image.height).data);
    }, png.toString('base64'));
  }

  for (const theme of ['light', 'dark'] as const) {
    it(`${theme}: the number field's step arrows are drawn in the palette and still step`, async () => {
      const view = await openPage(browser, {
        hash: '#/settings',
        width: 900,
        height: 650,
        state: { settings: { ...defaultSettings(), theme } },
      });
      const { page } = view;
      await page.getByRole('button', { name: 'General' }).click();
      const field = page.locator('input[type=number]');
      await field.hover();
      const box = (await field.boundingBox())!;
      // The arrows sit in the right part of the field, inside its 12-pixel padding's edge.
      const clip = { x: box.x + box.width - 32, y: box.y + 2, width: 28, height: box.height - 4 };
      const data = await pixels(page, await page.screenshot({ clip }));
      const surface = theme === 'dark' ? [10, 10, 10] : [255, 255, 255];
      let drawn = 0;
      let light = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
        if (Math.abs(r - surface[0]) + Math.abs(g - surface[1]) + Math.abs(b - surface[2]) > 60) drawn++;
        if (Math.min(r, g, b) > 170) light++;
      }
      expect(drawn).toBeGreaterThan(10);
      if (theme === 'dark') expect(light).toBe(0);

      const before = Number(await field.inputValue());
      await page.mouse.click(box.x + box.width - 19, box.y + box.height / 2 - 4);
      await expect.poll(() => field.inputValue()).toBe(String(before + 1));
      await page.context().close();
    });
  }
});
