// Vellumark dashboard: the setup screen and the eight panels over the active source.
//
// The page reaches the program only through the global bridge `window.vellumarkBridge`:
//   invoke(name, args)  -> Promise of the command's JSON answer; rejects with the error text
//   dialog.open(options) -> Promise of the chosen folder path, or null
// The desktop window injects it before this script runs. In a browser (`vellumark serve`) it is
// missing and is defined here over HTTP, with the session token taken from the address fragment.
//
// Every value from an answer, an error or the user is inserted as text (textContent), never as
// markup; the only markup is the page's own.
'use strict';

(function () {
  // ---- bridge ---------------------------------------------------------------------------------

  function httpBridge() {
    const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash);
    const token = match ? match[1] : '';
    return {
      invoke(name, args) {
        const body = JSON.stringify({ cmd: name, args: args === undefined ? {} : args });
        return fetch('/api/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Vellumark-Token': token },
          body,
          cache: 'no-store',
          credentials: 'omit',
        }).then(
          async (res) => {
            if (res.status !== 200) {
              const text = (await res.text()).trim();
              throw text || 'HTTP ' + res.status;
            }
            const reply = await res.json();
            if (reply.ok) return reply.value;
            throw String(reply.error);
          },
          () => {
            throw 'The Vellumark server cannot be reached';
          },
        );
      },
      dialog: {
        open() {
          return Promise.reject('The folder picker is not available in a browser; type the path');
        },
      },
    };
  }

  if (!window.vellumarkBridge) window.vellumarkBridge = httpBridge();
  const bridge = window.vellumarkBridge;

  function call(name, args) {
    return bridge.invoke(name, args === undefined ? {} : args);
  }

  // ---- small helpers --------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Table cells hold their text in a block that is cut with an ellipsis (a table cell itself
  // ignores max-width); the full text stays readable as the tooltip.
  function cell(text, className) {
    const td = el('td', className);
    const inner = el('div', 'cell', text);
    if (text !== undefined && text !== null) inner.title = String(text);
    td.append(inner);
    return td;
  }

  function errorText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  // First n characters (code points, not UTF-16 units).
  function firstChars(text, n) {
    return Array.from(text || '').slice(0, n).join('');
  }

  function lastPart(path) {
    return path.slice(path.lastIndexOf('/') + 1);
  }

  function daysText(days) {
    return !days ? '<1' : String(days);
  }

  const ROLE_COLOURS = {
    code: 'var(--accent)',
    config: 'var(--yellow)',
    doc: 'var(--green)',
    test: 'var(--orange)',
    data: 'var(--red)',
    other: 'var(--text-muted)',
  };
  const EVENT_COLOURS = {
    file_created: 'var(--green)',
    file_modified: 'var(--yellow)',
    file_deleted: 'var(--red)',
    harvest_completed: 'var(--accent)',
    chain_verified: '#bc8cff',
  };
  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  // The event cell's colour class, by the part of the type before its first underscore.
  function eventClass(type) {
    const head = String(type).split('_')[0];
    return { file: 'ev-file', harvest: 'ev-harvest', chain: 'ev-chain' }[head] || '';
  }

  // ---- toast, message lines, busy buttons ------------------------------------------------------

  const toast = $('toast');

  // Each toast schedules its own hide; a newer toast does not cancel an older one's timer.
  function showToast(text, isError, duration) {
    toast.textContent = text;
    toast.classList.toggle('toast-error', !!isError);
    toast.classList.add('show');
    setTimeout(() => toast.classList.remove('show'), duration || 3000);
  }

  function errorToast(reason) {
    showToast(errorText(reason), true, 3000);
  }

  function showMsg(node, text, ok) {
    node.hidden = false;
    node.className = 'msg ' + (ok ? 'msg-ok' : 'msg-error');
    node.textContent = text;
  }

  async function busy(button, busyText, restoreText, work) {
    button.textContent = busyText;
    button.disabled = true;
    try {
      return await work();
    } finally {
      button.textContent = restoreText;
      button.disabled = false;
    }
  }

  // ---- screens --------------------------------------------------------------------------------

  function showSetup() {
    $('dashboard').hidden = true;
    $('setup-screen').hidden = false;
  }

  function showDashboard() {
    $('setup-screen').hidden = true;
    $('dashboard').hidden = false;
  }

  function loadDashboard() {
    return call('get_dashboard_data').then(
      (data) => {
        showDashboard();
        render(data || {});
      },
      () => showSetup(),
    );
  }

  // ---- paged, filtered lists ------------------------------------------------------------------

  const PAGE_SIZE = 50;

  function pagedList(opts) {
    const list = { full: [], shown: [], page: 0 };

    function render() {
      const pages = Math.max(1, Math.ceil(list.shown.length / PAGE_SIZE));
      const tbody = $(opts.tbody);
      tbody.replaceChildren();
      const start = list.page * PAGE_SIZE;
      for (const entry of list.shown.slice(start, start + PAGE_SIZE)) tbody.append(opts.row(entry));
      $(opts.label).textContent = list.shown.length + opts.suffix;

      const bar = $(opts.pagination);
      const info = el('span', 'page-info', 'Page ' + (list.page + 1) + ' of ' + pages);
      const prev = el('button', 'page-btn', 'Prev');
      const next = el('button', 'page-btn', 'Next');
      prev.type = next.type = 'button';
      prev.disabled = list.page === 0;
      next.disabled = list.page >= pages - 1;
      prev.addEventListener('click', () => {
        list.page -= 1;
        render();
      });
      next.addEventListener('click', () => {
        list.page += 1;
        render();
      });
      const buttons = el('div', 'page-buttons');
      buttons.append(prev, next);
      bar.replaceChildren(info, buttons);
    }

    return {
      set(entries) {
        list.full = entries;
        list.shown = entries;
        list.page = 0;
        render();
      },
      filter(text) {
        const needle = text.toLowerCase();
        list.shown = needle
          ? list.full.filter((e) => opts.fields.some((f) => String(e[f] ?? '').toLowerCase().includes(needle)))
          : list.full;
        list.page = 0;
        render();
      },
    };
  }

  const filesList = pagedList({
    tbody: 'files-tbody',
    label: 'file-count-label',
    suffix: ' files',
    pagination: 'files-pagination',
    fields: ['path'],
    row(f) {
      const tr = el('tr');
      const roleCell = el('td');
      const badge = el('span', 'badge', f.role);
      if (own(ROLE_COLOURS, f.role)) badge.classList.add('role-' + f.role);
      roleCell.append(badge);
      tr.append(cell(f.path, 'path'), roleCell, cell(f.size), cell(f.modified), cell(f.hash, 'hash'));
      return tr;
    },
  });

  const changesList = pagedList({
    tbody: 'changes-tbody',
    label: 'change-count-label',
    suffix: '',
    pagination: 'changes-pagination',
    fields: ['file', 'type', 'actor'],
    row(c) {
      const tr = el('tr');
      tr.append(
        cell(c.seq),
        cell(c.time),
        cell(c.type, eventClass(c.type)),
        cell(c.file, 'path'),
        cell(c.hash, 'hash'),
        cell(c.actor),
      );
      return tr;
    },
  });

  // ---- rendering the dashboard answer ---------------------------------------------------------

  function breakdown(container, counts, colours) {
    container.replaceChildren();
    const entries = Object.entries(counts || {});
    if (entries.length === 0) {
      container.append(el('div', 'no-data', 'No data yet'));
      return;
    }
    const max = Math.max(1, ...entries.map(([, n]) => Number(n) || 0));
    // Array sort is stable: equal counts keep the order the object lists them in.
    entries.sort((a, b) => b[1] - a[1]);
    for (const [name, count] of entries) {
      const row = el('div', 'bar-row');
      const track = el('div', 'bar-track');
      const fill = el('div', 'bar-fill');
      fill.style.background = own(colours, name) ? colours[name] : 'var(--text-muted)';
      const width = Math.round((count / max) * 1000) / 10 + '%';
      fill.style.width = '0';
      track.append(fill);
      const label = el('span', 'bar-name', name);
      label.title = name;
      row.append(label, track, el('span', 'bar-count', count));
      container.append(row);
      // Grow from zero on the next frame so the width change is animated.
      requestAnimationFrame(() => requestAnimationFrame(() => (fill.style.width = width)));
    }
  }

  function headline(d, days, unit) {
    const node = $('status-headline');
    node.replaceChildren();
    if (d.chain_valid) {
      node.append(
        'Your ',
        el('strong', '', (d.file_count ?? 0) + ' files'),
        ' have been continuously monitored for ',
        el('strong', '', days + ' ' + unit),
        '. No unauthorized changes detected. ',
        el('strong', 'text-green', 'You can prove this to any auditor.'),
      );
    } else {
      node.append(
        el('strong', 'text-red', 'Warning:'),
        ' Chain verification not yet available or a gap was detected.',
      );
    }
  }

  function setValidity(node, valid) {
    node.textContent = valid ? 'VALID' : 'BROKEN';
    node.classList.toggle('valid', !!valid);
    node.classList.toggle('broken', !valid);
  }

  function render(d) {
    const compliance = d.compliance || [];
    const covered = compliance.filter((c) => c.status === 'covered').length;
    const days = daysText(d.chain_days);
    const unit = d.chain_days === 1 ? 'day' : 'days';

    $('deployment-name').textContent = d.deployment_name ?? '';
    $('footer-version').textContent = d.version ?? '';
    $('footer-time').textContent = d.generated ?? '';

    const banner = $('status-banner');
    banner.classList.toggle('valid', !!d.chain_valid);
    banner.classList.toggle('broken', !d.chain_valid);
    headline(d, days, unit);
    $('stat-frameworks').textContent = covered;
    $('stat-files').textContent = d.file_count ?? 0;
    $('stat-days').textContent = days;
    $('stat-chain').textContent = d.total_links ?? 0;

    const strip = $('comp-strip');
    strip.replaceChildren();
    for (const c of compliance) {
      const chip = el('div', 'comp-strip-card');
      chip.append(el('span', 'dot status-' + c.status), el('span', '', c.framework));
      strip.append(chip);
    }

    $('card-events').textContent = d.event_count ?? 0;
    $('card-size').textContent = d.total_size ?? '';
    $('card-first').textContent = d.first_event ? d.first_event : 'No events';
    $('card-generated').textContent = d.generated ?? '';

    setValidity($('chain-status'), d.chain_valid);
    $('chain-links').textContent = d.total_links ?? 0;
    $('chain-days').textContent = days;
    $('chain-genesis').textContent = d.genesis_hash ? d.genesis_hash : 'N/A';
    $('chain-terminal').textContent = d.terminal_hash ? d.terminal_hash : 'N/A';
    $('chain-target').textContent = d.target ?? '';

    breakdown($('role-breakdown'), d.role_counts, ROLE_COLOURS);
    breakdown($('event-breakdown'), d.event_types, EVENT_COLOURS);

    const recent = $('recent-tbody');
    recent.replaceChildren();
    for (const r of (d.recent || []).slice(0, 10)) {
      const tr = el('tr');
      tr.append(cell(r.time), cell(r.type, eventClass(r.type)), cell(r.file, 'path'), cell(r.hash, 'hash'));
      recent.append(tr);
    }

    // A dashboard load shows every file from the first page; the filter box keeps its text.
    filesList.set(d.files || []);

    const harvests = $('harvests-tbody');
    harvests.replaceChildren();
    for (const h of d.harvests || []) {
      const tr = el('tr');
      tr.append(
        cell(h.id),
        cell(firstChars(h.started_at, 19)),
        cell(h.files_total),
        cell(h.files_new),
        cell(h.files_updated),
        cell(h.files_deleted),
        cell(h.files_skipped),
        cell(h.duration_ms + 'ms'),
      );
      harvests.append(tr);
    }

    $('comp-count').textContent = covered;
    setValidity($('comp-chain'), d.chain_valid);
    const grid = $('compliance-grid');
    grid.replaceChildren();
    for (const c of compliance) {
      const card = el('div', 'comp-card status-' + c.status);
      const head = el('div', 'comp-card-head');
      head.append(el('div', 'comp-name', c.framework), el('div', 'comp-status', String(c.status).toUpperCase()));
      const chips = el('div', 'chips');
      for (const s of c.sections || []) chips.append(el('span', 'chip', s));
      card.append(head, el('div', 'comp-desc', c.description), chips);
      grid.append(card);
    }
  }

  // ---- tabs -----------------------------------------------------------------------------------

  let changesCache = null;

  function loadChanges() {
    if (changesCache) return;
    call('get_changes').then(
      (changes) => {
        if (changesCache) return; // a second opening's call answered after the first
        changesCache = changes || [];
        $('change-search').addEventListener('input', (e) => changesList.filter(e.target.value));
        changesList.set(changesCache);
      },
      (reason) => {
        const td = el('td', 'error-cell', errorText(reason));
        td.colSpan = 6;
        const tr = el('tr');
        tr.append(td);
        $('changes-tbody').replaceChildren(tr);
      },
    );
  }

  function loadSettings() {
    call('get_settings').then(
      (s) => {
        $('settings-interval').value = s.interval_minutes;
        $('settings-retain').value = s.snapshot_retain;
      },
      (reason) => showMsg($('settings-msg'), errorText(reason), false),
    );
  }

  function openTab(tab) {
    for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t === tab);
    for (const p of document.querySelectorAll('.panel')) p.classList.toggle('active', p.id === tab.dataset.panel);
    if (tab.dataset.panel === 'panel-changes') loadChanges();
    if (tab.dataset.panel === 'panel-settings') loadSettings();
  }

  // ---- sources --------------------------------------------------------------------------------

  function switchTo(path) {
    call('switch_source', { path }).then(() => {
      showToast('Switched to ' + lastPart(path), false, 3000);
      loadDashboard();
    }, errorToast);
  }

  function loadSources() {
    return call('get_sources').then(
      (sources) => {
        const tbody = $('sources-tbody');
        tbody.replaceChildren();
        for (const s of sources || []) {
          const button = el('button', 'btn btn-secondary btn-small', 'Switch');
          button.type = 'button';
          const path = s.path;
          button.addEventListener('click', () => switchTo(path));
          const action = el('td');
          action.append(button);
          const tr = el('tr');
          tr.append(cell(s.source_type), cell(s.path, 'path'), action);
          tbody.append(tr);
        }
      },
      (reason) => console.error('get_sources failed:', reason),
    );
  }

  function browseInto(input) {
    Promise.resolve()
      .then(() => bridge.dialog.open({ directory: true, multiple: false, title: 'Select folder to watch' }))
      .then(
        (chosen) => {
          const path = Array.isArray(chosen) ? chosen[0] : chosen;
          if (typeof path === 'string' && path) input.value = path;
        },
        (reason) => console.error('Folder picker failed:', reason),
      );
  }

  // ---- actions --------------------------------------------------------------------------------

  function setupGo() {
    const button = $('setup-go');
    const msg = $('setup-msg');
    const path = $('setup-folder').value.trim();
    if (!path) {
      showMsg(msg, 'Please select a folder', false);
      return;
    }
    busy(button, 'Scanning...', 'Initialize & Scan', () => call('setup_source', { path })).then(
      (r) => {
        if (r && r.ok) {
          showMsg(msg, 'Initialized: ' + r.files_total + ' files (' + r.files_new + ' new) in ' + r.duration_ms + 'ms', true);
          setTimeout(loadDashboard, 500);
        }
      },
      (reason) => showMsg(msg, errorText(reason), false),
    );
  }

  function scanNow() {
    const button = $('btn-harvest');
    busy(button, 'Scanning...', button.textContent, () => call('run_harvest')).then((r) => {
      showToast('Scanned ' + r.files_total + ' files (' + r.files_new + ' new) in ' + r.duration_ms + 'ms', false, 3000);
      setTimeout(loadDashboard, 500);
    }, errorToast);
  }

  function verifyChain() {
    const button = $('btn-share');
    busy(button, 'Verifying...', button.textContent, () => call('verify_chain')).then((r) => {
      showToast('Chain: ' + (r.valid ? 'VALID' : 'BROKEN') + ' (' + r.entries + ' entries)', false, 5000);
    }, errorToast);
  }

  function exportReport() {
    const button = $('btn-export');
    busy(button, 'Exporting...', button.textContent, () => call('export_report')).then((path) => {
      showToast('Report saved: ' + path, false, 5000);
    }, errorToast);
  }

  function addSource() {
    const path = $('src-folder').value.trim();
    if (!path) return;
    call('setup_source', { path }).then(() => {
      showToast('Added and scanned: ' + lastPart(path), false, 3000);
      loadSources().then(loadDashboard);
    }, errorToast);
  }

  function saveSettings() {
    const msg = $('settings-msg');
    const interval = parseInt($('settings-interval').value, 10);
    const retain = parseInt($('settings-retain').value, 10);
    if (Number.isNaN(interval) || Number.isNaN(retain) || interval < 1 || retain < 1) {
      showMsg(msg, 'Interval and retention must be positive integers.', false);
      return;
    }
    const button = $('btn-save-settings');
    const settings = { interval_minutes: interval, snapshot_retain: retain };
    busy(button, 'Saving...', button.textContent, () => call('save_settings', { settings })).then(
      () => showMsg(msg, 'Settings saved.', true),
      (reason) => showMsg(msg, errorText(reason), false),
    );
  }

  // ---- start ----------------------------------------------------------------------------------

  $('btn-harvest').addEventListener('click', scanNow);
  $('btn-share').addEventListener('click', verifyChain);
  $('btn-export').addEventListener('click', exportReport);
  $('src-browse').addEventListener('click', () => browseInto($('src-folder')));
  $('btn-add-source').addEventListener('click', addSource);
  $('btn-save-settings').addEventListener('click', saveSettings);
  $('setup-browse').addEventListener('click', () => browseInto($('setup-folder')));
  $('setup-go').addEventListener('click', setupGo);
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => openTab(tab));
  $('file-search').addEventListener('input', (e) => filesList.filter(e.target.value));

  loadDashboard();
  loadSources();
})();
