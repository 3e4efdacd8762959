#!/usr/bin/env python3
"""Hostile pages in the agent's window: python3 hostile_pages.py CASE AGENT_BINARY (under xvfb-run).

navigate_away      an allowed page sends the window to another origin, which calls every way it
                   can: directly, while the window is on its way back to an allowed page, and
                   from a frame of another origin; no call runs
slow_redirect      a page of another origin calls in a tight loop while it follows a link that
                   redirects to an allowed origin whose server answers after seconds; no call runs
open_script_paths  POST "/open" with script-looking paths evaluates nothing but the navigation
                   to a valid path
"""

import json
import os
import queue
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DEV_PORT, Agent, Failure, check, free_port, run_case  # noqa: E402

REPORT = """
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) }).catch(() => {});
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
    delays maps a path to the seconds it is held before it is answered."""

    daemon_threads = True

    def __init__(self, port, pages, redirects=None, delays=None):
        self.pages = pages
        self.redirects = redirects or {}
        self.delays = delays or {}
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


if __name__ == "__main__":
    sys.exit(run_case(globals()))
