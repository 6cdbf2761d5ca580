// The page against a bridge injected before its scripts run, as the desktop window does: answers
// chosen by the test, so the rendering rules can be checked on exact values (empty dashboard,
// day counts, unknown roles, bars, toasts, the settings check). The page files come from the
// real `vellumark serve`, whose own HTTP bridge must then stay unused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { launchBrowser, openTab, rows, screenshot, startServe, tempDir } from './harness.mjs';

function installMock(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__held = {};
  window.vellumarkBridge = {
    invoke(name, args) {
      window.__calls.push([name, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
      const a = window.__answers[name];
      if (a === undefined) return Promise.reject('Unknown command: ' + name);
      if (a.hold) return new Promise((resolve, reject) => (window.__held[name] = { resolve, reject }));
      if ('error' in a) return Promise.reject(a.error);
      return Promise.resolve(JSON.parse(JSON.stringify(a.value)));
    },
    dialog: {
      open(options) {
        window.__dialogOptions = options;
        const chosen = window.__answers.__dialog;
        return chosen === undefined ? Promise.reject('cancelled by test') : Promise.resolve(chosen);
      },
    },
  };
}

const MARKUP = '<img src=x onerror="window.__pwned=1">&amp;"\'.txt';

function compliance(status) {
  return ['EU AI ACT', 'CMMC L2', 'FDA 21 CFR 11', 'ISO 27001 / SOC 2', 'HIPAA', 'SOX 404'].map((framework, i) => ({
    framework,
    description: 'How ' + framework + ' is met.',
    sections: ['S' + i + '.1', 'S' + i + '.2'],
    status: i === 3 ? 'no_data' : status,
  }));
}

function dashboard(overrides = {}) {
  const files = [];
  for (let i = 0; i < 51; i++) {
    const dir = i === 0 ? 'src/' + 'a-rather-long-directory-name/'.repeat(6) : 'src/';
    files.push({ path: `${dir}file${String(i).padStart(2, '0')}.rs`, role: 'code', size: '1.0 KB', modified: '2026-12-15T10:00:00', hash: 'abcdef012345' });
  }
  files.push({ path: 'styles/site.css', role: 'style', size: '10 B', modified: '2026-12-15T10:00:00', hash: '111111111111' });
  files.push({ path: MARKUP, role: 'doc', size: '3 B', modified: '2026-12-15T10:00:00', hash: '222222222222' });
  return {
    generated: '2026-12-15T12:00:00',
    version: '2.0.0',
    target: '/home/user/' + 'very-long-directory-name/'.repeat(8) + 'project',
    deployment_name: 'project',
    chain_valid: true,
    total_links: 57,
    genesis_hash: '2026-12-14T09:00:00.000000Z',
    terminal_hash: '2026-12-15T11:59:00.000000Z',
    first_event: '2026-12-14T09:00:00',
    chain_days: 1,
    file_count: files.length,
    event_count: 57,
    total_size: '53.0 KB',
    role_counts: { doc: 1, code: 51, style: 1 },
    event_types: { harvest_completed: 2, file_created: 53, chain_verified: 2 },
    harvests: [
      { id: 2, started_at: '2026-12-15 11:59:00', files_total: 53, files_new: 0, files_updated: 0, files_deleted: 0, files_skipped: 0, duration_ms: 12 },
      { id: 1, started_at: '2026-12-14 09:00:00', files_total: 53, files_new: 53, files_updated: 0, files_deleted: 0, files_skipped: 1, duration_ms: 40 },
    ],
    files,
    recent: Array.from({ length: 12 }, (_, i) => ({
      seq: 57 - i, time: '2026-12-15T11:59:0' + (i % 10), type: ['harvest_completed', 'file_created', 'chain_verified', 'custom_thing'][i % 4],
      file: i === 1 ? MARKUP : 'src/file' + i + '.rs', hash: 'abcdef012345', actor: '',
    })),
    compliance: compliance('covered'),
    interval_minutes: 60,
    snapshot_retain: 10,
    ...overrides,
  };
}

const EMPTY = {
  generated: '2026-12-15T12:00:00', version: '2.0.0', target: '/tmp/empty', deployment_name: 'empty',
  chain_valid: false, total_links: 0, genesis_hash: '', terminal_hash: '', first_event: null, chain_days: 0,
  file_count: 0, event_count: 0, total_size: '0 B', role_counts: {}, event_types: {}, harvests: [], files: [],
  recent: [], compliance: compliance('not_met'), interval_minutes: 60, snapshot_retain: 10,
};

const SOURCES = [
  { source_type: 'local', path: '/data/a' },
  { source_type: 'local', path: '/data/it\'s "quoted" <b>x</b>' },
];

describe('page with an injected bridge', () => {
  let browser;
  let server;
  let origin;
  const home = tempDir();

  before(async () => {
    server = startServe({ home });
    ({ origin } = await server.ready);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  async function open(answers) {
    const page = await browser.newPage();
    const httpCalls = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/')) httpCalls.push(r.url());
    });
    page.httpCalls = httpCalls;
    await page.addInitScript(installMock, answers);
    await page.goto(origin + '/');
    return page;
  }

  const calls = (page) => page.evaluate(() => window.__calls);

  test('a valid dashboard renders every panel from the answer', async () => {
    const page = await open({ get_dashboard_data: { value: dashboard() }, get_sources: { value: SOURCES } });
    await page.locator('#dashboard').waitFor();
    assert.equal(await page.locator('#setup-screen').isVisible(), false);
    assert.equal(await page.title(), 'Vellumark');

    assert.equal(await page.textContent('#status-headline'),
      'Your 53 files have been continuously monitored for 1 day. No unauthorized changes detected. You can prove this to any auditor.');
    assert.deepEqual(await page.$$eval('#status-headline strong', (s) => s.map((x) => x.textContent)),
      ['53 files', '1 day', 'You can prove this to any auditor.']);
    assert.match(await page.getAttribute('#status-banner', 'class'), /\bvalid\b/);
    assert.equal(await page.textContent('#stat-frameworks'), '5');
    assert.equal(await page.textContent('#stat-days'), '1');
    assert.equal(await page.textContent('#stat-chain'), '57');
    assert.equal(await page.locator('#comp-strip > *').count(), 6);
    assert.equal(await page.textContent('#card-first'), '2026-12-14T09:00:00');
    assert.equal(await page.textContent('#deployment-name'), 'project');
    assert.equal(await page.textContent('.footer'),
      'Vellumark v2.0.0 · Generated 2026-12-15T12:00:00 · Data never leaves your machine.');

    // Bars: largest first, widths relative to the largest, unknown names muted.
    assert.deepEqual(await page.$$eval('#role-breakdown .bar-name', (n) => n.map((x) => x.textContent)), ['code', 'doc', 'style']);
    await page.waitForFunction(() => document.querySelector('#role-breakdown .bar-fill').style.width === '100%');
    const roleBars = await page.$$eval('#role-breakdown .bar-fill', (n) => n.map((x) => [x.style.width, getComputedStyle(x).backgroundColor]));
    assert.deepEqual(roleBars, [['100%', 'rgb(88, 166, 255)'], ['2%', 'rgb(63, 185, 80)'], ['2%', 'rgb(139, 148, 158)']]);
    assert.deepEqual(await page.$$eval('#event-breakdown .bar-name', (n) => n.map((x) => x.textContent)),
      ['file_created', 'harvest_completed', 'chain_verified']);
    await page.waitForFunction(() => document.querySelectorAll('#event-breakdown .bar-fill')[1].style.width === '3.8%');

    // Recent Activity: 10 rows, event coloured by the type's first word.
    const recent = await rows(page, 'recent-tbody');
    assert.equal(recent.length, 10);
    const eventColours = await page.$$eval('#recent-tbody tr td:nth-child(2)', (c) => c.slice(0, 4).map((x) => getComputedStyle(x).color));
    assert.deepEqual(eventColours, ['rgb(88, 166, 255)', 'rgb(63, 185, 80)', 'rgb(188, 140, 255)', 'rgb(230, 237, 243)']);
    await screenshot(page, 'overview');

    await openTab(page, 'Files');
    assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (53 files)');
    assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 1 of 2');
    const styleBadge = page.locator('#files-tbody .badge', { hasText: 'style' });
    assert.equal(await styleBadge.count(), 0); // on page 2
    await screenshot(page, 'files');
    // A long path is cut with an ellipsis at 400 pixels instead of widening its column.
    const longCell = await page.$eval('#files-tbody tr:first-child td.path', (td) =>
      [td.firstChild.getBoundingClientRect().width, td.firstChild.scrollWidth > td.firstChild.clientWidth, getComputedStyle(td.firstChild).textOverflow]);
    assert.ok(longCell[0] <= 400, 'cell width ' + longCell[0]);
    assert.deepEqual(longCell.slice(1), [true, 'ellipsis']);
    await page.click('#files-pagination button:has-text("Next")');
    assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 2 of 2');
    assert.equal((await rows(page, 'files-tbody')).length, 3);
    assert.equal(await page.getAttribute('#files-tbody tr:nth-child(2) .badge', 'class'), 'badge');

    await openTab(page, 'Scan History');
    assert.deepEqual((await rows(page, 'harvests-tbody'))[1], ['1', '2026-12-14 09:00:00', '53', '53', '0', '0', '1', '40ms']);
    await screenshot(page, 'scan-history');

    await openTab(page, 'Compliance');
    assert.equal(await page.textContent('#comp-count'), '5');
    assert.equal(await page.textContent('#comp-chain'), 'VALID');
    assert.deepEqual(await page.$$eval('#compliance-grid .comp-status', (n) => n.map((x) => x.textContent)),
      ['COVERED', 'COVERED', 'COVERED', 'NO_DATA', 'COVERED', 'COVERED']);
    assert.equal(await page.locator('#compliance-grid .chip').count(), 12);
    await screenshot(page, 'compliance');

    await openTab(page, 'Verification');
    assert.equal(await page.textContent('#chain-status'), 'VALID');
    assert.equal(await page.textContent('#chain-genesis'), '2026-12-14T09:00:00.000000Z');
    // The long target wraps inside the detail box instead of overflowing it.
    const target = await page.$eval('#chain-target', (e) => [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().height]);
    assert.equal(target[0], true);
    assert.ok(target[1] > 20);
    await screenshot(page, 'verification');

    await openTab(page, 'Sources');
    assert.deepEqual(await rows(page, 'sources-tbody'), [['local', '/data/a', 'Switch'], ['local', SOURCES[1].path, 'Switch']]);
    await screenshot(page, 'sources');

    assert.deepEqual(page.httpCalls, [], 'the injected bridge wins over the HTTP one');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('an empty dashboard shows its placeholders', async () => {
    const page = await open({ get_dashboard_data: { value: EMPTY }, get_sources: { value: [] } });
    await page.locator('#dashboard').waitFor();
    assert.equal(await page.textContent('#status-headline'), 'Warning: Chain verification not yet available or a gap was detected.');
    assert.match(await page.getAttribute('#status-banner', 'class'), /\bbroken\b/);
    assert.equal(await page.textContent('#stat-days'), '<1');
    assert.equal(await page.textContent('#role-breakdown'), 'No data yet');
    assert.equal(await page.textContent('#event-breakdown'), 'No data yet');
    assert.equal(await page.textContent('#card-first'), 'No events');
    assert.equal(await page.textContent('#chain-genesis'), 'N/A');
    assert.equal(await page.textContent('#chain-terminal'), 'N/A');
    assert.equal(await page.textContent('#chain-status'), 'BROKEN');
    assert.equal(await page.$eval('#chain-status', (e) => getComputedStyle(e).color), 'rgb(248, 81, 73)');
    await openTab(page, 'Files');
    assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (0 files)');
    assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 1 of 1');
    assert.deepEqual(await page.$$eval('#files-pagination button', (b) => b.map((x) => x.disabled)), [true, true]);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('day counts: <1 days, 1 day, 2 days', async () => {
    for (const [days, stat, phrase] of [[0, '<1', '<1 days'], [1, '1', '1 day'], [2, '2', '2 days']]) {
      const page = await open({ get_dashboard_data: { value: dashboard({ chain_days: days }) }, get_sources: { value: [] } });
      await page.locator('#dashboard').waitFor();
      assert.equal(await page.textContent('#stat-days'), stat);
      assert.equal(await page.textContent('#chain-days'), stat);
      assert.ok((await page.textContent('#status-headline')).includes('monitored for ' + phrase + '.'), phrase);
      await page.close();
    }
  });

  test('markup in names and errors stays text; Switch sends its own row\'s path', async () => {
    const answers = {
      get_dashboard_data: { value: dashboard() },
      get_sources: { value: SOURCES },
      switch_source: { value: true },
    };
    const page = await open(answers);
    await page.locator('#dashboard').waitFor();
    assert.ok((await rows(page, 'recent-tbody')).some((r) => r[2] === MARKUP));
    await openTab(page, 'Files');
    await page.fill('#file-search', '<IMG');
    assert.deepEqual((await rows(page, 'files-tbody')).map((r) => r[0]), [MARKUP]);
    assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (1 files)');
    await page.fill('#file-search', 'nothing matches this');
    assert.equal((await rows(page, 'files-tbody')).length, 0);
    assert.equal(await page.textContent('#files-pagination .page-info'), 'Page 1 of 1');

    await openTab(page, 'Sources');
    await page.click('#sources-tbody tr:nth-child(2) button');
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'switch_source'));
    const switchCall = (await calls(page)).find((c) => c[0] === 'switch_source');
    assert.deepEqual(switchCall[1], { path: SOURCES[1].path });
    assert.equal(await page.textContent('#toast'), 'Switched to ' + SOURCES[1].path.slice(SOURCES[1].path.lastIndexOf('/') + 1));
    // The dashboard reload resets the Files list but keeps the filter text.
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'get_dashboard_data').length === 2);
    await openTab(page, 'Files');
    assert.equal(await page.inputValue('#file-search'), 'nothing matches this');
    assert.equal(await page.textContent('#panel-files .box-title'), 'File Inventory (53 files)');

    await page.evaluate((m) => (window.__answers.switch_source = { error: 'Source not found ' + m }), MARKUP);
    await openTab(page, 'Sources');
    await page.click('#sources-tbody tr:nth-child(1) button');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Source not found'));
    assert.equal(await page.textContent('#toast'), 'Source not found ' + MARKUP);
    assert.equal(await page.$eval('#toast', (t) => getComputedStyle(t).color), 'rgb(248, 81, 73)');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);
    await page.close();
  });

  test('busy buttons, toasts and their timers', async () => {
    const page = await open({
      get_dashboard_data: { value: dashboard() },
      get_sources: { value: [] },
      verify_chain: { hold: true },
      export_report: { value: '/p/.vellumark/compliance-report.json' },
    });
    await page.locator('#dashboard').waitFor();
    await page.click('#btn-share');
    assert.equal(await page.textContent('#btn-share'), 'Verifying...');
    assert.equal(await page.isDisabled('#btn-share'), true);
    await page.click('#btn-share', { force: true });
    assert.equal((await calls(page)).filter((c) => c[0] === 'verify_chain').length, 1);
    await page.evaluate(() => window.__held.verify_chain.resolve({ valid: false, entries: 9, breaks: [] }));
    await page.waitForFunction(() => document.getElementById('btn-share').textContent === 'Verify Chain');
    assert.equal(await page.isDisabled('#btn-share'), false);
    assert.equal(await page.textContent('#toast'), 'Chain: BROKEN (9 entries)');
    assert.match(await page.getAttribute('#toast', 'class'), /\bshow\b/);

    // A hidden toast does not take clicks; a shown one neither.
    const box = await page.locator('#toast').boundingBox();
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id, [box.x + box.width / 2, box.y + box.height / 2]) === 'toast', false);

    await page.click('#btn-export');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Report saved'));
    assert.equal(await page.textContent('#toast'), 'Report saved: /p/.vellumark/compliance-report.json');
    await page.close();
  });

  test('settings: load, refusal of bad values, integer parsing, errors', async () => {
    const page = await open({
      get_dashboard_data: { value: dashboard() },
      get_sources: { value: [] },
      get_settings: { value: { interval_minutes: 45, snapshot_retain: 3 } },
      save_settings: { value: true },
    });
    await page.locator('#dashboard').waitFor();
    await openTab(page, 'Settings');
    await page.waitForFunction(() => document.getElementById('settings-interval').value === '45');
    assert.equal(await page.inputValue('#settings-retain'), '3');
    assert.ok((await page.textContent('#panel-settings')).includes('vellumark watch'));
    await screenshot(page, 'settings');

    for (const [interval, retain] of [['0', '3'], ['', '3'], ['5', '-2']]) {
      await page.fill('#settings-interval', interval);
      await page.fill('#settings-retain', retain);
      await page.click('#btn-save-settings');
      assert.equal(await page.textContent('#settings-msg'), 'Interval and retention must be positive integers.');
      assert.equal(await page.$eval('#settings-msg', (e) => getComputedStyle(e).color), 'rgb(248, 81, 73)');
    }
    assert.equal((await calls(page)).filter((c) => c[0] === 'save_settings').length, 0);

    await page.fill('#settings-interval', '7.9');
    await page.fill('#settings-retain', '12');
    await page.click('#btn-save-settings');
    await page.waitForFunction(() => document.getElementById('settings-msg').textContent === 'Settings saved.');
    assert.deepEqual((await calls(page)).find((c) => c[0] === 'save_settings')[1],
      { settings: { interval_minutes: 7, snapshot_retain: 12 } });

    await page.evaluate(() => (window.__answers.save_settings = { error: 'IO error: disk full' }));
    await page.click('#btn-save-settings');
    await page.waitForFunction(() => document.getElementById('settings-msg').textContent === 'IO error: disk full');
    await page.close();
  });

  test('setup screen: picker failure stays in the console, a chosen folder fills the input', async () => {
    const page = await open({ get_dashboard_data: { error: 'No source configured' }, get_sources: { value: [] } });
    await page.locator('#setup-screen').waitFor();
    assert.equal(await page.isVisible('#dashboard'), false);
    await screenshot(page, 'setup');
    await page.click('#setup-browse');
    await page.waitForFunction(() => window.__dialogOptions !== undefined);
    assert.deepEqual(await page.evaluate(() => window.__dialogOptions),
      { directory: true, multiple: false, title: 'Select folder to watch' });
    await page.waitForTimeout(50);
    assert.equal(await page.isVisible('#setup-msg'), false);
    assert.equal(page.problems.length, 1);

    await page.evaluate(() => (window.__answers.__dialog = '/chosen/folder'));
    await page.click('#setup-browse');
    await page.waitForFunction(() => document.getElementById('setup-folder').value === '/chosen/folder');
    await page.close();
  });
});
