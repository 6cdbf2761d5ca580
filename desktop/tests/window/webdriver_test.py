#!/usr/bin/env python3
"""Drives the real desktop window through WebKitWebDriver (run under Xvfb):

- the embedded page loads from the app's scheme with the content security policy applied;
- the bridge is defined before the page's scripts run; an unknown command rejects with its text;
- navigation away from the app is refused, and web links go to the default browser (a fake one
  registered in the temporary home) while the window stays on the app;
- the dashboard flow through the page on a fixture folder: set up, scan, verify, export, the
  change list, settings, a second source added and the first switched back to;
- a screenshot of the window is saved to the output folder;
- the native folder picker: cancel answers null, a typed folder answers its path;
- a call that takes no lock answers while a long scan runs (commands run off the main thread);
- ending the session closes the view, which ends the program.

    webdriver_test.py BINARY OUTPUT_DIR
"""
import os
import shutil
import sys
import time

from sandbox_env import isolated_env, temp_root
from webdriver import Driver
from x11 import X11, wait_until

CALL = """
const done = arguments[arguments.length - 1];
window.vellumarkBridge.invoke(arguments[0], arguments[1]).then(
    (value) => done({ok: true, value}), (error) => done({ok: false, error, type: typeof error}));
"""


def fake_browser(env, root):
    """Registers a default browser that only notes the address it was asked to open."""
    opened = os.path.join(root, "opened.txt")
    script = os.path.join(root, "fake-browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")
    return opened


def wait_for_file_lines(path, count, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.1)
    raise TimeoutError(f"{path} did not get {count} lines")


def check_page_and_bridge(s):
    assert s.url() == "vellumark://app/index.html", s.url()
    assert s.title() == "Vellumark", s.title()
    # The style sheet was accepted (served with its bare MIME type under nosniff).
    assert s.execute("return getComputedStyle(document.body).backgroundColor") == "rgb(13, 17, 23)"
    # Defined at document start, frozen, and not replaceable by the page.
    assert s.execute("return Object.isFrozen(window.vellumarkBridge) && "
                     "typeof window.vellumarkBridge.invoke === 'function' && "
                     "typeof window.vellumarkBridge.dialog.open === 'function'")
    s.execute("try { window.vellumarkBridge = null; } catch (e) {}")
    assert s.execute("return window.vellumarkBridge !== null")

    r = s.execute_async(CALL, "no_such_command", {})
    assert r == {"ok": False, "error": "unknown command: no_such_command", "type": "string"}, r


def check_content_security_policy(s):
    # A connection to a foreign origin violates connect-src; the maker's site does not.
    r = s.execute_async("""
        const done = arguments[arguments.length - 1];
        const seen = [];
        document.addEventListener('securitypolicyviolation',
                                  (e) => seen.push([e.effectiveDirective, e.blockedURI]));
        Promise.allSettled([fetch('https://example.com/x'), fetch('https://vellumark.app/x')])
            .then(() => setTimeout(() => done(seen), 300));
    """)
    assert r == [["connect-src", "https://example.com/x"]], r


def check_navigation(s, opened):
    s.execute("location.href = 'file:///etc/passwd';")
    time.sleep(0.5)
    assert s.url() == "vellumark://app/index.html", s.url()

    # Real clicks (user gestures), on a plain link and on one that asks for a new window.
    s.execute("""
        for (const [id, href, target, top] of [['t-link', 'https://vellumark.app/docs', '', 0],
                                               ['t-blank', 'http://example.com/page', '_blank', 40]]) {
            const a = document.createElement('a');
            a.id = id;
            a.href = href;
            a.textContent = id;
            a.style = `position: fixed; top: ${top}px; left: 0; z-index: 99; background: white;`;
            if (target) a.target = target;
            document.body.appendChild(a);
        }
    """)
    s.click("#t-link")
    wait_for_file_lines(opened, 1)
    s.click("#t-blank")
    lines = wait_for_file_lines(opened, 2)
    s.execute("document.getElementById('t-link').remove(); document.getElementById('t-blank').remove();")
    assert sorted(lines) == ["http://example.com/page", "https://vellumark.app/docs"], lines
    assert s.url() == "vellumark://app/index.html", s.url()


FIXTURE = {
    "src/main.py": "print('hello')\n",
    "src/util.py": "def add(a, b):\n    return a + b\n",
    "tests/test_util.py": "from src.util import add\n\nassert add(1, 2) == 3\n",
    "config.json": '{"debug": false}\n',
    "README.md": "# Fixture\n\nA small project.\n",
}


def write_tree(base, files):
    for rel, text in files.items():
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def visible(s, element_id):
    return s.execute("const e = document.getElementById(arguments[0]);"
                     "return !!e && getComputedStyle(e).display !== 'none';", element_id)


def text_of(s, element_id):
    return s.execute("return document.getElementById(arguments[0]).textContent;", element_id)


def wait_for_toast(s, prefix):
    # By text alone: an earlier toast's hide timer may hide a newer toast at once, so a poll can
    # miss the moment it is shown. The toasts awaited here all start differently.
    return s.wait_for("const t = document.getElementById('toast');"
                      "return t.textContent.startsWith(arguments[0]) ? t.textContent : null;",
                      prefix)


def check_dashboard_flow(s, project):
    # A fresh start has no active source: the page opens on its setup screen.
    s.wait_for("return document.getElementById('setup-screen') && "
               "getComputedStyle(document.getElementById('setup-screen')).display !== 'none';")
    assert not visible(s, "dashboard")
    s.send_keys("#setup-folder", project)
    s.click("#setup-go")
    # Either the dashboard appears or the setup screen says why not.
    outcome = s.wait_for("""
        if (getComputedStyle(document.getElementById('dashboard')).display !== 'none')
            return 'dashboard';
        const msg = document.getElementById('setup-msg');
        return !msg.hidden && msg.textContent && !msg.textContent.startsWith('Initialized: ')
               ? 'setup message: ' + msg.textContent : null;
    """, timeout=60)
    assert outcome == "dashboard", outcome
    assert not visible(s, "setup-screen")
    assert text_of(s, "stat-files") == str(len(FIXTURE)), text_of(s, "stat-files")
    assert text_of(s, "chain-target") == project, text_of(s, "chain-target")

    # One new file, then "Scan Now": the toast reports it and the dashboard reloads with it.
    write_tree(project, {"docs/guide.md": "# Guide\n"})
    s.click("#btn-harvest")
    toast = wait_for_toast(s, "Scanned ")
    assert toast.startswith(f"Scanned {len(FIXTURE) + 1} files (1 new) in "), toast
    s.wait_for("return document.getElementById('stat-files').textContent === arguments[0];",
               str(len(FIXTURE) + 1))

    s.click("#btn-share")
    toast = wait_for_toast(s, "Chain: ")
    assert toast.startswith("Chain: VALID ("), toast
    assert "VALID" in text_of(s, "chain-status"), text_of(s, "chain-status")


def check_other_panels(s, project, second):
    # The remaining commands, each through the control that calls it.
    s.click("#btn-export")
    report = os.path.join(project, ".vellumark", "compliance-report.json")
    assert wait_for_toast(s, "Report saved: ") == "Report saved: " + report
    assert os.path.getsize(report) > 0

    s.click(".tab[data-panel='panel-changes']")
    s.wait_for("return document.querySelectorAll('#changes-tbody tr').length === 8;")

    s.click(".tab[data-panel='panel-settings']")
    s.wait_for("return document.getElementById('settings-interval').value === '60';")
    s.execute("document.getElementById('settings-interval').value = '';")
    s.send_keys("#settings-interval", "15")
    s.click("#btn-save-settings")
    s.wait_for("return document.getElementById('settings-msg').textContent === 'Settings saved.';")
    with open(os.path.join(project, ".vellumark", "config.json")) as f:
        assert '"interval_minutes": 15' in f.read()

    # A second source through "Add & Scan", then back to the first through its "Switch".
    s.click(".tab[data-panel='panel-sources']")
    s.send_keys("#src-folder", second)
    s.click("#btn-add-source")
    assert wait_for_toast(s, "Added and scanned: ") == "Added and scanned: second"
    s.wait_for("return document.getElementById('chain-target').textContent === arguments[0];",
               second)
    s.wait_for("return document.querySelectorAll('#sources-tbody tr').length === 2;")
    s.execute("""
        for (const row of document.querySelectorAll('#sources-tbody tr'))
            if (row.textContent.includes(arguments[0] + 'Switch')) row.querySelector('button').id = 't-switch';
    """, project)
    s.click("#t-switch")
    s.wait_for("return document.getElementById('chain-target').textContent === arguments[0];",
               project)


def check_window_answers_during_a_scan(s, big):
    # A scan runs on a worker: while it is under way the window still answers (this script
    # runs through the window's main thread) and a call that takes no lock completes first.
    s.execute("""
        window.__scan = 'running';
        window.vellumarkBridge.invoke('setup_source', {path: arguments[0]})
            .then(() => { window.__scan = 'done'; }, (e) => { window.__scan = 'failed: ' + e; });
    """, big)
    r = s.execute_async("""
        const done = arguments[arguments.length - 1];
        const before = window.__scan;
        window.vellumarkBridge.invoke('get_sources', {})
            .then((sources) => done({before, after: window.__scan, count: sources.length}),
                  (e) => done({error: e}));
    """)
    assert r["before"] == "running" and r["after"] == "running", r
    s.wait_for("return window.__scan !== 'running' ? window.__scan : null;", timeout=120)
    assert s.execute("return window.__scan;") == "done", s.execute("return window.__scan;")


def check_folder_picker(s, folder):
    # The native picker, driven by keys: cancel answers null; a typed location answers its path.
    x = X11()
    open_picker = """
        window.__pick = 'pending';
        window.vellumarkBridge.dialog.open({directory: true, title: 'Select folder to watch'})
            .then((path) => { window.__pick = {path}; }, (e) => { window.__pick = {error: e}; });
    """
    pick = "return window.__pick !== 'pending' ? window.__pick : null;"

    s.execute(open_picker)
    assert wait_until(lambda: x.focus("Select folder to watch")), x.titles()
    time.sleep(0.5)
    x.key("Escape")
    assert s.wait_for(pick) == {"path": None}, s.execute("return window.__pick")

    s.execute(open_picker)
    assert wait_until(lambda: x.focus("Select folder to watch")), x.titles()
    time.sleep(0.5)
    x.type_text("/")  # opens the location field, holding the "/"
    time.sleep(0.7)
    x.type_text(folder[1:] + "/")
    time.sleep(0.5)
    x.key("Return")
    assert s.wait_for(pick) == {"path": folder}, s.execute("return window.__pick")


def main():
    binary, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    root = temp_root("vellumark-window-")
    env = isolated_env(root)
    opened = fake_browser(env, root)
    project = os.path.join(root, "project")
    write_tree(project, FIXTURE)
    second = os.path.join(root, "second")
    write_tree(second, {"notes.txt": "second source\n"})
    big = os.path.join(root, "big")
    write_tree(big, {f"d{i // 500}/f{i}.txt": f"line {i}\n" * 20 for i in range(6000)})
    os.environ.clear()
    os.environ.update(env)  # WebKitWebDriver hands its environment to the program
    try:
        with Driver(binary, os.path.join(out_dir, "webdriver.log")) as driver:
            s = driver.new_session()
            rect = s.window_rect()
            assert (rect["width"], rect["height"]) == (1400, 900), rect
            check_page_and_bridge(s)
            check_content_security_policy(s)
            check_navigation(s, opened)
            check_dashboard_flow(s, project)
            shot = os.path.join(out_dir, "desktop-window.png")
            s.screenshot(shot)  # the dashboard with the verification toast
            print("screenshot:", shot)
            check_folder_picker(s, project)
            check_other_panels(s, project, second)
            check_window_answers_during_a_scan(s, big)
            assert len(driver.browser_pids()) == 1, driver.browser_pids()
            s.delete()
            # Closing the session closes the view, and with it the program.
            deadline = time.monotonic() + 20
            while driver.browser_pids():
                assert time.monotonic() < deadline, "the program did not end with its view"
                time.sleep(0.1)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
