// Shared pieces of the browser tests: the real `vellumark serve` on a temporary HOME, Debian's
// Chromium through playwright-core, fixture folders, and screenshots under the build directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');
export const buildDir = resolve(process.env.VELLUMARK_BUILD_DIR || join(repoRoot, 'build'));
export const vellumarkBin = process.env.VELLUMARK_BIN || join(buildDir, 'cli/vellumark');
export const screenshotDir = join(buildDir, 'ui-screenshots');

export function tempDir(prefix = 'vellumark-ui-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Writes { 'relative/path': 'content' } under root.
export function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content);
  }
  return root;
}

// Starts `vellumark serve --port 0 --no-open [path]` with HOME = home; resolves with the printed
// address once it appears. `stop()` ends the process.
export function startServe({ home, path, extraArgs = [] } = {}) {
  const args = ['serve', '--port', '0', '--no-open', ...extraArgs];
  if (path !== undefined) args.push(path);
  const child = spawn(vellumarkBin, args, {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ready = new Promise((resolveReady, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/.exec(out);
      if (m) resolveReady({ url: m[1], port: Number(m[2]), token: m[3], origin: `http://127.0.0.1:${m[2]}` });
    });
    child.on('exit', (code) => reject(new Error(`vellumark serve exited with ${code}: ${err}`)));
    setTimeout(() => reject(new Error('vellumark serve printed no address: ' + out + err)), 15000);
  });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return {
    ready,
    exited,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export async function launchBrowser() {
  const userDataDir = tempDir('vellumark-chromium-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
      page.on('console', (m) => {
        if (m.type() === 'error') problems.push('console: ' + m.text());
      });
      page.problems = problems;
      return page;
    },
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, name + '.png'), fullPage: true });
}

export async function openTab(page, text) {
  await page.locator('.tab', { hasText: new RegExp('^' + text + '$') }).click();
}

// Rows of a tbody as arrays of cell texts.
export async function rows(page, tbodyId) {
  return page.$$eval(`#${tbodyId} tr`, (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
}
