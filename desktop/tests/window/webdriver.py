"""A minimal W3C WebDriver client over the standard library, and a context manager that runs
WebKitWebDriver with the desktop program as its browser."""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, base, session_id):
        self.base = base
        self.id = session_id

    def _call(self, method, path, body=None, timeout=60):
        return request(method, f"{self.base}/session/{self.id}{path}", body, timeout)

    def url(self):
        return self._call("GET", "/url")

    def navigate(self, url):
        return self._call("POST", "/url", {"url": url})

    def title(self):
        return self._call("GET", "/title")

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        # The last argument of an async script is the callback that ends it.
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)},
                          timeout=timeout)

    def wait_for(self, script, *args, timeout=30, interval=0.2):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for: {script}")
            time.sleep(interval)

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        return self._call("POST", f"/element/{self.find(css)}/click", {})

    def send_keys(self, css, text):
        return self._call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def screenshot(self, path):
        data = self._call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def delete(self):
        request("DELETE", f"{self.base}/session/{self.id}", None, 60)


def request(method, url, body, timeout):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        payload = json.loads(e.read() or b"null")
        raise WebDriverError(f"{method} {url}: {payload}") from None
    return payload["value"] if isinstance(payload, dict) and "value" in payload else payload


class Driver:
    """Runs WebKitWebDriver and opens one session on `binary --automation`."""

    def __init__(self, binary, log_path):
        self.binary = binary
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                request("GET", f"{self.base}/status", None, 5)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def new_session(self):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]}}}}
        value = request("POST", f"{self.base}/session", caps, 90)
        return Session(self.base, value["sessionId"])

    def browser_pids(self):
        """The live (not yet exited) processes of the program started by the driver."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                state, ppid = fields[0], int(fields[1])
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if ppid == self.proc.pid and state != "Z" and os.path.samefile(exe, self.binary):
                pids.append(int(entry))
        return pids

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
