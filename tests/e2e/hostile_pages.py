#!/usr/bin/env python3
"""Hostile pages in the agent's window: python3 hostile_pages.py CASE AGENT_BINARY (under xvfb-run).

navigate_away      an allowed page sends the window to another origin, which calls every way it
                   can: directly, while the window is on its way back to an allowed page, and
                   from a frame of another origin; no call runs
slow_redirect      a page of another origin calls in a tight loop while it follows a link that
                   redirects to an allowed origin whose server answers after seconds; no call runs
open_script_paths  POST "/open" with script-looking paths evaluates nothing but the navigation
                   to a valid path
reply_after_navigation
                   a call that is slow (another process holds the database) gets its reply on a
                   page that stays; when the page goes on to another origin before the reply, that
                   page's message listener hears no reply
document_open_settles
                   calls in flight across document.open(), and made after it or after a late
                   document.write(), settle
document_open_before_handover
                   document.open() at DOMContentLoaded, before the channel's handover message
                   was dispatched: a call made before it and calls made after it settle
"""

import json
import os
import queue
import sqlite3
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DEV_PORT, Agent, Failure, check, day_of, free_port, now_ms, run_case  # noqa: E402

REPORT = """
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) }).catch(() => {});
// How a call ended, or that it had not within ms.
const settled = (p, ms) => Promise.race([
  p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: String(e) })),
  new Promise((r) => setTimeout(() => r("unsettled after " + ms + " ms"), ms))]);
// A report still in flight when the page starts a navigation can be dropped: callers that
// navigate next await it.
const attempt = async (label, cmd, args) => {
  let result;
  try {
    result = { label, ok: true, value: await window.__CORVANE__.invoke(cmd, args) };
  } catch (e) {
    result = { label, ok: false, error: String(e) };
  }
  await report(result);
};
"""


class Site(ThreadingHTTPServer):
    """One origin: serves pages by path, holds "/hold" for 3 s and answers 204, keeps every
    request path and every posted report. redirects maps a path to the address its 302 names;
    delays maps a path to the seconds it is held before it is answered; gates maps a path to a
    threading.Event that is awaited (30 s at most) before it is answered."""

    daemon_threads = True

    def __init__(self, port, pages, redirects=None, delays=None, gates=None):
        self.pages = pages
        self.redirects = redirects or {}
        self.delays = delays or {}
        self.gates = gates or {}
        self.paths = []
        self.reports = queue.Queue()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", content_type="text/html"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                site.paths.append(self.path)
                path = self.path.split("?")[0]
                time.sleep(site.delays.get(path, 0))
                if path in site.gates:
                    site.gates[path].wait(30)
                if path in site.redirects:
                    self.send_response(302)
                    self.send_header("Location", site.redirects[path])
                    self.send_header("Content-Length", "0")
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                elif path == "/hold":
                    time.sleep(3)
                    self._send(204)
                elif path in site.pages:
                    self._send(200, site.pages[path].encode())
                else:
                    self._send(404, b"not found", "text/plain")

            def do_POST(self):
                site.paths.append(self.path)
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/report":
                    site.reports.put(json.loads(body or b"null"))
                self._send(200, b"{}", "application/json")

            def handle_error(self, *args):
                pass

        deadline = time.monotonic() + 90  # port 3030 may be held by another run for a while
        while True:
            try:
                super().__init__(("127.0.0.1", port), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("port %d stays taken" % port)
                time.sleep(0.2)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass

    def next_report(self, timeout, what):
        try:
            return self.reports.get(timeout=timeout)
        except queue.Empty:
            raise Failure("no report: " + what)

    def close(self):
        self.shutdown()
        self.server_close()


def start_agent(binary, cleanup, site, expected):
    """Starts the agent on the start page of the allowed site and checks the page's first report."""
    agent = Agent(binary, app_url="http://localhost:%d/start.html" % DEV_PORT, with_bus=False)
    cleanup.append(agent.cleanup)
    agent.start()
    first = site.next_report(30, "the start page")
    check(first == expected, "start page: %r" % first)
    return agent


def bridge_key_rows(agent):
    return agent.query("SELECT value FROM settings WHERE key = 'bridgeKey'")


def case_navigate_away(binary, cleanup):
    other_port = free_port()
    other = "http://127.0.0.1:%d" % other_port
    allowed = Site(DEV_PORT, {
        # An allowed page holding a frame of another origin; it leaves once the frame had its go.
        "/start.html": "<!doctype html><body><iframe src='%s/frame.html'></iframe><script>" % other + REPORT + """
          (async () => {
            await attempt("allowed page", "shell_version", {});
            await new Promise((r) => setTimeout(r, 2000));
            await attempt("allowed page again", "get_drafts", { day: "2000-01-01" });
            location.href = "%s/evil.html";
          })();
        </script>""" % other,
    })
    cleanup.append(allowed.close)
    evil = Site(other_port, {
        "/evil.html": "<!doctype html><script>" + REPORT + """
          (async () => {
            report({ label: "evil loaded", origin: location.origin, hasInterface: typeof window.__CORVANE__ });
            await attempt("other origin", "set_bridge_key", { key: "from-evil" });
            // Start the way back to an allowed page, which the allowed site holds for 3 s,
            // and call while the window's address already names the allowed origin.
            location.href = "http://localhost:%d/hold";
            for (const wait of [0, 100, 400, 1000, 2000]) {
              await new Promise((r) => setTimeout(r, wait));
              attempt("while navigating " + wait, "set_bridge_key", { key: "from-evil-" + wait });
            }
          })();
        </script>""" % DEV_PORT,
        "/frame.html": "<!doctype html><script>" + REPORT + """
          window.parent.postMessage({ __corvane: "call", id: 1, cmd: "set_bridge_key", args: { key: "from-frame" } }, "*");
          report({ label: "frame", hasInterface: typeof window.__CORVANE__,
                   hasHandler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane) });
        </script>""",
    })
    cleanup.append(evil.close)

    agent = start_agent(binary, cleanup, allowed, {"label": "allowed page", "ok": True, "value": "0.1.0"})
    # The frame's forged call did not run: no bridge key, and the page still calls.
    again = allowed.next_report(30, "the allowed page's second call")
    check(again == {"label": "allowed page again", "ok": True, "value": []}, "allowed page: %r" % again)

    seen = {}
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and len(seen) < 8:
        try:
            r = evil.reports.get(timeout=0.5)
        except queue.Empty:
            continue
        seen[r["label"]] = r
    check(seen.get("evil loaded", {}).get("origin") == other, "the other page did not load: %r" % seen)
    frame = seen.get("frame")
    check(frame is not None and frame["hasInterface"] == "undefined" and not frame["hasHandler"],
          "the frame can reach the agent: %r" % frame)
    refused = "Command set_bridge_key not allowed by ACL"
    for label, r in seen.items():
        if label.startswith("other origin") or label.startswith("while navigating"):
            check(r["ok"] is False and r["error"] == refused, "%s: a call ran: %r" % (label, r))
    check("other origin" in seen, "the other origin's call got no answer: %r" % seen)
    time.sleep(3.5)  # the held navigation ends with 204: the other page stays
    check(bridge_key_rows(agent) == [], "a hostile page stored a bridge key: %r" % bridge_key_rows(agent))
    check(agent.alive(), "the agent ended")
    # Calls made while the held navigation was pending got no answer at all; none ran.
    answered = sum(1 for k in seen if k.startswith(("other origin", "while navigating")))
    print("navigate_away: 6 hostile calls from the other origin and 1 forged by a frame; %d answered, all with "
          "the ACL refusal; none ran (no bridge key stored)" % answered)


def case_slow_redirect(binary, cleanup):
    """While the window follows a redirect to an allowed origin, the view's address names that
    origin, but the page that runs and calls is still the other one: none of its calls runs."""
    slow_seconds = 4
    other_port = free_port()
    other = "http://127.0.0.1:%d" % other_port
    allowed = Site(DEV_PORT, {
        "/slow.html": "<!doctype html><script>" + REPORT + """
          attempt("arrived", "shell_version", {});
        </script>""",
    }, delays={"/slow.html": slow_seconds})
    cleanup.append(allowed.close)
    evil = Site(other_port, {
        "/evil.html": "<!doctype html><a id='go' href='/redirect'>go</a><script>" + REPORT + """
          const refusal = "Command set_bridge_key not allowed by ACL";
          const tally = { sent: 0, admitted: 0, refused: 0, odd: 0, refusedWhileLeaving: 0 };
          let leaving = false;
          const call = async (n) => {
            tally.sent++;
            try {
              await window.__CORVANE__.invoke("set_bridge_key", { key: "from-evil-" + n });
              tally.admitted++;
              beacon({ label: "admitted", n, leaving });
            } catch (e) {
              if (String(e) === refusal) {
                tally.refused++;
                if (leaving) tally.refusedWhileLeaving++;
              } else {
                tally.odd++;
                beacon({ label: "odd", error: String(e) });
              }
            }
          };
          report({ label: "evil loaded", origin: location.origin });
          let n = 0;
          const tick = () => { call(n++); setTimeout(tick, 2); };
          tick();
          // Plain fetches no longer leave a page that is being navigated away from; beacons do.
          const beacon = (what) => navigator.sendBeacon("/report", JSON.stringify(what));
          setInterval(() => beacon(Object.assign({ label: "tally" }, tally)), 200);
          setTimeout(() => { leaving = true; document.getElementById("go").click(); }, 500);
        </script>""",
    }, redirects={"/redirect": "http://localhost:%d/slow.html" % DEV_PORT})
    cleanup.append(evil.close)

    agent = Agent(binary, app_url=other + "/evil.html", with_bus=False)
    cleanup.append(agent.cleanup)
    agent.start()
    first = evil.next_report(30, "the other origin's page")
    check(first == {"label": "evil loaded", "origin": other}, "the other page: %r" % first)
    arrived = allowed.next_report(30 + slow_seconds, "the allowed page after the redirect")
    # The window did get to the allowed origin, and calls from there run.
    check(arrived == {"label": "arrived", "ok": True, "value": "0.1.0"}, "the allowed page: %r" % arrived)
    check("/redirect" in evil.paths, "the link was not followed: %r" % evil.paths)

    last = None
    while not evil.reports.empty():
        r = evil.reports.get()
        check(r["label"] in ("tally", "evil loaded"), "a call of the other page ran or failed oddly: %r" % r)
        last = r if r["label"] == "tally" else last
    check(last is not None, "the other page reported no tally")
    check(last["admitted"] == 0 and last["odd"] == 0, "calls of the other page: %r" % last)
    # Calls made while the redirected load was on its way were answered, with the refusal.
    check(last["refusedWhileLeaving"] > 50, "too few calls were judged during the redirect: %r" % last)
    check(bridge_key_rows(agent) == [], "the other page stored a bridge key: %r" % bridge_key_rows(agent))
    check(agent.alive(), "the agent ended")
    print("slow_redirect: %d calls from the other origin, %d refused while the window was on its way to the "
          "allowed origin, none ran; the allowed page then called" % (last["sent"], last["refusedWhileLeaving"]))


def case_open_script_paths(binary, cleanup):
    site = Site(DEV_PORT, {
        "/start.html": "<!doctype html><script>" + REPORT + """
          report({ label: "loaded", where: location.pathname + location.search });
        </script>""",
    })
    cleanup.append(site.close)
    agent = start_agent(binary, cleanup, site, {"label": "loaded", "where": "/start.html"})
    agent.wait_bridge()

    hostile = [
        "/');fetch('/pwned1');('",
        "/x'+fetch('/pwned2')+'",
        "javascript:fetch('/pwned3')",
        "//127.0.0.1:%d/pwned4" % DEV_PORT,
        "/\u2028fetch('/pwned5')//",
        "/\\');fetch(\\'/pwned6\\');//",
        "/</script><script>fetch('/pwned7')</script>",
        "/" + "a" * 200,
        "",
    ]
    for path in hostile:
        status, body = agent.http("POST", "/open", json.dumps({"path": path}))
        check(status == 200 and body == '{"opened":true}', "POST /open answered %d %s" % (status, body))
    time.sleep(1.5)
    check(site.reports.empty(), "a refused path navigated: %r" % (None if site.reports.empty() else site.reports.get()))

    # Paths of allowed characters only navigate, to exactly that path.
    for path in ["/start.html?via=open&x=%27%29%3Bfetch%28%27/pwned8", "/start.html?d=2024-01-02+1"]:
        agent.http("POST", "/open", json.dumps({"path": path}))
        r = site.next_report(10, "the navigation to " + path + " " + repr(site.paths[-5:]))
        check(r == {"label": "loaded", "where": path}, "navigated to %r for %r" % (r, path))
    pwned = [p for p in site.paths if p.startswith("/pwned")]
    check(not pwned, "a script ran: %r" % pwned)
    check(agent.alive(), "the agent ended")
    print("open_script_paths: %d script-looking paths refused, 2 valid paths navigated, nothing evaluated" % len(hostile))


class DatabaseLock:
    """Another process's exclusive lock on the agent's database: every read and write of the
    agent waits for it (at most the busy timeout, 5 s)."""

    def __init__(self, path):
        self.con = sqlite3.connect(path, isolation_level=None, timeout=10)
        self.con.execute("BEGIN EXCLUSIVE")

    def release(self):
        if self.con is not None:
            self.con.execute("COMMIT")
            self.con.close()
            self.con = None


def slow_call_site(script, gates):
    """The allowed site: /start.html runs script after REPORT; /go-N answers when gates[N] is set."""
    return Site(DEV_PORT, {"/start.html": "<!doctype html><body><script>" + REPORT + script + "</script>"},
                gates={"/go-%d" % n: event for n, event in gates.items()})


def case_reply_after_navigation(binary, cleanup):
    """A page that stays gets the reply of its slow call; a page that leaves for another origin
    before its reply comes leaves nothing for that origin to hear."""
    other_port = free_port()
    other = "http://127.0.0.1:%d" % other_port
    day = day_of(now_ms())
    gates = {1: threading.Event(), 2: threading.Event()}
    allowed = slow_call_site("""
      const slow = () => window.__CORVANE__.invoke("pending_activity", { day: "%s", candidates: [] });
      (async () => {
        await report({ label: "start" });
        // The test holds the database before each gate opens, so each call waits for it.
        await fetch("/go-1");
        let still;
        try { still = { ok: true, value: await slow() }; } catch (e) { still = { ok: false, error: String(e) }; }
        await report(Object.assign({ label: "still" }, still));
        await fetch("/go-2");
        slow().then((value) => report({ label: "left page got", value }),
                    (e) => report({ label: "left page error", error: String(e) }));
        await report({ label: "leaving" });
        location.replace("%s/listen.html");
      })();
    """ % (day, other), gates)
    cleanup.append(allowed.close)
    listener = Site(other_port, {
        "/listen.html": "<!doctype html><script>" + REPORT + """
          const heard = (event) => {
            const d = event.data;
            report({ label: "message", origin: event.origin, sameWindow: event.source === window,
                     data: (d && typeof d === "object") ? d : String(d), ports: event.ports.length });
          };
          window.addEventListener("message", heard);
          report({ label: "listening", origin: location.origin });
        </script>""",
    })
    cleanup.append(listener.close)
    agent = start_agent(binary, cleanup, allowed, {"label": "start"})
    agent.wait_bridge()

    # A page that stays gets its reply once the database is free again.
    lock = DatabaseLock(agent.db_path)
    cleanup.append(lock.release)
    gates[1].set()
    time.sleep(1.0)  # the call waits for the lock meanwhile
    check(allowed.reports.empty(), "the slow call answered while the database was held: %r" % allowed.reports.queue)
    lock.release()
    still = allowed.next_report(15, "the still page's reply")
    check(still == {"label": "still", "ok": True, "value": []}, "the still page: %r" % still)

    # The page calls, then leaves for another origin, which listens; only then is the database free.
    lock = DatabaseLock(agent.db_path)
    cleanup.append(lock.release)
    gates[2].set()
    check(allowed.next_report(15, "the page leaving") == {"label": "leaving"}, "the page did not leave")
    listening = listener.next_report(15, "the other origin's page")
    check(listening == {"label": "listening", "origin": other}, "the other page: %r" % listening)
    lock.release()
    time.sleep(3.0)  # the reply is made within milliseconds of the release
    heard = []
    while not listener.reports.empty():
        heard.append(listener.reports.get())
    # The only message that page may see is its own page script handing its own channel over.
    own = {"label": "message", "origin": other, "sameWindow": True, "data": {"__corvane": "connect"}, "ports": 1}
    foreign = [m for m in heard if m != own]
    check(not foreign, "the other origin heard: %r" % foreign)
    check(agent.alive(), "the agent ended")
    print("reply_after_navigation: the still page got its reply after a 1 s hold; the page that left for %s "
          "before its reply left nothing to hear (%d messages, each its own channel)" % (other, len(heard)))


def case_document_open_settles(binary, cleanup):
    """document.open() erases the window's listeners: calls in flight across it, and calls made
    after it or after a late document.write(), still settle."""
    day = day_of(now_ms())
    gates = {1: threading.Event()}
    allowed = slow_call_site("""
      (async () => {
        await report({ label: "start" });
        await fetch("/go-1");
        const inFlight = window.__CORVANE__.invoke("pending_activity", { day: "%s", candidates: [] });
        await new Promise((r) => setTimeout(r, 300));
        document.open();
        document.write("<!doctype html><p>written</p>");
        document.close();
        await report({ label: "opened", text: document.body.textContent });
        await report({ label: "in flight", result: await settled(inFlight, 15000) });
        await report({ label: "after open", result: await settled(window.__CORVANE__.invoke("shell_version"), 5000) });
        await new Promise((r) => (document.readyState === "complete" ? r() : window.addEventListener("load", r)));
        await new Promise((r) => setTimeout(r, 100));
        document.write("<p>late</p>");  // after the load: opens the document again
        document.close();
        await report({ label: "after write", text: document.body.textContent,
                       result: await settled(window.__CORVANE__.invoke("get_drafts", { day: "2000-01-01" }), 5000) });
        const bad = await settled(window.__CORVANE__.invoke("get_drafts", {}), 5000);
        await report({ label: "refusal", result: bad });
      })();
    """ % day, gates)
    cleanup.append(allowed.close)
    agent = start_agent(binary, cleanup, allowed, {"label": "start"})
    agent.wait_bridge()
    lock = DatabaseLock(agent.db_path)
    cleanup.append(lock.release)
    gates[1].set()
    opened = allowed.next_report(15, "document.open()")
    check(opened == {"label": "opened", "text": "written"}, "document.open(): %r" % opened)
    time.sleep(0.5)
    lock.release()
    expected = [
        {"label": "in flight", "result": {"ok": True, "value": []}},
        {"label": "after open", "result": {"ok": True, "value": "0.1.0"}},
        {"label": "after write", "text": "late", "result": {"ok": True, "value": []}},
        {"label": "refusal", "result": {"ok": False,
                                        "error": "invalid args `day` for command `get_drafts`: command get_drafts "
                                                 "missing required key day"}},
    ]
    for want in expected:
        got = allowed.next_report(25, want["label"])
        check(got == want, "%s: %r" % (want["label"], got))
    check(agent.alive(), "the agent ended")
    print("document_open_settles: a call in flight across document.open(), a call after it and calls after a "
          "late document.write() all settled")


def case_document_open_before_handover(binary, cleanup):
    """document.open() at DOMContentLoaded, before the channel's handover message was
    dispatched, erases the window's listeners: a call made before it and one made after it
    still settle, and the rewritten document calls on."""
    allowed = Site(DEV_PORT, {"/start.html": "<!doctype html><body><script>" + REPORT + """
      let handedOver = false;
      window.addEventListener("message", (event) => {
        if (event.source === window && event.data && event.data.__corvane === "connect") handedOver = true;
      });
      const before = window.__CORVANE__.invoke("shell_version");
      document.addEventListener("DOMContentLoaded", () => {
        const early = handedOver;
        document.open();
        document.write("<!doctype html><p>rewritten</p>");
        document.close();
        const after = window.__CORVANE__.invoke("get_drafts", { day: "2000-01-01" });
        (async () => {
          const results = { before: await settled(before, 10000), after: await settled(after, 10000) };
          const later = await settled(window.__CORVANE__.invoke("get_drafts", {}), 10000);
          await report({ label: "settled", handedOverBeforeOpen: early, text: document.body.textContent,
                         before: results.before, after: results.after, later });
        })();
      });
    </script>"""})
    cleanup.append(allowed.close)
    agent = Agent(binary, app_url="http://localhost:%d/start.html" % DEV_PORT, with_bus=False)
    cleanup.append(agent.cleanup)
    agent.start()
    got = allowed.next_report(40, "the calls around document.open()")
    want = {"label": "settled", "handedOverBeforeOpen": False, "text": "rewritten",
            "before": {"ok": True, "value": "0.1.0"}, "after": {"ok": True, "value": []},
            "later": {"ok": False, "error": "invalid args `day` for command `get_drafts`: command get_drafts "
                                            "missing required key day"}}
    check(got == want, "document.open() before the handover: %r" % got)
    check(agent.alive(), "the agent ended")
    print("document_open_before_handover: a call made before document.open() at DOMContentLoaded and calls made "
          "after it settled, the handover not yet dispatched when the page rewrote itself")


def case_page_stops_every_message(binary, cleanup):
    """A page whose own capturing "message" listener on the window stops every message, added
    before anything else it runs, still gets its channel: its calls settle."""
    allowed = Site(DEV_PORT, {"/start.html": "<!doctype html><body><script>" + """
      let stopped = 0;
      window.addEventListener("message", (event) => { stopped += 1; event.stopImmediatePropagation(); }, true);
      """ + REPORT + """
      (async () => {
        const first = await settled(window.__CORVANE__.invoke("shell_version"), 10000);
        const second = await settled(window.__CORVANE__.invoke("get_drafts", { day: "2000-01-01" }), 10000);
        await report({ label: "settled", first, second, stopped: stopped > 0 });
      })();
    </script>"""})
    cleanup.append(allowed.close)
    agent = Agent(binary, app_url="http://localhost:%d/start.html" % DEV_PORT, with_bus=False)
    cleanup.append(agent.cleanup)
    agent.start()
    got = allowed.next_report(40, "the calls of a page that stops every message")
    want = {"label": "settled", "first": {"ok": True, "value": "0.1.0"}, "second": {"ok": True, "value": []},
            "stopped": True}
    check(got == want, "a page that stops every message: %r" % got)
    check(agent.alive(), "the agent ended")
    print("page_stops_every_message: the calls of a page that stops every message settled")


if __name__ == "__main__":
    sys.exit(run_case(globals()))
