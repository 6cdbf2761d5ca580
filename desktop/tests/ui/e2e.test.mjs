// The real page against the real `vellumark serve` and its command table, on fixture folders in a
// temporary HOME: the flows a user lives through, checked on what the page shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openTab, rows, screenshot, startServe, tempDir, vellumarkBin, writeTree } from './harness.mjs';

const MARKUP_NAME = '<b>bold</b> & "quoted" \'x\'.md';

function numbered(count) {
  const files = {};
  for (let i = 0; i < count; i++) files[`src/file${String(i).padStart(3, '0')}.rs`] = `fn f${i}() {}\n`;
  return files;
}

let browser;
const dirs = [];
function dir(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

async function withServer(options, body) {
  const server = startServe(options);
  try {
    const address = await server.ready;
    await body(address, server);
  } finally {
    await server.stop();
  }
}

async function dashboardLoaded(page) {
  await page.locator('#dashboard').waitFor();
  await page.waitForFunction(() => document.getElementById('footer-time').textContent !== '');
}

const toastText = (page, prefix) =>
  page.waitForFunction((p) => document.getElementById('toast').textContent.startsWith(p), prefix).then(() => page.textContent('#toast'));

describe('browser mode with the real commands', () => {
  test('setup screen: empty input, a bad path, then a folder scanned onto the dashboard', async () => {
    const home = dir('vellumark-home-');
    const project = writeTree(dir('vellumark-proj-'), {
      'main.rs': 'fn main() {}\n',
      'README.md': '# readme\n',
      'config.json': '{}\n',
      [MARKUP_NAME]: 'markup in the name\n',
    });
    await withServer({ home }, async ({ url }) => {
      const page = await browser.newPage();
      await page.goto(url);
      await page.locator('#setup-screen').waitFor();
      await screenshot(page, 'real-setup');
      assert.equal(await page.isVisible('#dashboard'), false);

      await page.click('#setup-go');
      assert.equal(await page.textContent('#setup-msg'), 'Please select a folder');
      assert.equal(await page.$eval('#setup-msg', (e) => getComputedStyle(e).color), 'rgb(248, 81, 73)');

      await page.fill('#setup-folder', '  /no/such/folder  ');
      await page.click('#setup-go');
      await page.waitForFunction(() => document.getElementById('setup-msg').textContent.startsWith('Not a directory'));
      assert.equal(await page.textContent('#setup-msg'), 'Not a directory: /no/such/folder');
      assert.equal(await page.textContent('#setup-go'), 'Initialize & Scan');

      // The picker is not available in a browser: only a console line, nothing visible.
      await page.click('#setup-browse');
      await page.waitForTimeout(100);
      assert.equal(await page.textContent('#setup-msg'), 'Not a directory: /no/such/folder');

      await page.fill('#setup-folder', project);
      await page.click('#setup-go');
      await page.waitForFunction(() => document.getElementById('setup-msg').textContent.startsWith('Initialized'));
      assert.match(await page.textContent('#setup-msg'), /^Initialized: 4 files \(4 new\) in \d+ms$/);
      assert.equal(await page.$eval('#setup-msg', (e) => getComputedStyle(e).color), 'rgb(63, 185, 80)');
      await dashboardLoaded(page);

      assert.equal(await page.textContent('#stat-files'), '4');
      assert.equal(await page.textContent('#deployment-name'), project.split('/').pop());
      assert.equal(await page.textContent('#chain-target'), project);
      assert.equal(await page.textContent('#chain-status'), 'VALID');
      assert.match(await page.textContent('#status-headline'), /^Your 4 files have been continuously monitored for <1 days\./);
      assert.equal(await page.textContent('#footer-version'), '2.0.0');
      await openTab(page, 'Files');
      assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (4 files)');
      const paths = (await rows(page, 'files-tbody')).map((r) => r[0]);
      assert.ok(paths.includes(MARKUP_NAME), paths.join(' | '));
      assert.equal(await page.locator('#files-tbody b').count(), 0);
      assert.equal(existsSync(join(project, '.vellumark', 'ledger.db')), true);
      assert.deepEqual(page.problems.filter((p) => !p.includes('picker')), []);
      await page.close();
    });
  });

  test('every tab of a scanned folder; paging at 50 and 51; filters; Scan Now; changes kept', async () => {
    const home = dir('vellumark-home-');
    const project = writeTree(dir('vellumark-proj-'), numbered(50));
    await withServer({ home, path: project }, async ({ url }) => {
      const page = await browser.newPage();
      await page.goto(url);
      await dashboardLoaded(page);
      assert.equal(await page.textContent('#stat-files'), '50');
      assert.equal(await page.textContent('#card-events'), '51'); // 50 creations + the scan
      await screenshot(page, 'real-overview');

      await openTab(page, 'Files');
      assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 1 of 1');
      assert.deepEqual(await page.$$eval('#files-pagination button', (b) => b.map((x) => x.disabled)), [true, true]);
      assert.equal((await rows(page, 'files-tbody')).length, 50);
      await page.fill('#file-search', 'FILE01');
      assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (10 files)');
      await page.fill('#file-search', '');
      await screenshot(page, 'real-files');

      await openTab(page, 'Changes');
      await page.waitForFunction(() => document.getElementById('change-count-label').textContent === '51');
      assert.equal(await page.textContent('#changes-pagination .page-info'), 'Page 1 of 2');
      const first = (await rows(page, 'changes-tbody'))[0];
      assert.equal(first[0], '51');
      assert.equal(first[2], 'harvest_completed');
      await page.fill('#change-search', 'harvest_');
      assert.equal(await page.textContent('#change-count-label'), '1');
      await page.fill('#change-search', '');
      await screenshot(page, 'real-changes');

      for (const [tab, name] of [['Scan History', 'real-scan-history'], ['Compliance', 'real-compliance'], ['Verification', 'real-verification'], ['Sources', 'real-sources'], ['Settings', 'real-settings']]) {
        await openTab(page, tab);
        await page.waitForTimeout(100);
        await screenshot(page, name);
      }
      assert.equal((await rows(page, 'harvests-tbody')).length, 1);
      assert.equal(await page.textContent('#comp-count'), '6');

      // One more file and Scan Now: toast, then the reloaded dashboard pages at 51.
      writeFileSync(join(project, 'src', 'extra.rs'), 'fn extra() {}\n');
      await page.click('#btn-harvest');
      assert.match(await toastText(page, 'Scanned'), /^Scanned 51 files \(1 new\) in \d+ms$/);
      await page.waitForFunction(() => document.getElementById('stat-files').textContent === '51');
      await openTab(page, 'Files');
      assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (51 files)');
      assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 1 of 2');
      await page.click('#files-pagination button:has-text("Next")');
      assert.equal((await rows(page, 'files-tbody')).length, 1);
      assert.equal(await page.isDisabled('#files-pagination button:has-text("Next")'), true);
      await openTab(page, 'Scan History');
      assert.equal((await rows(page, 'harvests-tbody')).length, 2);
      // The change list is the one first loaded.
      await openTab(page, 'Changes');
      assert.equal(await page.textContent('#change-count-label'), '51');

      // Verify Chain and Export Report.
      await page.click('#btn-share');
      assert.equal(await toastText(page, 'Chain:'), 'Chain: VALID (53 entries)');
      assert.equal(await page.textContent('#btn-share'), 'Verify Chain');
      await page.click('#btn-export');
      const reportPath = join(project, '.vellumark', 'compliance-report.json');
      assert.equal(await toastText(page, 'Report saved'), 'Report saved: ' + reportPath);
      assert.ok(JSON.parse(readFileSync(reportPath, 'utf8')));
      assert.deepEqual(page.problems, []);
      await page.close();
    });
  });

  test('sources: Add & Scan and Switch, a path with quotes and markup included', async () => {
    const home = dir('vellumark-home-');
    const first = writeTree(dir('vellumark-first-'), { 'a.py': 'print(1)\n' });
    const parent = dir('vellumark-parent-');
    const odd = join(parent, 'it\'s "odd" <i>x&amp;');
    writeTree(odd, { 'b.py': 'print(2)\n', 'c.py': 'print(3)\n' });
    await withServer({ home, path: first }, async ({ url }) => {
      const page = await browser.newPage();
      await page.goto(url);
      await dashboardLoaded(page);
      await page.waitForFunction(() => document.querySelectorAll('#sources-tbody tr').length === 1);
      await openTab(page, 'Sources');
      await page.fill('#src-folder', '   ');
      await page.click('#btn-add-source');
      await page.fill('#src-folder', '/no/such/dir');
      await page.click('#btn-add-source');
      assert.equal(await toastText(page, 'Not a directory'), 'Not a directory: /no/such/dir');

      await page.fill('#src-folder', odd);
      await page.click('#btn-add-source');
      assert.equal(await toastText(page, 'Added'), 'Added and scanned: it\'s "odd" <i>x&amp;');
      await page.waitForFunction(() => document.querySelectorAll('#sources-tbody tr').length === 2);
      assert.deepEqual((await rows(page, 'sources-tbody')).map((r) => r[1]), [first, odd]);
      await page.waitForFunction(() => document.getElementById('stat-files').textContent === '2');
      assert.equal(await page.textContent('#deployment-name'), 'it\'s "odd" <i>x&amp;');
      assert.equal(await page.locator('i').count(), 0);

      await page.click('#sources-tbody tr:nth-child(1) button');
      assert.equal(await toastText(page, 'Switched'), 'Switched to ' + first.split('/').pop());
      await page.waitForFunction(() => document.getElementById('stat-files').textContent === '1');
      await page.click('#sources-tbody tr:nth-child(2) button');
      await page.waitForFunction((p) => document.getElementById('chain-target').textContent === p, odd);
      assert.equal(await page.textContent('#toast'), 'Switched to it\'s "odd" <i>x&amp;');
      assert.deepEqual(page.problems, []);
      await page.close();
    });
  });

  test('settings: loaded, refused when not positive, saved to config.json', async () => {
    const home = dir('vellumark-home-');
    const project = writeTree(dir('vellumark-proj-'), { 'a.txt': 'a\n' });
    await withServer({ home, path: project }, async ({ url }) => {
      const page = await browser.newPage();
      await page.goto(url);
      await dashboardLoaded(page);
      await openTab(page, 'Settings');
      await page.waitForFunction(() => document.getElementById('settings-interval').value === '60');
      assert.equal(await page.inputValue('#settings-retain'), '10');
      await page.fill('#settings-interval', '0');
      await page.click('#btn-save-settings');
      assert.equal(await page.textContent('#settings-msg'), 'Interval and retention must be positive integers.');
      await page.fill('#settings-interval', '7.9');
      await page.fill('#settings-retain', '3');
      await page.click('#btn-save-settings');
      await page.waitForFunction(() => document.getElementById('settings-msg').textContent === 'Settings saved.');
      const config = JSON.parse(readFileSync(join(project, '.vellumark', 'config.json'), 'utf8'));
      assert.equal(config.interval_minutes, 7);
      assert.equal(config.snapshot_retain, 3);
      await openTab(page, 'Overview');
      await openTab(page, 'Settings');
      await page.waitForFunction(() => document.getElementById('settings-interval').value === '7');
      await page.close();
    });
  });

  test('a tampered ledger shows the broken-chain banner', async () => {
    const home = dir('vellumark-home-');
    const project = writeTree(dir('vellumark-proj-'), { 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await withServer({ home, path: project }, async ({ url }) => {
      execFileSync('sqlite3', [join(project, '.vellumark', 'ledger.db'),
        "UPDATE ledger SET prev_hash = '" + '0'.repeat(64) + "' WHERE seq = 2"]);
      const page = await browser.newPage();
      await page.goto(url);
      await dashboardLoaded(page);
      assert.equal(await page.textContent('#status-headline'), 'Warning: Chain verification not yet available or a gap was detected.');
      assert.match(await page.getAttribute('#status-banner', 'class'), /\bbroken\b/);
      assert.equal(await page.textContent('#chain-status'), 'BROKEN');
      assert.equal(await page.textContent('#stat-frameworks'), '0');
      await screenshot(page, 'real-broken');
      await page.click('#btn-share');
      assert.equal(await toastText(page, 'Chain:'), 'Chain: BROKEN (3 entries)');
      await page.close();
    });
  });

  test('the command endpoint refuses calls without the token, from other origins or hosts', async () => {
    const home = dir('vellumark-home-');
    const victim = writeTree(dir('vellumark-proj-'), { 'a.txt': 'a\n' });
    await withServer({ home }, async ({ origin, token, port }) => {
      const body = JSON.stringify({ cmd: 'setup_source', args: { path: victim } });
      const post = (headers) => fetch(origin + '/api/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body });
      assert.equal((await post({})).status, 403);
      assert.equal((await post({ 'X-Vellumark-Token': '0'.repeat(token.length) })).status, 403);
      assert.equal((await post({ 'X-Vellumark-Token': token, Origin: 'http://evil.example' })).status, 403);
      assert.equal(existsSync(join(victim, '.vellumark')), false, 'a refused call runs nothing');
      // A rebound name reaches the same socket but names another host.
      const rebound = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', 'Host: evil.example:' + port,
        '-H', 'X-Vellumark-Token: ' + token, '-d', body, origin + '/api/invoke']);
      if (rebound.status === 0) assert.equal(rebound.stdout.toString(), '403');

      // From inside the page, a call without the token is refused too.
      const page = await browser.newPage();
      await page.goto(origin + '/');
      await page.locator('#setup-screen').waitFor();
      const status = await page.evaluate(async (b) => (await fetch('/api/invoke', { method: 'POST', body: b })).status, body);
      assert.equal(status, 403);
      assert.equal(existsSync(join(victim, '.vellumark')), false);
      await page.close();

      const ok = await post({ 'X-Vellumark-Token': token, Origin: origin });
      assert.equal(ok.status, 200);
      assert.equal((await ok.json()).ok, true);
      assert.equal(existsSync(join(victim, '.vellumark')), true);
      const headers = (await fetch(origin + '/')).headers;
      assert.equal(headers.get('content-security-policy'),
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' https://vellumark.app");
      assert.equal(headers.get('x-content-type-options'), 'nosniff');
    });
  });

  test('serve with a path that is not a folder prints the error and exits 2', () => {
    const home = dir('vellumark-home-');
    const r = spawnSync(vellumarkBin, ['serve', '--no-open', '--port', '0', '/no/such/folder'], { env: { ...process.env, HOME: home }, timeout: 10000 });
    assert.equal(r.status, 2);
    assert.equal(r.stderr.toString().trim(), 'Not a directory: /no/such/folder');
  });
});
