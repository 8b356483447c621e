// How the browser tests start the system's Chromium: headless, from Debian's
// package (or $CHROMIUM), with nothing that reaches for the network on its own,
// which a closed machine refuses.
import puppeteer, { type Browser } from 'puppeteer-core';

export const chromiumPath = process.env['CHROMIUM'] ?? '/usr/bin/chromium';

// Starts Chromium with a fresh profile in `userDataDir`, and any `extraArgs` after
// the common ones.
export function launchChromium(userDataDir: string, extraArgs: string[] = []): Promise<Browser> {
  return puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    userDataDir,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}
