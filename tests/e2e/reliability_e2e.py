#!/usr/bin/env python3
"""Reliability of the real agent: python3 reliability_e2e.py CASE AGENT_BINARY (under xvfb-run).

crash_mid_upload     SIGKILL in the middle of a 10,000-span upload, 20 times
second_agent_starts  ten starts of a second agent on the same data folder
"""

import hashlib
import http.client
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Agent, Failure, check, free_port, now_ms, run_case, wait_for  # noqa: E402

KEY = "reliability-key"
SPANS_PER_UPLOAD = 10000
BATCH = 500  # about 60 KiB a body, well under the body limit


def scratch_root():
    """A folder on tmpfs when there is one: a killed process loses nothing that reached the
    page cache, so this tests the same thing faster than a disk."""
    import tempfile
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="corvane-reliability-", dir=base)


def store_key(agent):
    agent.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('bridgeKey', ?)",
                  ("sha256:" + hashlib.sha256(KEY.encode()).hexdigest(),))


def batch_body(host, base, first, count):
    spans = [{"host": host, "title": "page %d" % i, "startTs": base + i * 1000, "endTs": base + i * 1000 + 60000}
             for i in range(first, first + count)]
    return json.dumps({"spans": spans})


def integrity(db_path):
    # A read-write connection: it rolls back a journal the killed agent left, as the next start would.
    import sqlite3
    con = sqlite3.connect(db_path, timeout=5)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


def upload_until_killed(agent, host, base, kill_after, rng):
    """Uploads the 10,000 spans in batches over one connection; a killer thread sends SIGKILL a
    few milliseconds after the reply to batch kill_after arrived, so the kill lands while the
    next batch is being stored. Gives the spans whose reply was received in full."""
    returned = []
    replies = threading.Event()
    done = threading.Event()

    def killer():
        if replies.wait(60):
            time.sleep(rng.uniform(0.0, 0.04))
        agent.proc.send_signal(signal.SIGKILL)
        done.set()

    thread = threading.Thread(target=killer, daemon=True)
    thread.start()
    conn = http.client.HTTPConnection("127.0.0.1", agent.bridge_port, timeout=30)
    sent = 0
    try:
        for n, first in enumerate(range(0, SPANS_PER_UPLOAD, BATCH)):
            body = batch_body(host, base, first, BATCH)
            conn.request("POST", "/spans", body=body,
                         headers={"Authorization": "Bearer " + KEY, "Content-Type": "application/json"})
            sent += BATCH
            reply = conn.getresponse()
            text = reply.read().decode()
            # Fully received: every span of this batch was stored before the reply left.
            check(reply.status == 200 and text == '{"accepted":%d}' % BATCH, "upload answered %d %s" % (reply.status, text))
            returned.extend(range(first, first + BATCH))
            if n + 1 == kill_after:
                replies.set()
    except (OSError, http.client.HTTPException):
        pass  # the kill cut the connection
    finally:
        conn.close()
        replies.set()
    check(done.wait(60), "the agent was not killed")
    agent.proc.wait(10)
    return returned, sent


def case_crash_mid_upload(binary, cleanup):
    """20 times: SIGKILL mid-upload; integrity "ok"; restart; every span whose reply arrived is there."""
    root = scratch_root()
    agent = Agent(binary, root=root, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(lambda: __import__("shutil").rmtree(root, ignore_errors=True))
    cleanup.append(agent.cleanup)
    agent.start()
    agent.wait_bridge()
    agent.proc.kill()
    agent.proc.wait()
    store_key(agent)

    rng = random.Random(20240102)
    base = now_ms() - 6 * 3600 * 1000
    expected = {}  # host -> the span numbers whose upload reply arrived
    runs, sent_total, checked_rows, cut_mid_batch = 20, 0, 0, 0
    started = time.monotonic()
    for run in range(runs):
        agent.start()
        agent.wait_bridge()
        # Every span returned before an earlier kill is still there after this restart.
        for host, numbers in expected.items():
            rows = agent.query("SELECT start_ts FROM spans WHERE signal_key = ?", ("web::" + host,))
            stored = {(ts - base) // 1000 for (ts,) in rows}
            missing = [n for n in numbers if n not in stored]
            check(not missing, "run %d: %d returned spans of %s are missing" % (run, len(missing), host))
            checked_rows += len(numbers)
        host = "crash%d.example" % run
        returned, sent = upload_until_killed(agent, host, base, rng.randint(1, SPANS_PER_UPLOAD // BATCH - 1), rng)
        sent_total += sent
        check(agent.proc.returncode == -signal.SIGKILL, "the agent ended otherwise: %r" % agent.proc.returncode)
        check(returned, "run %d: no batch was answered before the kill" % run)
        expected[host] = returned
        result = integrity(agent.db_path)
        check(result == [("ok",)], "run %d: integrity_check gave %r" % (run, result))
        # Spans of the batch in flight may be stored in part: each insert commits alone.
        stored = agent.query("SELECT COUNT(*) FROM spans WHERE signal_key = ?", ("web::" + host,))[0][0]
        check(len(returned) <= stored <= sent, "run %d: %d stored, %d returned, %d sent" % (run, stored, len(returned), sent))
        if len(returned) < stored < len(returned) + BATCH:
            cut_mid_batch += 1

    # The last restart, and the last check.
    agent.start()
    agent.wait_bridge()
    for host, numbers in expected.items():
        count = agent.query("SELECT COUNT(*) FROM spans WHERE signal_key = ?", ("web::" + host,))[0][0]
        check(count >= len(numbers), "%s: %d rows, %d returned" % (host, count, len(numbers)))
        checked_rows += len(numbers)
    print("crash_mid_upload: %d kills survived (%d in the middle of storing a batch), %d spans sent, "
          "%d returned-span row checks, %.1f s" % (runs, cut_mid_batch, sent_total, checked_rows, time.monotonic() - started))


def case_second_agent_starts(binary, cleanup):
    """Ten second starts on the same data folder exit 0 and never open activity.db."""
    agent = Agent(binary, app_url="http://localhost:%d/" % free_port(), with_bus=False)
    cleanup.append(agent.cleanup)
    agent.start()
    agent.wait_bridge()
    trace_dir = os.path.join(agent.root, "traces")
    os.makedirs(trace_dir)
    for i in range(10):
        trace = os.path.join(trace_dir, "second-%d.txt" % i)
        log = open(os.path.join(agent.root, "second-%d.log" % i), "wb")
        proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, binary],
                                env=agent.env, stdout=log, stderr=log)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise Failure("second start %d did not end" % i)
        finally:
            log.close()
        check(code == 0, "second start %d exited %d" % (i, code))
        with open(trace) as f:
            lines = f.readlines()
        # The trace works: the second start did open the lock file.
        check(any("agent.lock" in line for line in lines), "second start %d: no trace of the lock file" % i)
        opened = [line for line in lines if "activity.db" in line]
        check(not opened, "second start %d opened the store: %s" % (i, opened[:2]))
        check(agent.alive(), "the first agent ended")
    status, body = agent.http("GET", "/health")
    check(status == 200 and body == '{"app":"corvane-desktop"}', "the first agent stopped answering")
    print("second_agent_starts: 10 second starts exited 0 without opening activity.db")


if __name__ == "__main__":
    sys.exit(run_case(globals()))
