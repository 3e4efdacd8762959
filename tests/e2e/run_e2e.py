#!/usr/bin/env python3
"""End-to-end tests of the agent: python3 run_e2e.py CASE AGENT_BINARY (under xvfb-run)."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (DEV_PORT, Agent, FailingSite, Failure, PageServer, check, dark_pixels, day_of, free_port,  # noqa: E402
                     iconify, listen_on_dev_port, map_state, now_ms, keep_user_active, recent_start, request_close,
                     run_case, screenshot, set_active_window, tray_labels, tray_property, wait_for)

DAY_MS = 86400000


def expect_reject(result, text):
    check(result == {"ok": False, "error": text}, "expected the rejection %r, got %r" % (text, result))


def expect_ok(result, value):
    check(result == {"ok": True, "value": value}, "expected the reply %r, got %r" % (value, result))


def pause_mark(agent):
    """The toggle state of the tray item "Pause tracking" (0 or 1), or None."""
    layout = tray_labels(agent.env, agent.proc.pid) or ""
    for props in re.findall(r"\(\d+, \{([^}]*)\}", layout):
        if "'label': <'Pause tracking'>" in props and "'toggle-type': <'checkmark'>" in props:
            match = re.search(r"'toggle-state': <(\d)>", props)
            return int(match.group(1)) if match else None
    return None


class PortHolder:
    """Another program on a loopback port: takes every connection and keeps what it heard."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.heard = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(2)
            try:
                self.heard.append(conn.recv(4096))
            except OSError:
                self.heard.append(b"")
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def start_with_page(binary, cleanup, frame_url=None, **kwargs):
    page = PageServer(frame_url=frame_url)
    cleanup.append(page.close)
    agent = Agent(binary, app_url=page.url, **kwargs)
    cleanup.append(agent.cleanup)
    agent.start()
    hello = page.hello()
    check(hello == {"origin": "http://localhost:%d" % DEV_PORT, "hasInterface": "object"}, repr(hello))
    return agent, page


# ---- Cases ---------------------------------------------------------------------


def case_startup_purges(binary, cleanup):
    """The data folder and activity.db appear at start; old rows are purged before capture."""
    agent = Agent(binary, app_url="http://localhost:%d/" % free_port())
    cleanup.append(agent.cleanup)
    check(not os.path.exists(agent.data_dir), "the data folder exists before the first start")
    agent.start()
    agent.wait_bridge()
    check(os.path.isfile(agent.db_path), "activity.db was not created")
    agent.proc.send_signal(signal.SIGTERM)
    agent.wait_exit()

    now = now_ms()
    old, recent = now - 9 * DAY_MS, now - DAY_MS
    for ts in (old, recent):
        agent.execute("INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES (?,?,?,?,?,?)",
                      (day_of(ts), "Editor", "x", "editor::x", ts, ts + 120000))
        agent.execute("INSERT INTO presence (day, start_ts, end_ts) VALUES (?,?,?)", (day_of(ts), ts, ts + 120000))
    agent.execute("INSERT INTO drafts (id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source,"
                  " status, signal_keys, evidence) VALUES ('d-old', ?, 'c', ?, ?, 2, 1.0, 'rule', 'pending', '[]', '[]')",
                  (day_of(now - 30 * DAY_MS), now - 30 * DAY_MS, now - 30 * DAY_MS + 120000))

    agent.start()
    agent.wait_bridge()  # the bridge starts after the purge, and before the first sample is taken
    check(agent.query("SELECT start_ts FROM spans WHERE signal_key = 'editor::x'") == [(recent,)],
          "old spans were not purged")
    check(agent.query("SELECT start_ts FROM presence") == [(recent,)], "old presence was not purged")
    check(agent.query("SELECT COUNT(*) FROM drafts") == [(0,)], "old drafts were not purged")


def case_commands_from_page(binary, cleanup):
    """A page on the development server calls all thirteen commands through window.__CORVANE__."""
    agent, page = start_with_page(binary, cleanup)
    today = day_of(now_ms())
    results = page.call([
        {"cmd": "app_url"},
        {"cmd": "shell_version"},
        {"cmd": "get_drafts", "args": {"day": today}},
        {"cmd": "day_envelope", "args": {"day": "2001-01-01"}},
        {"cmd": "desktop_status"},
        {"cmd": "bridge_info"},
        {"cmd": "set_paused", "args": {"paused": True}},
        {"cmd": "desktop_status"},
        {"cmd": "set_paused", "args": {"paused": False}},
        {"cmd": "set_bridge_key", "args": {"key": "k-1"}},
        {"cmd": "draft_feedback", "args": {"id": "nope", "status": "bogus"}},
        {"cmd": "mark_drafts_pushed", "args": {"ids": []}},
        {"cmd": "purge_removed_drafts", "args": {"ids": []}},
        {"cmd": "pending_activity", "args": {"day": "2001-01-01", "candidates": []}},
        {"cmd": "generate_drafts", "args": {"day": "2001-01-01", "candidates": [], "assignments": []}},
        # Refusals, with their exact texts.
        {"cmd": "get_drafts", "args": {}},
        {"cmd": "get_drafts", "args": {"day": 5}},
        {"cmd": "get_drafts", "args": {"day": None}},
        {"cmd": "set_paused", "args": {"paused": "yes"}},
        {"cmd": "Get_drafts", "args": {"day": today}},
        {"cmd": "get_drafts", "bytes": [1, 2, 3]},
        {"cmd": "generate_drafts", "args": {}},
    ])
    expect_ok(results[0], page.url)
    expect_ok(results[1], "0.1.0")
    expect_ok(results[2], [])
    expect_ok(results[3], None)
    status = results[4]
    check(status["ok"] and status["value"]["paused"] is False, repr(status))
    expect_ok(results[5], {"port": agent.bridge_port})
    expect_ok(results[6], None)
    check(results[7]["ok"] and results[7]["value"]["paused"] is True, repr(results[7]))
    expect_ok(results[8], None)
    expect_ok(results[9], None)
    expect_reject(results[10], "BadStatus")
    expect_ok(results[11], None)
    expect_ok(results[12], None)
    expect_ok(results[13], [])
    expect_ok(results[14], {"drafts": [], "removed": [], "aiUsed": False, "aiError": None})
    expect_reject(results[15], "invalid args `day` for command `get_drafts`: command get_drafts missing required key day")
    expect_reject(results[16], "invalid args `day` for command `get_drafts`: invalid type: integer `5`, expected a string")
    expect_reject(results[17], "invalid args `day` for command `get_drafts`: invalid type: null, expected a string")
    reason = results[18].get("error", "")
    check(not results[18]["ok"] and reason.startswith("invalid args `paused` for command `set_paused`: invalid type")
          and reason.endswith("expected a boolean"), repr(results[18]))
    expect_reject(results[19], "Command Get_drafts not found")
    expect_reject(results[20], "invalid args `day` for command `get_drafts`: command get_drafts expected a value for"
                               " key day but the IPC call used a bytes payload")
    expect_reject(results[21], "invalid args `day` for command `generate_drafts`: command generate_drafts missing"
                               " required key day")
    check(agent.query("SELECT value FROM settings") != [], "set_bridge_key stored nothing")


def case_reply_key_order(binary, cleanup):
    """Every object reply reaches the page as the agent wrote it: JSON.stringify of the resolved
    value equals the reply text of dispatch_command for the same call."""
    helper = os.path.join(os.path.dirname(binary), "e2e_dispatch_reply")
    check(os.access(helper, os.X_OK), "no %s beside the agent" % helper)
    agent, page = start_with_page(binary, cleanup)
    expect_ok(page.call_one("set_bridge_key", {"key": "order-key"}), None)
    agent.wait_bridge()
    start = recent_start(50)
    day = day_of(start)
    # Titles that need escaping, and text in another script.
    spans = {"spans": [
        {"host": "example.com", "title": 'Say "hi"\tnow', "startTs": start, "endTs": start + 20 * 60000},
        {"host": "example.com", "title": "Überblick — 日本語", "startTs": start + 20 * 60000,
         "endTs": start + 35 * 60000},
        {"host": "other.example", "title": "Other", "startTs": start + 35 * 60000, "endTs": start + 50 * 60000},
    ]}
    auth = {"Authorization": "Bearer order-key", "Content-Type": "application/json"}
    check(agent.http("POST", "/spans", json.dumps(spans), auth) == (200, '{"accepted":3}'), "upload refused")
    # A day of stored presence with one long break.
    base = now_ms() - 30 * DAY_MS
    old_day = day_of(base)
    for begin, end in ((0, 40), (100, 130)):
        agent.execute("INSERT INTO presence (day, start_ts, end_ts) VALUES (?,?,?)",
                      (old_day, base + begin * 60000, base + end * 60000))

    candidates = [{"id": "c1"}, {"id": "c2"}]
    calls = [
        {"cmd": "desktop_status"},
        {"cmd": "bridge_info"},
        {"cmd": "day_envelope", "args": {"day": old_day}},
        {"cmd": "pending_activity", "args": {"day": day, "candidates": candidates}},
        {"cmd": "generate_drafts", "args": {"day": day, "candidates": candidates, "assignments": [
            {"key": "web::example.com", "candidateId": "c1", "confidence": 0.9},
            {"key": "web::other.example", "candidateId": "c2", "confidence": 0.75}]}},
        {"cmd": "get_drafts", "args": {"day": day}},
        {"cmd": "generate_drafts", "args": {"day": day, "candidates": candidates, "assignments": [],
                                            "splitBlocks": True, "minGroupMinutes": 5}},
        {"cmd": "get_drafts", "args": {"day": day}},
    ]
    # Each call goes to the page, then through dispatch_command on the same store before the
    # next one changes it, with the live state that the agent had.
    env = dict(agent.env)
    env["CORVANE_BRIDGE_PORT"] = str(agent.bridge_port)
    helper_proc = subprocess.Popen([helper, agent.data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True, env=env)
    cleanup.append(helper_proc.kill)
    results = []
    for call in calls:
        result = page.call([dict(call, stringify=True)])[0]
        results.append(result)
        check(result["ok"] and isinstance(result["value"], (dict, list)) and result["value"],
              "%s: expected an object reply, got %r" % (call["cmd"], result))
        request = {"cmd": call["cmd"], "args": call.get("args", {})}
        if call["cmd"] == "desktop_status":
            status = result["value"]
            request["watcher"] = {"lastSampleTs": status["lastSampleTs"], "paused": status["paused"],
                                  "titlesVisible": status["titlesVisible"]}
            request["lastWebTs"] = now_ms() if status["webConnected"] else 0
        helper_proc.stdin.write(json.dumps(request) + "\n")
        helper_proc.stdin.flush()
        line = helper_proc.stdout.readline().rstrip("\n")
        check(line.startswith("ok "), "%s: dispatch_command gave %r" % (call["cmd"], line))
        check(result["text"] == line[3:], "%s: the page received\n  %s\nthe agent wrote\n  %s"
              % (call["cmd"], result["text"], line[3:]))
    helper_proc.stdin.close()
    check(helper_proc.wait(timeout=30) == 0, "the helper failed")
    drafts = results[5]["value"]
    check(len(drafts) == 2 and list(drafts[0]) == ["id", "day", "candidateId", "startTs", "endTs", "durationMin",
                                                    "confidence", "source", "status", "signalKeys", "evidence"],
          repr(drafts))
    check(list(results[4]["value"]) == ["drafts", "removed", "aiUsed", "aiError"], repr(results[4]))

    # Rejections stay plain strings.
    expect_reject(page.call_one("draft_feedback", {"id": "nope", "status": "bogus"}), "BadStatus")


def case_acl_refuses_other_origins(binary, cleanup):
    """A cross-origin frame inside an allowed page cannot call; a page of another origin is refused."""
    frame_url = "http://127.0.0.1:%d/frame.html" % DEV_PORT
    agent, page = start_with_page(binary, cleanup, frame_url=frame_url)
    try:
        frame = page.frame_reports.get(timeout=20)
    except Exception:
        raise Failure("the frame did not report")
    check(frame["origin"] == "http://127.0.0.1:%d" % DEV_PORT, repr(frame))
    check(frame["hasInterface"] == "undefined" and not frame["hasHandler"], "the frame can reach the agent: %r" % frame)
    check(frame["parentInterface"] == "unreadable", repr(frame))
    status = page.call_one("desktop_status")
    check(status["ok"] and status["value"]["paused"] is False, "the frame's forged call ran: %r" % status)
    agent.stop()

    # The same test page served from another port is another origin.
    other = PageServer(port=free_port())
    cleanup.append(other.close)
    refused = Agent(binary, app_url=other.url)
    cleanup.append(refused.cleanup)
    refused.start()
    hello = other.hello()
    check(hello["hasInterface"] == "object", repr(hello))
    results = other.call([
        {"cmd": "app_url"},
        {"cmd": "shell_version"},
        {"cmd": "set_paused", "args": {"paused": True}},
        {"cmd": "no_such_command"},
    ])
    for name, result in zip(["app_url", "shell_version", "set_paused", "no_such_command"], results):
        expect_reject(result, "Command %s not allowed by ACL" % name)
    refused.wait_bridge()
    # The refused set_paused never ran: the bridge, given a key, still takes spans.
    check(refused.alive(), "the agent ended")


def case_bridge_upload_drafts(binary, cleanup):
    """set_bridge_key, then real uploads to the bridge, then generate_drafts and get_drafts; set_paused."""
    agent, page = start_with_page(binary, cleanup)
    expect_ok(page.call_one("set_bridge_key", {"key": "secret-key"}), None)
    agent.wait_bridge()
    start = recent_start(40)
    day = day_of(start)
    spans = {"spans": [
        {"host": "Example.com", "title": "Docs  page", "startTs": start, "endTs": start + 15 * 60000},
        {"host": "example.com", "title": "Other", "startTs": start + 15 * 60000, "endTs": start + 30 * 60000},
    ]}
    auth = {"Authorization": "Bearer secret-key", "Content-Type": "application/json"}
    check(agent.http("POST", "/spans", json.dumps(spans), {"Authorization": "Bearer wrong"}) ==
          (401, '{"error":"BadToken"}'), "a wrong key was accepted")
    check(agent.http("POST", "/spans", json.dumps(spans), auth) == (200, '{"accepted":2}'), "upload refused")

    results = page.call([
        {"cmd": "pending_activity", "args": {"day": day, "candidates": [{"id": "c1"}]}},
        {"cmd": "generate_drafts", "args": {"day": day, "candidates": [{"id": "c1"}], "assignments": [
            {"key": "web::example.com", "candidateId": "c1", "confidence": 0.9}]}},
        {"cmd": "get_drafts", "args": {"day": day}},
        {"cmd": "desktop_status"},
    ])
    check(results[0]["ok"] and [p["key"] for p in results[0]["value"]] == ["web::example.com"], repr(results[0]))
    generated = results[1]
    check(generated["ok"], repr(generated))
    drafts = generated["value"]["drafts"]
    check(len(drafts) >= 1 and all(d["candidateId"] == "c1" for d in drafts), repr(generated))
    check(sum(d["durationMin"] for d in drafts) == 30, repr(drafts))
    check(any("web::example.com" in d["signalKeys"] for d in drafts), repr(drafts))
    stored = results[2]
    check(stored["ok"] and sorted(d["id"] for d in stored["value"]) == sorted(d["id"] for d in drafts),
          repr(stored))
    check(results[3]["value"]["webConnected"] is True, repr(results[3]))

    expect_ok(page.call_one("set_paused", {"paused": True}), None)
    check(agent.http("POST", "/spans", json.dumps(spans), auth) == (200, '{"accepted":0,"paused":true}'),
          "the bridge took spans while paused")


def case_taken_bridge_port(binary, cleanup):
    """A bridge port that another process holds leaves the agent running without a bridge."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    cleanup.append(holder.close)
    port = holder.getsockname()[1]
    agent, page = start_with_page(binary, cleanup, bridge_port=port)
    expect_ok(page.call_one("bridge_info"), {"port": port})
    expect_ok(page.call_one("shell_version"), "0.1.0")
    check(agent.alive(), "the agent ended")


def case_shell_page_retries(binary, cleanup):
    """The spinner page draws, shows the offline line after two failed probes, and navigates when the
    address answers."""
    attempts = []
    refuser = listen_on_dev_port()

    def refuse():
        while True:
            try:
                conn, _ = refuser.accept()
            except OSError:
                return
            attempts.append(time.monotonic())
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()  # reset: the probe fails

    threading.Thread(target=refuse, daemon=True).start()
    agent = Agent(binary, app_url="http://localhost:%d/app.html" % DEV_PORT)
    cleanup.append(agent.cleanup)
    agent.start()
    window = agent.window_id()
    wait_for(lambda: len(attempts) >= 1, 20, "the first probe")

    # The spinner page is drawn: the light background with the ring, no offline line yet.
    def spinner_drawn():
        shot = screenshot(window)
        colours = Counter(shot[2][i:i + 3] for i in range(0, len(shot[2]), 3 * 97))
        top, count = colours.most_common(1)[0]
        return shot if top == bytes([0xf8, 0xfa, 0xfc]) and len(colours) > 1 else None
    first = wait_for(spinner_drawn, 20, "the spinner page to be drawn", interval=0.3)
    check(first[0] == 1280 and first[1] == 860, "window size %dx%d" % (first[0], first[1]))
    if len(attempts) == 1:
        check(dark_pixels(first) < 50, "the offline line shows after one failure")

    wait_for(lambda: len(attempts) >= 2, 20, "the second probe")
    wait_for(lambda: dark_pixels(screenshot(window)) > 200, 10, "the offline line", interval=0.3)
    check(2.0 < attempts[1] - attempts[0] < 5.0, "the first retry waited %.1f s" % (attempts[1] - attempts[0]))

    refuser.shutdown(socket.SHUT_RDWR)  # wakes the accept
    refuser.close()
    page = PageServer()
    cleanup.append(page.close)
    hello = page.hello(timeout=20)
    check(hello["hasInterface"] == "object", repr(hello))
    check(len(attempts) == 2, "probes after the address answered: %d" % len(attempts))


def case_shell_page_probe_time_limit(binary, cleanup):
    """A server that takes the probe's connection and never answers: each probe gives up after
    its time limit, the offline line shows, and the page opens the application once it answers."""
    silent = listen_on_dev_port()
    held = []

    def hold():
        while True:
            try:
                conn, _ = silent.accept()
            except OSError:
                return
            held.append((time.monotonic(), conn))  # read nothing, answer nothing

    threading.Thread(target=hold, daemon=True).start()
    agent = Agent(binary, app_url="http://localhost:%d/app.html" % DEV_PORT)
    cleanup.append(agent.cleanup)
    agent.start()
    window = agent.window_id()
    wait_for(lambda: held, 30, "the first probe")
    first = held[0][0]
    # Two probes that time out (about 10 s each, 3 s apart) before the line shows.
    wait_for(lambda: dark_pixels(screenshot(window)) > 200, 90, "the offline line", interval=0.5)
    check(time.monotonic() - first > 15, "the offline line showed %.1f s after the first probe"
          % (time.monotonic() - first))
    check(agent.alive(), "the agent ended")

    silent.shutdown(socket.SHUT_RDWR)
    silent.close()
    for _, conn in held:
        conn.close()
    page = PageServer()
    cleanup.append(page.close)
    hello = page.hello(timeout=60)
    check(hello["hasInterface"] == "object", repr(hello))


def case_window_close_hides(binary, cleanup):
    """Closing the window hides it and the process lives; "Open Corvane" brings it back as it was."""
    agent, page = start_with_page(binary, cleanup)
    window = agent.window_id()
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the window to show")
    labels = wait_for(lambda: tray_labels(agent.env, agent.proc.pid), 20, "the tray menu", interval=0.2)
    check(labels and labels.index("Open Corvane") < labels.index("Pause tracking") < labels.index("Quit"),
          "tray menu: %r" % labels)
    check(labels.count("'label'") == 3 and "separator" not in labels, "tray menu: %r" % labels)
    check(pause_mark(agent) == 0, "the pause item starts checked or is no check item: %r" % labels)
    title = tray_property(agent.env, agent.proc.pid, "Title")
    check(title == "(<''>,)", "the tray icon has a title: %r" % title)
    request_close(window)
    wait_for(lambda: map_state(window) == "IsUnMapped", 10, "the window to hide")
    check(agent.alive(), "the agent ended on close")
    expect_ok(page.call_one("shell_version"), "0.1.0")  # the page keeps running while hidden
    agent.tray_click("Open Corvane")
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the window to come back")
    check(page.hellos.empty(), "the page reloaded")

    # "Pause tracking" inverts the flag, whatever set it last; the mark follows the item only.
    agent.tray_click("Pause tracking")
    wait_for(lambda: page.call_one("desktop_status")["value"]["paused"] is True, 10, "tracking to pause")
    check(pause_mark(agent) == 1, "the pause item is not checked")
    agent.tray_click("Pause tracking")
    wait_for(lambda: page.call_one("desktop_status")["value"]["paused"] is False, 10, "tracking to resume")
    check(pause_mark(agent) == 0, "the pause item stays checked")
    expect_ok(page.call_one("set_paused", {"paused": True}), None)
    check(pause_mark(agent) == 0, "set_paused changed the pause item")
    agent.tray_click("Pause tracking")
    wait_for(lambda: page.call_one("desktop_status")["value"]["paused"] is False, 10, "the click to resume")
    check(pause_mark(agent) == 1, "the pause item is not checked after the click")


def case_quit_writes_span(binary, cleanup):
    """"Quit" exits 0 and SIGTERM ends the agent, each after writing the span in progress."""
    quitter = Agent(binary, app_url="http://localhost:%d/" % free_port())
    termed = Agent(binary, app_url="http://localhost:%d/" % free_port())
    cleanup.append(quitter.cleanup)
    cleanup.append(termed.cleanup)
    quitter.start()
    termed.start()
    window = quitter.window_id()
    set_active_window(window)  # both watchers now see the first agent's window in front
    quitter.wait_bridge()
    termed.wait_bridge()
    # The shortest span that is kept lasts a minute; the user keeps moving the pointer meanwhile.
    keep_user_active(72)
    check(quitter.query("SELECT COUNT(*) FROM spans") == [(0,)], "a span was written before the exit")
    quitter.tray_click("Quit")
    check(quitter.wait_exit() == 0, "Quit did not exit 0")
    termed.proc.send_signal(signal.SIGTERM)
    check(termed.wait_exit() == -signal.SIGTERM, "SIGTERM did not end the agent as the signal does")
    for agent in (quitter, termed):
        rows = agent.query("SELECT app, end_ts - start_ts FROM spans")
        check(len(rows) == 1 and rows[0][1] >= 60000, "the span in progress was not written: %r" % rows)


def second_start(agent, page):
    second = Agent(agent.binary, root=agent.root, app_url=page.url, bridge_port=agent.bridge_port, with_bus=False)
    second.env = dict(agent.env)
    second.log_path = os.path.join(agent.root, "second-%d.log" % time.monotonic_ns())
    second.start()
    code = second.wait_exit()
    second.log.close()
    return code, second.stderr_text()


def case_single_instance(binary, cleanup):
    """A second start asks the first agent itself, through its socket beside the lock, to show
    its window, and exits 0; another program that holds the bridge port hears nothing. "Open
    Corvane" leaves a minimized window minimized; a second start restores it."""
    holder = PortHolder()
    cleanup.append(holder.close)
    agent, page = start_with_page(binary, cleanup, bridge_port=holder.port)
    window = agent.window_id()
    sock = os.path.join(agent.data_dir, "agent.sock")
    mode = os.stat(sock).st_mode
    check(stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600, "the agent's socket: %o" % mode)

    request_close(window)
    wait_for(lambda: map_state(window) == "IsUnMapped", 10, "the window to hide")
    code, err = second_start(agent, page)
    check(code == 0, "the second start did not exit 0: %s" % err)
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the first agent's window to come back")
    check(agent.alive(), "the first agent ended")
    check(page.hellos.empty(), "a second page was loaded")

    iconify(window)
    wait_for(lambda: map_state(window) == "IsUnMapped", 10, "the window to be minimized")
    agent.tray_click("Open Corvane")
    expect_ok(page.call_one("shell_version"), "0.1.0")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        check(map_state(window) == "IsUnMapped", "\"Open Corvane\" restored the minimized window")
        time.sleep(0.2)
    code, err = second_start(agent, page)
    check(code == 0, "the second start did not exit 0: %s" % err)
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the minimized window to be restored")

    # A first agent that does not answer: the second start says so and still exits 0.
    agent.proc.send_signal(signal.SIGSTOP)
    cleanup.append(lambda: agent.proc.send_signal(signal.SIGCONT))
    code, err = second_start(agent, page)
    agent.proc.send_signal(signal.SIGCONT)
    check(code == 0 and "did not answer" in err, "unanswered second start: %d %r" % (code, err))

    # Only one agent records: the first agent's store is the only writer, and it still answers.
    expect_ok(page.call_one("shell_version"), "0.1.0")
    time.sleep(0.5)
    check(holder.heard == [], "the bridge port heard %r" % holder.heard)


def case_data_folder_modes(binary, cleanup):
    """A new data folder is the user's alone (0700, activity.db 0600 beside the 0600 lock and
    socket), and so are the web engine's data and cache folders and the agent's own cache folder
    (0700, where they always were); existing ones that others may read are narrowed at the next
    start, data kept."""
    page = PageServer()
    cleanup.append(page.close)
    agent = Agent(binary, app_url=page.url, with_bus=False)
    cleanup.append(agent.cleanup)
    old_umask = os.umask(0)  # the agent's modes must not come from the umask it inherits
    cleanup.append(lambda: os.umask(old_umask))
    web_data = os.path.join(agent.env["XDG_DATA_HOME"], "corvane-desktop")
    web_cache = os.path.join(agent.env["XDG_CACHE_HOME"], "corvane-desktop")
    own_cache = os.path.join(agent.env["XDG_CACHE_HOME"], "com.corvane.desktop")

    def modes():
        return {name: stat.S_IMODE(os.lstat(path).st_mode) for name, path in (
            ("folder", agent.data_dir), ("db", agent.db_path),
            ("lock", os.path.join(agent.data_dir, "agent.lock")), ("socket", os.path.join(agent.data_dir, "agent.sock")),
            ("web data", web_data), ("web cache", web_cache), ("own cache", own_cache),
            ("tray icon", os.path.join(own_cache, "tray-icon.png")))}

    owner_only = {"folder": 0o700, "db": 0o600, "lock": 0o600, "socket": 0o600,
                  "web data": 0o700, "web cache": 0o700, "own cache": 0o700, "tray icon": 0o600}
    agent.start()
    agent.wait_bridge()
    page.hello()
    wait_for(lambda: os.path.exists(os.path.join(own_cache, "tray-icon.png")), 10, "the tray icon")
    check(modes() == owner_only, "a new data folder: %s" % {k: oct(v) for k, v in modes().items()})
    # The web engine keeps its data where it always did, inside the folders made private.
    check(os.listdir(web_data) and os.listdir(web_cache), "the web engine wrote nothing there: %r %r"
          % (os.listdir(web_data), os.listdir(web_cache)))
    agent.proc.send_signal(signal.SIGTERM)
    agent.wait_exit()

    agent.execute("INSERT INTO settings (key, value) VALUES ('kept', 'yes')")
    kept = os.path.join(web_data, "kept-by-the-page")
    with open(kept, "w") as f:
        f.write("stays")
    os.chmod(agent.data_dir, 0o755)
    os.chmod(agent.db_path, 0o644)
    os.chmod(os.path.join(agent.data_dir, "agent.lock"), 0o666)
    for folder in (web_data, web_cache, own_cache):
        os.chmod(folder, 0o755)
    os.chmod(os.path.join(own_cache, "tray-icon.png"), 0o644)
    agent.start()
    agent.wait_bridge()
    page.hello()
    check(modes() == owner_only, "an existing data folder: %s" % {k: oct(v) for k, v in modes().items()})
    check(agent.query("SELECT value FROM settings WHERE key = 'kept'") == [("yes",)], "the data was not kept")
    with open(kept) as f:
        check(f.read() == "stays", "the web engine's folder was not kept")


def case_refused_data_files(binary, cleanup):
    """A data folder, activity.db or agent.lock that is not the user's own, or a link inside the
    data folder, is refused at start: one line on stderr names it, the exit code is 101, and what
    it names is left as it was; so is a link or another user's file at the tray icon's place, and a
    data folder where a folder on the way to it (also to the folder a link names) is another
    user's or may be written by another user without the sticky bit (also through an ACL), or
    where a loop of links is; the web engine's folders and the way to them likewise. A data
    folder that is a link to a folder of the user's own works, also in sticky folders that others
    may write."""
    root = os.geteuid() == 0
    other = 65534

    def refused(arrange, name, why, untouched=None, shown_path=None, prefix="",
                says="Corvane Desktop will not use %s: %s"):
        agent = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
        cleanup.append(agent.cleanup)
        os.makedirs(os.path.dirname(agent.data_dir), exist_ok=True)
        arrange(agent)
        if callable(why):
            why = why(agent)
        paths = untouched(agent) if untouched else []
        before = {p: (os.lstat(p).st_mode, os.lstat(p).st_uid, os.lstat(p).st_size) for p in paths}
        agent.start()
        code = agent.wait_exit()
        err = agent.stderr_text()
        shown = shown_path(agent) if shown_path else os.path.join(agent.data_dir, name) if name else agent.data_dir
        want = prefix + says % (shown, why)
        lines = [line for line in err.splitlines() if line.strip()]
        check(code == 101, "exit code %d for %s: %r" % (code, want, err))
        check(lines == [want], "stderr %r, expected %r" % (lines, want))
        for p, was in before.items():
            st = os.lstat(p)
            check((st.st_mode, st.st_uid, st.st_size) == was, "%s was changed" % p)
        return want

    seen = []

    def link_db_out(agent):
        os.makedirs(agent.data_dir)
        outside = os.path.join(agent.root, "outside.db")
        with open(outside, "w") as f:
            f.write("outside")
        os.chmod(outside, 0o644)
        os.symlink(outside, agent.db_path)
    seen.append(refused(link_db_out, "activity.db", "it is a symbolic link",
                        lambda agent: [os.path.join(agent.root, "outside.db")]))

    nowhere = []

    def link_lock_out(agent):
        os.makedirs(agent.data_dir)
        nowhere.append(os.path.join(agent.root, "made-outside"))
        os.symlink(nowhere[-1], os.path.join(agent.data_dir, "agent.lock"))
    seen.append(refused(link_lock_out, "agent.lock", "it is a symbolic link"))
    check(not os.path.exists(nowhere[-1]), "a file was made where the link pointed")

    # The tray icon's file in the agent's own cache is written through no link and into no other
    # user's file: the setup hook fails on it, and what is there stays as it was.
    def tray_icon(agent):
        return os.path.join(agent.env["XDG_CACHE_HOME"], "com.corvane.desktop", "tray-icon.png")
    tray_refused = dict(shown_path=tray_icon, prefix="Failed to setup app: error encountered during setup hook: ",
                        says="tray image: %s: %s")

    def link_tray_icon_out(agent):
        os.makedirs(os.path.dirname(tray_icon(agent)))
        outside = os.path.join(agent.root, "outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.chmod(outside, 0o644)
        os.symlink(outside, tray_icon(agent))
    seen.append(refused(link_tray_icon_out, None, "it is a symbolic link",
                        lambda agent: [os.path.join(agent.root, "outside.txt")], **tray_refused))

    if root:
        theirs = "it belongs to another user (uid %d)" % other

        def their_db(agent):
            os.makedirs(agent.data_dir)
            with open(agent.db_path, "w") as f:
                f.write("theirs")
            os.chmod(agent.db_path, 0o666)
            os.chown(agent.db_path, other, other)
        seen.append(refused(their_db, "activity.db", theirs, lambda agent: [agent.db_path]))

        def their_lock(agent):
            os.makedirs(agent.data_dir)
            lock = os.path.join(agent.data_dir, "agent.lock")
            open(lock, "w").close()
            os.chmod(lock, 0o666)
            os.chown(lock, other, other)
        seen.append(refused(their_lock, "agent.lock", theirs,
                            lambda agent: [os.path.join(agent.data_dir, "agent.lock")]))

        def their_tray_icon(agent):
            os.makedirs(os.path.dirname(tray_icon(agent)))
            with open(tray_icon(agent), "w") as f:
                f.write("theirs")
            os.chmod(tray_icon(agent), 0o666)
            os.chown(tray_icon(agent), other, other)
        seen.append(refused(their_tray_icon, None, theirs, lambda agent: [tray_icon(agent)], **tray_refused))

        def their_folder(agent):
            folder = os.path.join(agent.root, "theirs")
            os.makedirs(folder)
            os.chmod(folder, 0o777)
            with open(os.path.join(folder, "activity.db"), "w"):
                pass
            os.chmod(os.path.join(folder, "activity.db"), 0o666)
            os.chown(os.path.join(folder, "activity.db"), other, other)
            os.chown(folder, other, other)
            os.symlink(folder, agent.data_dir)
        seen.append(refused(their_folder, None, theirs, lambda agent: [
            os.path.join(agent.root, "theirs"), os.path.join(agent.root, "theirs", "activity.db")]))

        # The web engine's folders are refused the same way, before any web view exists.
        def web_folder(agent):
            return os.path.join(agent.env["XDG_CACHE_HOME"], "corvane-desktop")

        def their_web_cache(agent):
            os.makedirs(web_folder(agent))
            os.chmod(web_folder(agent), 0o777)
            os.chown(web_folder(agent), other, other)
        seen.append(refused(their_web_cache, None, theirs, lambda agent: [web_folder(agent)], shown_path=web_folder,
                            prefix="error while running application: "))

        # and so is the way to them: nothing is made in a cache folder of another user.
        cache_homes = []

        def their_cache_home(agent):
            cache_homes.append(agent.env["XDG_CACHE_HOME"])
            os.chmod(cache_homes[-1], 0o777)
            os.chown(cache_homes[-1], other, other)
        seen.append(refused(their_cache_home, None,
                            lambda agent: "%s belongs to another user (uid %d)" % (agent.env["XDG_CACHE_HOME"], other),
                            lambda agent: [agent.env["XDG_CACHE_HOME"]], shown_path=web_folder,
                            prefix="error while running application: "))
        check(os.listdir(cache_homes[-1]) == [], "made in their cache folder: %r" % os.listdir(cache_homes[-1]))
    else:
        print("refused_data_files: not root, the rows of another user's files are skipped")

    # A folder on the way to the data folder that another user may change: they could move the
    # data folder aside and put one of their own in its place. The refusal names the data folder.
    def data_home(agent):
        return agent.env["XDG_DATA_HOME"]

    def way_refused(arrange, above, why):
        kept = {}

        def arrange_and_note(agent):
            arrange(agent)
            st = os.lstat(above(agent))
            kept["folder"], kept["was"] = above(agent), (st.st_mode, st.st_uid, st.st_gid)
            kept["data"] = agent.data_dir
        seen.append(refused(arrange_and_note, None, lambda agent: "%s %s" % (above(agent), why)))
        st = os.lstat(kept["folder"])
        check((st.st_mode, st.st_uid, st.st_gid) == kept["was"], "%s was changed" % kept["folder"])
        check(not os.path.exists(os.path.join(kept["data"], "activity.db")), "a database was made")

    def others_may_write_data_home(agent):
        os.chmod(data_home(agent), 0o777)
    way_refused(others_may_write_data_home, data_home, "may be written by another user")

    def shared(agent):
        return os.path.join(agent.root, "shared")

    def link_into_a_shared_folder(agent):
        os.makedirs(os.path.join(shared(agent), "corvane"), mode=0o700)
        os.chmod(shared(agent), 0o777)
        os.symlink(os.path.join(shared(agent), "corvane"), agent.data_dir)
    way_refused(link_into_a_shared_folder, shared, "may be written by another user")

    # An ACL that lets another user write counts as the mode bits do.
    if shutil.which("setfacl"):
        def an_acl_lets_another_user_write_data_home(agent):
            subprocess.run(["setfacl", "-m", "u:%d:rwx" % other, data_home(agent)], check=True)
        way_refused(an_acl_lets_another_user_write_data_home, data_home, "may be written by another user")
    else:
        print("refused_data_files: no setfacl, the ACL row is skipped")

    # A loop of links where the data folder should be.
    def a_loop_of_links(agent):
        os.symlink(os.path.basename(agent.data_dir), agent.data_dir)
    seen.append(refused(a_loop_of_links, None, "it is a loop of links"))

    if root:
        def a_group_of_another_user_may_write_data_home(agent):
            os.chown(data_home(agent), os.geteuid(), other)
            os.chmod(data_home(agent), 0o770)
        way_refused(a_group_of_another_user_may_write_data_home, data_home, "may be written by another user")

        def data_home_of_another_user(agent):
            os.chown(data_home(agent), other, other)
        way_refused(data_home_of_another_user, data_home, "belongs to another user (uid %d)" % other)

    # With the sticky bit only an entry's owner may move it: a folder of the user's own in such a
    # folder, as in /tmp, starts.
    agent = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(agent.cleanup)
    target = os.path.join(shared(agent), "corvane")
    os.makedirs(target, mode=0o700)
    os.chmod(data_home(agent), 0o1777)
    os.chmod(shared(agent), 0o1777)
    if root:
        # beside entries of another user, and a group of another user may write the linked folder's folder
        for folder in (data_home(agent), shared(agent)):
            os.makedirs(os.path.join(folder, "theirs"))
            os.chown(os.path.join(folder, "theirs"), other, other)
        os.chown(shared(agent), os.geteuid(), other)
        os.chmod(shared(agent), 0o1770)
    os.symlink(target, agent.data_dir)
    agent.start()
    agent.wait_bridge()
    check(os.path.isfile(os.path.join(target, "activity.db")), "activity.db is not in the linked folder")
    check(stat.S_IMODE(os.stat(target).st_mode) == 0o700, "the linked folder: %o" % os.stat(target).st_mode)
    agent.proc.send_signal(signal.SIGTERM)
    agent.wait_exit()

    # A data folder that is a link to a folder of the user's own, on another disk say, works.
    agent = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(agent.cleanup)
    moved = os.path.join(agent.root, "other-disk", "corvane")
    os.makedirs(moved)
    os.chmod(moved, 0o755)
    os.makedirs(os.path.dirname(agent.data_dir), exist_ok=True)
    os.symlink(moved, agent.data_dir)
    agent.start()
    agent.wait_bridge()
    check(stat.S_IMODE(os.stat(moved).st_mode) == 0o700, "the linked folder: %o" % os.stat(moved).st_mode)
    check(os.path.isfile(os.path.join(moved, "activity.db")), "activity.db is not in the linked folder")
    check(agent.query("SELECT COUNT(*) FROM settings") is not None, "the database cannot be read")
    for line in seen:
        print("refused_data_files: a refused start prints %r and exits 101" % line)


def case_second_start_beside_silent_connections(binary, cleanup):
    """Connections to the agent's socket that send nothing hold up no second start: the first
    agent's window is shown and the second start exits 0 without a word."""
    agent, page = start_with_page(binary, cleanup)
    window = agent.window_id()
    request_close(window)
    wait_for(lambda: map_state(window) == "IsUnMapped", 10, "the window to hide")
    silent = []
    cleanup.append(lambda: [s.close() for s in silent])
    for _ in range(40):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(agent.data_dir, "agent.sock"))
        silent.append(s)
    started = time.monotonic()
    code, err = second_start(agent, page)
    took = time.monotonic() - started
    check(code == 0, "the second start exited %d: %s" % (code, err))
    check("already running" not in err, "the second start says: %r" % err)
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the first agent's window to come back")
    check(agent.alive(), "the first agent ended")
    # The silent ones are let go in time; the agent still answers its page.
    expect_ok(page.call_one("shell_version"), "0.1.0")
    print("second_start_beside_silent_connections: 40 silent connections, the second start ended in %.1f s" % took)


def case_failed_startup(binary, cleanup):
    """A start-up failure exits 101 with one line on stderr; so does a start without a display."""
    agent = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(agent.cleanup)
    # A file where the data folder belongs: the store cannot be opened.
    os.makedirs(agent.env["XDG_DATA_HOME"], exist_ok=True)
    with open(agent.data_dir, "w") as f:
        f.write("not a folder")
    agent.start()
    check(agent.wait_exit() == 101, "a failed store did not exit 101")
    check("open activity db" in agent.stderr_text(), agent.stderr_text())

    headless = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(headless.cleanup)
    headless.env.pop("DISPLAY", None)
    headless.env.pop("WAYLAND_DISPLAY", None)
    headless.start()
    check(headless.wait_exit() == 101, "no display did not exit 101")
    lines = [line for line in headless.stderr_text().splitlines() if line.strip()]
    check(len(lines) == 1 and "display" in lines[0], "stderr: %r" % lines)
    check(not os.path.exists(headless.db_path), "the store was opened without a display")


# A page that reports where it is once, and asks for nothing more: only the window's own loads
# and the shell page's probes reach the server.
LOADED_PAGE = """<!doctype html><title>app</title><script>
fetch("/report", { method: "POST", body: JSON.stringify({ loaded: location.pathname }) });
</script>"""

# The shell page waits at most 15 s between probes; a probe and a load take little of the rest.
RETRY_BOUND = 40


def agent_on_failing_site(binary, cleanup, pages, held=()):
    """The agent started on /app.html of a FailingSite serving pages."""
    site = FailingSite(pages, held=held)
    cleanup.append(site.close)
    agent = Agent(binary, app_url="http://localhost:%d/app.html" % DEV_PORT)
    cleanup.append(agent.cleanup)
    agent.start()
    return agent, site


def start_on_failing_site(binary, cleanup, held=(), pages=None):
    """The agent on a FailingSite (LOADED_PAGE at /app.html, /page.html and /slow.html unless
    pages is given), once the application has loaded and the bridge answers."""
    pages = pages or {"/app.html": LOADED_PAGE, "/page.html": LOADED_PAGE, "/slow.html": LOADED_PAGE}
    agent, site = agent_on_failing_site(binary, cleanup, pages, held)
    check(site.next_report(30, "the first load") == {"loaded": "/app.html"}, "the application did not load")
    agent.wait_bridge()
    return agent, site


def open_path(agent, site, path):
    check(agent.http("POST", "/open", json.dumps({"path": path})) == (200, '{"opened":true}'), "POST /open")
    got = site.next_report(20, "the window to load " + path)
    check(got == {"loaded": path}, "POST /open of %s loaded %r" % (path, got))


def comes_back(agent, site, what):
    """The server answers again: the window finds it within the shell page's retry wait and
    opens the application, and POST "/open" then loads its path; "Open Corvane" shows it."""
    check(site.reports.empty(), "a page loaded while the server was down: %r" % list(site.reports.queue))
    back = time.monotonic()
    site.up = True
    got = site.next_report(RETRY_BOUND, "the window to open the application again after " + what)
    check(got == {"loaded": "/app.html"}, "after %s the window loaded %r" % (what, got))
    first = min(t for t, _ in site.answered if t >= back)
    open_path(agent, site, "/page.html")
    window = agent.window_id()
    request_close(window)
    wait_for(lambda: map_state(window) == "IsUnMapped", 10, "the window to hide")
    agent.tray_click("Open Corvane")
    wait_for(lambda: map_state(window) == "IsViewable", 10, "the window to come back")
    open_path(agent, site, "/app.html")
    check(agent.alive(), "the agent ended")
    check("Gdk-CRITICAL" not in agent.stderr_text(), "stderr: %s" % agent.stderr_text())
    return first - back


def case_window_recovers_from_failed_load(binary, cleanup):
    """The server of the window's page stops and POST "/open" sends the window there: the load
    fails, and the window goes back to the shell page, which retries until the server answers.
    A later end of the web process is recovered too."""
    agent, site = start_on_failing_site(binary, cleanup)
    site.up = False
    check(agent.http("POST", "/open", json.dumps({"path": "/page.html"})) == (200, '{"opened":true}'), "POST /open")
    time.sleep(5)  # the failed load, then two probes of the shell page, 3 s apart
    took = comes_back(agent, site, "a failed load")
    print("window_recovers_from_failed_load: the window reached the server %.1f s after it came back" % took)
    killed = web_processes(agent)
    check(len(killed) == 1, "web processes of the agent: %r" % killed)
    os.kill(killed[0], signal.SIGKILL)
    got = site.next_report(RETRY_BOUND, "the window to open the application after the web process ended")
    check(got == {"loaded": "/app.html"}, "after the web process ended the window loaded %r" % got)
    check(agent.alive(), "the agent ended")


def case_window_recovers_from_unanswered_load(binary, cleanup):
    """A server that takes the window's load and never answers it: the load has failed after
    its time limit (30 s), and the window goes back to the shell page, which opens the
    application."""
    agent, site = start_on_failing_site(binary, cleanup, held={"/slow.html"})
    sent = time.monotonic()
    check(agent.http("POST", "/open", json.dumps({"path": "/slow.html"})) == (200, '{"opened":true}'), "POST /open")
    got = site.next_report(30 + RETRY_BOUND, "the window to give up the unanswered load")
    took = time.monotonic() - sent
    check(got == {"loaded": "/app.html"} and took > 25, "%.1f s after the unanswered load: %r" % (took, got))
    open_path(agent, site, "/page.html")
    check(agent.alive(), "the agent ended")
    print("window_recovers_from_unanswered_load: the window opened the application again %.1f s after its load "
          "got no answer" % took)


def web_processes(agent):
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(agent.proc.pid)], capture_output=True,
                         text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines() if "WebProces" in line]


def pid_told(pid):
    """Whether the web process has written its pid to the engine and closed that socket (the
    last of its arguments names it)."""
    try:
        args = open("/proc/%d/cmdline" % pid).read().split("\0")
        if len(args) < 4 or not args[3].isdigit():
            return True
        return not os.readlink("/proc/%d/fd/%s" % (pid, args[3])).startswith("socket:")
    except FileNotFoundError:
        return True  # the socket is closed (or the process is gone)


def case_window_recovers_after_web_process_end(binary, cleanup):
    """The web engine's process is killed while the server is down: a new one shows the shell
    page, which retries until the server answers."""
    agent, site = start_on_failing_site(binary, cleanup)
    killed = web_processes(agent)
    check(len(killed) == 1, "web processes of the agent: %r" % killed)
    site.up = False
    os.kill(killed[0], signal.SIGKILL)
    wait_for(lambda: web_processes(agent) and web_processes(agent) != killed, 20, "a new web process")
    time.sleep(5)
    took = comes_back(agent, site, "the web process ended")
    print("window_recovers_after_web_process_end: the window reached the server %.1f s after it came back" % took)


# The time limit of a window load that gets no answer, and the least spacing of its recoveries.
LOAD_LIMIT = 30
SPACING = 3


def navigations_of(site, path, after=0.0):
    return [t for t, p in site.navigations if p == path and t > after]


def probes_of(site, path, after=0.0):
    return [t for t, p in site.probes if p == path and t > after]


def case_window_gives_up_unanswered_load_from_shell_page(binary, cleanup):
    """The shell page's probe is answered and its own navigation to the application never is:
    that load is given up after its time limit too, the window goes back to the shell page, and
    it opens the application once the server answers navigations again."""
    agent, site = agent_on_failing_site(binary, cleanup, {"/app.html": LOADED_PAGE})
    site.navigations_go.clear()
    sent = wait_for(lambda: navigations_of(site, "/app.html"), 30, "the shell page to open the application")[0]
    back = wait_for(lambda: probes_of(site, "/app.html", sent), LOAD_LIMIT + SPACING + 15,
                    "the window to give up its load and go back to the shell page")[0]
    check(back - sent > LOAD_LIMIT - 5, "the window went back %.1f s after its load started" % (back - sent))
    site.navigations_go.set()
    got = site.next_report(RETRY_BOUND, "the application to open once navigations are answered")
    check(got == {"loaded": "/app.html"}, "the window loaded %r" % got)
    check(agent.alive(), "the agent ended")
    print("window_gives_up_unanswered_load_from_shell_page: the shell page's navigation was given up after %.1f s"
          % (back - sent))


def case_window_recovers_after_two_web_process_ends(binary, cleanup):
    """The web process is killed, then the one that replaced it, within half a second of its
    start: the second end is answered too, and the window opens the application again."""
    agent, site = start_on_failing_site(binary, cleanup)
    first = web_processes(agent)
    check(len(first) == 1, "web processes of the agent: %r" % first)
    os.kill(first[0], signal.SIGKILL)
    second = wait_for(lambda: [pid for pid in web_processes(agent) if pid not in first], 20, "a new web process",
                      interval=0.02)
    appeared = time.monotonic()
    # A kill before the new process has told the engine its pid aborts the whole agent: that
    # abort is the engine's, so the kill waits for it.
    wait_for(lambda: pid_told(second[0]), 20, "the new web process to tell its pid", interval=0.01)
    time.sleep(max(0.0, appeared + 0.3 - time.monotonic()))
    os.kill(second[0], signal.SIGKILL)
    killed = time.monotonic()
    while not site.reports.empty():  # loaded before the second end
        site.reports.get()
    got = site.next_report(RETRY_BOUND, "the window to open the application after the second end")
    check(got == {"loaded": "/app.html"}, "after the second end the window loaded %r" % got)
    check(web_processes(agent), "no web process")
    open_path(agent, site, "/page.html")
    check(agent.alive(), "the agent ended")
    print("window_recovers_after_two_web_process_ends: the application was back %.1f s after the second end"
          % (time.monotonic() - killed))


def case_window_keeps_application_on_download(binary, cleanup):
    """The application follows a link to a file the engine does not show: the engine stops that
    load by its own policy decision (a download), and the window keeps the application as it is,
    without a reload."""
    page = """<!doctype html><title>app</title><script>
      const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
      report({ loaded: location.pathname }).then(() => {
        setTimeout(() => { location.href = "/file.bin"; }, 300);
        setTimeout(() => report({ still: location.pathname }), 8000);
      });
    </script>"""
    agent, site = start_on_failing_site(
        binary, cleanup, pages={"/app.html": page, "/file.bin": ("application/octet-stream", "\x00\x01" * 512)})
    got = site.next_report(20, "the application after its download")
    check(got == {"still": "/app.html"}, "after the download the window reported %r" % got)
    check(navigations_of(site, "/file.bin"), "the file was never asked for")
    loaded = navigations_of(site, "/app.html")
    check(len(loaded) == 1 and not probes_of(site, "/app.html", loaded[0]),
          "the window reloaded the application: navigations %r" % site.navigations)
    check(agent.alive(), "the agent ended")
    print("window_keeps_application_on_download: the application stayed across a download")


def case_window_keeps_committed_page_with_held_parts(binary, cleanup):
    """A page opened by POST "/open" whose image and script never arrive stays past the load's
    time limit: the limit ends when the load commits."""
    stuck = """<!doctype html><title>stuck</title><script>
      const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
      report({ loaded: location.pathname });
      setTimeout(() => report({ still: location.pathname }), %d);
    </script><img src="/never.png"><script src="/never.js"></script>""" % ((LOAD_LIMIT + 6) * 1000)
    agent, site = start_on_failing_site(
        binary, cleanup, held={"/never.png", "/never.js"},
        pages={"/app.html": LOADED_PAGE, "/stuck.html": stuck, "/never.png": "", "/never.js": ""})
    opened = time.monotonic()
    open_path(agent, site, "/stuck.html")
    got = site.next_report(LOAD_LIMIT + 30, "the page past the time limit")
    check(got == {"still": "/stuck.html"}, "past the time limit the window reported %r" % got)
    check(time.monotonic() - opened > LOAD_LIMIT + 3, "the report came early")
    check(not probes_of(site, "/app.html", opened) and not navigations_of(site, "/app.html", opened),
          "the window went back to the shell page: navigations %r" % site.navigations)
    check(agent.alive(), "the agent ended")
    print("window_keeps_committed_page_with_held_parts: the page stayed %.1f s with its parts unanswered"
          % (time.monotonic() - opened))


def case_window_recovers_at_most_once_per_spacing(binary, cleanup):
    """An application page that navigates to a refusing address as soon as it has loaded is sent
    back to the shell page each time, and never more often than the recoveries' spacing."""
    refused = "http://localhost:%d/" % free_port()
    page = """<!doctype html><title>app</title><script>
      fetch("/report", { method: "POST", body: JSON.stringify({ loaded: location.pathname }) })
        .then(() => { location.href = "%s"; });
    </script>""" % refused
    agent, site = agent_on_failing_site(binary, cleanup, {"/app.html": page})
    check(site.next_report(30, "the first load") == {"loaded": "/app.html"}, "the application did not load")
    first = navigations_of(site, "/app.html")[0]
    time.sleep(first + 20 - time.monotonic())
    loads = [t for t in navigations_of(site, "/app.html", first) if t <= first + 20]
    # Each load follows a recovery, and recoveries are at least the spacing apart.
    check(2 <= len(loads) <= 20 // SPACING + 1, "%d loads of the application in 20 s" % len(loads))
    check(agent.alive(), "the agent ended")
    print("window_recovers_at_most_once_per_spacing: %d loads of the application in 20 s" % len(loads))


if __name__ == "__main__":
    sys.exit(run_case(globals()))
