// How the browser tests start the system's Chromium: headless, from Debian's
// package (or $CHROMIUM), with nothing that reaches for the network on its own,
// which a closed machine refuses.
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Options for puppeteer's launch(): a fresh profile in `userDataDir`, and any
// `extraArgs` after the common ones.
export function chromiumLaunchOptions(userDataDir, extraArgs = []) {
  return {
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
  };
}
