// What the viewer's browser tests do to the page, in one place.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import type { Browser, Page } from 'puppeteer-core';

// The width the page must fit, with a common laptop's height.
export const VIEWPORT = { width: 1280, height: 800 };

// A new tab at VIEWPORT → it and the errors its scripts throw.
export async function newPage(browser: Browser): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push((error as Error).message));
  await page.setViewport(VIEWPORT);
  return { page, errors };
}

// Opens `url` and waits until the table shows its first rows.
export async function openViewer(page: Page, url: string): Promise<void> {
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });
  await page.waitForSelector('#entry-scroll .row');
}

// Waits until the entry pane shows the entry titled `title`.
export async function waitForTitle(page: Page, title: string): Promise<void> {
  await page.waitForFunction((t: string) => document.getElementById('entry-title')!.textContent === t, {}, title);
}

// Empties the id search box.
export async function clearSearch(page: Page): Promise<void> {
  await page.$eval('#search', (e) => {
    (e as HTMLInputElement).value = '';
  });
}

// Searches `text` in the id box, as typed and confirmed with Enter.
export async function search(page: Page, text: string): Promise<void> {
  await clearSearch(page);
  await page.type('#search', text);
  await page.keyboard.press('Enter');
}

// Opens the entry whose id is `id` (in the current filters) and waits for its pane.
export async function pickEntry(page: Page, namespace: string, id: string): Promise<void> {
  await search(page, id);
  await waitForTitle(page, `${namespace} ${id}`);
}

// The tests drive the page that qpk embeds: it must be the one just built.
export async function assertEmbedsBuiltViewer(serverUrl: string): Promise<void> {
  const built = readFileSync(new URL('../dist/viewer.js', import.meta.url));
  const served = Buffer.from(await (await fetch(`${serverUrl}viewer.js`)).arrayBuffer());
  assert.ok(
    served.equals(built),
    'qpk serves another build of the viewer than web/viewer/dist/viewer.js: build qpk again (cmake --build)',
  );
}

// Cells of the entry table (header and drawn rows) whose text is cut, or that
// reach past the visible width of the table → their texts.
export function cutCells(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const scroller = document.getElementById('entry-scroll')!;
    const right = scroller.getBoundingClientRect().left + scroller.clientWidth;
    const cells = [...document.querySelectorAll<HTMLElement>('#entry-head span, #entry-scroll .row span')];
    return cells
      .filter((cell) => cell.scrollWidth > cell.clientWidth || cell.getBoundingClientRect().right > right + 0.5)
      .map((cell) => `${cell.className}: ${cell.textContent} (${cell.scrollWidth} > ${cell.clientWidth})`);
  });
}
