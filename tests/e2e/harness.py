"""Helpers for the end-to-end tests: the real agent under Xvfb, a test page on
http://localhost:3030, the bridge over real HTTP, the tray over D-Bus and X11 window work."""

import ctypes
import json
import os
import queue
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEV_PORT = 3030
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_case(namespace, argv=None):
    """Runs the case that the command line names (SCRIPT CASE AGENT_BINARY), one of the case_
    functions in namespace, then every cleanup it registered, last first; gives the exit status."""
    argv = sys.argv if argv is None else argv
    cases = {name[len("case_"):]: fn for name, fn in namespace.items() if name.startswith("case_")}
    if len(argv) != 3 or argv[1] not in cases:
        print("usage: %s {%s} AGENT" % (os.path.basename(argv[0]), ",".join(sorted(cases))), file=sys.stderr)
        return 2
    cleanup = []
    try:
        cases[argv[1]](os.path.abspath(argv[2]), cleanup)
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        for fn in reversed(cleanup):
            try:
                fn()
            except Exception:  # noqa: BLE001 - cleanup must go on
                pass
    print("passed")
    return 0


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls predicate until it gives a truthy value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def listen_on_dev_port():
    """A plain listening socket on the fixed development port, once another test run lets go of it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

    def bind():
        try:
            listener.bind(("127.0.0.1", DEV_PORT))
            return True
        except OSError:
            return False
    wait_for(bind, 90, "port %d to be free" % DEV_PORT, interval=0.2)
    listener.listen(8)
    return listener


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def day_of(ms):
    return time.strftime("%Y-%m-%d", time.localtime(ms / 1000))


def now_ms():
    return int(time.time() * 1000)


def recent_start(minutes):
    """A start the given minutes (at most 60) before now, moved an hour earlier when the run from
    it to now would cross local midnight, so a test's spans lie in one day."""
    start = now_ms() - minutes * 60000
    if day_of(start) != day_of(start + minutes * 60000):
        start -= 60 * 60000
    return start


# ---- The test page ---------------------------------------------------------------

APP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Test app</title></head>
<body>
<p id="state">test app</p>
<iframe id="frame" src="FRAME_URL"></iframe>
<script>
const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
async function run(call) {
  let args = call.args;
  if (call.bytes) args = new Uint8Array(call.bytes);
  try {
    const value = await window.__CORVANE__.invoke(call.cmd, args);
    return call.stringify ? { ok: true, value, text: JSON.stringify(value) } : { ok: true, value };
  } catch (e) {
    return { ok: false, error: e };
  }
}
async function loop() {
  await post("/hello", { origin: location.origin, hasInterface: typeof window.__CORVANE__ });
  for (;;) {
    let batch = null;
    try { batch = await (await fetch("/next", { cache: "no-store" })).json(); } catch (e) {}
    if (batch && batch.calls) {
      const results = [];
      for (const call of batch.calls) results.push(await run(call));
      await post("/report", { id: batch.id, results });
    } else {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
loop();
</script>
</body></html>
"""

# A frame of another origin inside the allowed page: it must find no way to call.
FRAME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const seen = {
    origin: location.origin,
    hasInterface: typeof window.__CORVANE__,
    hasHandler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane),
    parentInterface: "unreadable",
  };
  try { seen.parentInterface = typeof window.parent.__CORVANE__; } catch (e) {}
  // Pose as the top page: the call must be ignored.
  window.parent.postMessage({ __corvane: "call", id: 424242, cmd: "set_paused", args: { paused: true } }, "*");
  if (seen.hasHandler) {
    try {
      seen.handlerReply = await window.webkit.messageHandlers.corvane.postMessage(
        { cmd: "set_paused", json: "{\\"paused\\":true}" });
    } catch (e) { seen.handlerError = String(e); }
  }
  await fetch("/frame-report", { method: "POST", body: JSON.stringify(seen) });
})();
</script>
</body></html>
"""


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the agent going away mid-request is expected


class PageServer:
    """Serves the test page and carries batches of calls to it and their results back."""

    def __init__(self, port=DEV_PORT, frame_url=None):
        self.port = port
        self.frame_url = frame_url or "about:blank"
        self.hellos = queue.Queue()
        self.frame_reports = queue.Queue()
        self.batches = queue.Queue()
        self.reports = {}
        self.reports_cv = threading.Condition()
        self.requests = 0
        self._next_id = 1
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body, content_type="text/html"):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                server.requests += 1
                path = self.path.split("?")[0]
                if path in ("/", "/app.html"):
                    self._send(200, APP_PAGE.replace("FRAME_URL", server.frame_url))
                elif path == "/frame.html":
                    self._send(200, FRAME_PAGE)
                elif path == "/next":
                    try:
                        batch = server.batches.get(timeout=1.0)
                    except queue.Empty:
                        batch = {}
                    self._send(200, json.dumps(batch), "application/json")
                else:
                    self._send(404, "not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"null")
                if self.path == "/hello":
                    server.hellos.put(body)
                elif self.path == "/frame-report":
                    server.frame_reports.put(body)
                elif self.path == "/report":
                    with server.reports_cv:
                        server.reports[body["id"]] = body["results"]
                        server.reports_cv.notify_all()
                self._send(200, "{}", "application/json")

        # Port 3030 is fixed: wait while another test run holds it.
        deadline = time.monotonic() + 90
        while True:
            try:
                self.httpd = _QuietServer(("127.0.0.1", port), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("port %d stays taken" % port)
                time.sleep(0.2)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://localhost:%d/app.html" % self.port

    def hello(self, timeout=30):
        try:
            return self.hellos.get(timeout=timeout)
        except queue.Empty:
            raise Failure("the test page did not load")

    def call(self, calls, timeout=30):
        """Runs calls ({cmd, args} or {cmd, bytes}) in the page, in order; gives their results."""
        batch_id = self._next_id
        self._next_id += 1
        self.batches.put({"id": batch_id, "calls": calls})
        deadline = time.monotonic() + timeout
        with self.reports_cv:
            while batch_id not in self.reports:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("the page did not report the calls %r" % calls)
                self.reports_cv.wait(left)
            return self.reports.pop(batch_id)

    def call_one(self, cmd, args=None, **extra):
        call = {"cmd": cmd}
        if args is not None:
            call["args"] = args
        call.update(extra)
        return self.call([call])[0]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class FailingSite(_QuietServer):
    """The window's web application on the development port that can stop answering without
    giving up the port: while it is down, each connection is reset as soon as it is taken.
    Serves pages by path, keeps the time and path of every request it answers and every
    posted report. A request for a path in held gets its answer only once released is set. A
    page is its HTML text, or a pair of content type and body. The window's navigations are told
    from the shell page's probes (Sec-Fetch-Mode); while navigations_go is clear, every navigation
    waits for it."""

    def __init__(self, pages, port=DEV_PORT, held=()):
        self.pages = pages
        self.held = set(held)
        self.released = threading.Event()
        self.navigations_go = threading.Event()
        self.navigations_go.set()
        self.up = True
        self.answered = []  # (monotonic time, path)
        self.navigations = []  # (monotonic time, path) of every navigation taken
        self.probes = []  # (monotonic time, path) of every other GET taken
        self.reports = queue.Queue()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body, content_type="text/html"):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?")[0]
                navigation = self.headers.get("Sec-Fetch-Mode") == "navigate"
                (site.navigations if navigation else site.probes).append((time.monotonic(), path))
                if navigation:
                    site.navigations_go.wait(120)
                if path in site.held:
                    site.released.wait(120)
                site.answered.append((time.monotonic(), self.path))
                page = site.pages.get(path)
                if page is None:
                    self._send(404, "not found", "text/plain")
                elif isinstance(page, tuple):
                    self._send(200, page[1], page[0])
                else:
                    self._send(200, page)

            def do_POST(self):
                site.answered.append((time.monotonic(), self.path))
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    site.reports.put(json.loads(body or b"null"))
                self._send(200, "{}", "application/json")

        deadline = time.monotonic() + 90  # another test run may hold the port for a while
        while True:
            try:
                super().__init__(("127.0.0.1", port), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("port %d stays taken" % port)
                time.sleep(0.2)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def verify_request(self, request, client_address):
        if self.up:
            return True
        request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False  # closed at once with the zero linger: a reset

    def next_report(self, timeout, what):
        try:
            return self.reports.get(timeout=timeout)
        except queue.Empty:
            raise Failure("no report: " + what)

    def close(self):
        self.released.set()
        self.navigations_go.set()
        self.shutdown()
        self.server_close()


# ---- The agent -----------------------------------------------------------------


class Agent:
    """The real agent binary with a home, data, cache and config folder of its own."""

    def __init__(self, binary, root=None, app_url=None, bridge_port=None, with_bus=True):
        self.binary = binary
        self.root = root or tempfile.mkdtemp(prefix="corvane-e2e-")
        self.owns_root = root is None
        self.bridge_port = bridge_port or free_port()
        self.app_url = app_url
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.env["CORVANE_BRIDGE_PORT"] = str(self.bridge_port)
        if app_url is None:
            self.env.pop("CORVANE_APP_URL", None)
        else:
            self.env["CORVANE_APP_URL"] = app_url
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.bus = None
        if with_bus and shutil.which("dbus-daemon"):
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.proc = None
        self.log_path = os.path.join(self.root, "agent.log")

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "com.corvane.desktop")

    @property
    def db_path(self):
        return os.path.join(self.data_dir, "activity.db")

    def start(self):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.log, stderr=self.log)
        return self

    def stderr_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the agent did not exit")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        if self.bus:
            self.bus.kill()
            self.bus.wait()
            self.bus = None
        if getattr(self, "log", None):
            self.log.close()

    def cleanup(self):
        self.stop()
        if self.owns_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- The bridge ----

    def http(self, method, path, body=None, headers=None, timeout=5):
        data = body.encode() if isinstance(body, str) else body
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.bridge_port, path), data=data,
                                         method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def wait_bridge(self, timeout=20):
        def up():
            try:
                return self.http("GET", "/health", timeout=1)[0] == 200
            except OSError:
                return False
        wait_for(up, timeout, "the bridge to answer")

    # ---- The database ----

    def query(self, sql, params=()):
        con = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=5)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()

    def execute(self, sql, params=()):
        con = sqlite3.connect(self.db_path, timeout=5)
        try:
            con.execute(sql, params)
            con.commit()
        finally:
            con.close()

    # ---- The window and the tray ----

    def window_id(self, timeout=20):
        """The agent's toplevel window (the one holding the web view)."""
        def find():
            out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
            for line in out.splitlines():
                if '"Corvane Desktop": ("corvane-desktop"' in line and "1280x860" in line:
                    return int(line.split()[0], 16)
            return None
        return wait_for(find, timeout, "the agent's window")

    def tray_click(self, label, timeout=20):
        return wait_for(lambda: tray_click(self.env, self.proc.pid, label), timeout, "the tray item " + label,
                        interval=0.2)


def gdbus(env, *args):
    try:
        return subprocess.run(["gdbus", "call", "--session", "--timeout", "3"] + list(args), env=env,
                              capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, 1, "", "timeout")


def _menu_owners(env, pid):
    """The bus names of process pid."""
    names = gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in re.findall(r"'(:\d+\.\d+)'", names):
        owner = gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if re.search(r"\b%d\b" % pid, owner):
            yield name


_menu_owner = {}  # pid -> the bus name that serves its tray menu


def _layout(env, pid):
    names = [_menu_owner[pid]] if pid in _menu_owner else list(_menu_owners(env, pid))
    for name in names:
        layout = gdbus(env, "--dest", name, "--object-path", MENU_PATH,
                       "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        if layout.returncode == 0:
            _menu_owner[pid] = name
            return name, layout.stdout
    return None, None


ITEM_PATH = "/org/ayatana/NotificationItem/main"
MENU_PATH = ITEM_PATH + "/Menu"


def tray_click(env, pid, label):
    """Clicks a tray menu item the way a tray host does: through the menu's D-Bus interface."""
    name, layout = _layout(env, pid)
    if not layout:
        return False
    for item_id, props in re.findall(r"\((\d+), \{([^}]*)\}", layout):
        if "'label': <'%s'>" % label in props:
            clicked = gdbus(env, "--dest", name, "--object-path", MENU_PATH,
                            "--method", "com.canonical.dbusmenu.Event", "--", item_id, "clicked", "<0>", "0")
            return clicked.returncode == 0
    return False


def tray_labels(env, pid):
    return _layout(env, pid)[1]


def tray_property(env, pid, name):
    """A property of the tray icon's status notifier item, as gdbus prints it, or None."""
    owner = _layout(env, pid)[0]
    if not owner:
        return None
    got = gdbus(env, "--dest", owner, "--object-path", ITEM_PATH, "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem", name)
    return got.stdout.strip() if got.returncode == 0 else None


def map_state(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    match = re.search(r"Map State: (\w+)", out)
    return match.group(1) if match else None


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def _xlib():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def request_close(window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    x = _xlib()
    display = x.XOpenDisplay(None)
    check(display, "cannot open the X display")
    event = _XClientMessage()
    event.type = 33  # ClientMessage
    event.send_event = 1
    event.window = window
    event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def iconify(window):
    """Unmaps window from outside, as a window manager does when it minimizes it: without a
    manager the toolkit takes an unmap it did not ask for as being minimized."""
    x = _xlib()
    display = x.XOpenDisplay(None)
    check(display, "cannot open the X display")
    x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XUnmapWindow(display, window)
    x.XFlush(display)
    x.XCloseDisplay(display)


def set_active_window(window):
    """Makes window the foreground window, as a window manager would announce it."""
    x = _xlib()
    display = x.XOpenDisplay(None)
    check(display, "cannot open the X display")
    value = (ctypes.c_ulong * 1)(window)
    atom = x.XInternAtom(display, b"_NET_ACTIVE_WINDOW", 0)
    x.XChangeProperty(display, x.XDefaultRootWindow(display), atom, 33, 32, 0, value, 1)  # XA_WINDOW
    x.XFlush(display)
    x.XCloseDisplay(display)


def keep_user_active(seconds):
    """Moves the pointer now and then for seconds, so the user counts as present."""
    x = _xlib()
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    display = x.XOpenDisplay(None)
    check(display, "cannot open the X display")
    deadline = time.monotonic() + seconds
    step = 0
    while time.monotonic() < deadline:
        step += 1
        xtst.XTestFakeMotionEvent(display, -1, 100 + step % 50, 100 + step % 30, 0)
        x.XFlush(display)
        time.sleep(1.0)
    x.XCloseDisplay(display)


def screenshot(window):
    """The window's pixels as (width, height, bytes of RGB)."""
    png = subprocess.run(["import", "-window", str(window), "png:-"], capture_output=True, timeout=20).stdout
    check(png, "the screenshot failed")
    size = subprocess.run([CONVERT, "png:-", "-format", "%w %h", "info:"], input=png, capture_output=True,
                          timeout=20).stdout.decode().split()
    raw = subprocess.run([CONVERT, "png:-", "-depth", "8", "rgb:-"], input=png, capture_output=True,
                         timeout=20).stdout
    return int(size[0]), int(size[1]), raw


def dark_pixels(shot):
    _, _, raw = shot
    count = 0
    for i in range(0, len(raw) - 2, 3):
        if raw[i] + raw[i + 1] + raw[i + 2] < 300:
            count += 1
    return count
