#!/usr/bin/env bash
# The agent at rest: started under Xvfb with its own HOME and XDG folders, its window
# closed (hidden) once the page has loaded a blank local page, then its CPU time over
# REST_SECONDS (default 60), its peak resident memory and its thread count, the agent
# process alone (the web engine's own processes are not counted).
#
#   bench/agent_rest.sh AGENT_BINARY CLOSE_WINDOW_HELPER
set -euo pipefail

AGENT=${1:?agent binary}
CLOSER=${2:?close_window helper}
REST_SECONDS=${REST_SECONDS:-60}
BUDGET_PERCENT=1

if [ "${AGENT_REST_INNER:-}" != 1 ]; then
  command -v xvfb-run >/dev/null || { echo "agent_rest: xvfb-run missing" >&2; exit 1; }
  AGENT_REST_INNER=1 exec xvfb-run -a bash "$0" "$@"
fi

work=$(mktemp -d /tmp/corvane-agent-rest-XXXXXX)
agent_pid=""
page_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null && wait "$page_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# A blank page for the window to open, so no page keeps polling.
mkdir -p "$work/page" "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
echo '<!doctype html><title>blank</title>' > "$work/page/index.html"
page_port=$(free_port)
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/page" >/dev/null 2>&1 &
page_pid=$!

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
export CORVANE_APP_URL="http://127.0.0.1:$page_port/"
export CORVANE_BRIDGE_PORT=$(free_port)
"$AGENT" >"$work/agent.log" 2>&1 &
agent_pid=$!

# Wait for the window, then close it: the agent keeps running in the tray.
closed=0
for _ in $(seq 1 100); do
  kill -0 "$agent_pid" 2>/dev/null || { echo "agent_rest: the agent ended early" >&2; cat "$work/agent.log" >&2; exit 1; }
  if "$CLOSER" "Corvane Desktop" 2>/dev/null; then closed=1; break; fi
  sleep 0.1
done
[ "$closed" = 1 ] || { echo "agent_rest: no window titled Corvane Desktop" >&2; exit 1; }
sleep 5  # let start-up work and the page load settle

# CPU time in ns of the agent: user and system time of the process, which keeps the time of
# threads that have ended (summing the live threads' schedstat loses it, and can go backwards).
ticks=$(getconf CLK_TCK)
cpu_ns() { awk -v hz="$ticks" '{sub(/^.*\) /, ""); printf "%.0f", ($12 + $13) * 1e9 / hz}' /proc/"$agent_pid"/stat; }
t0=$(cpu_ns)
start=$(date +%s.%N)
sleep "$REST_SECONDS"
t1=$(cpu_ns)
end=$(date +%s.%N)
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")

awk -v t0="$t0" -v t1="$t1" -v hz=1000000000 -v s="$start" -v e="$end" -v hwm="$hwm_kib" -v rss="$rss_kib" -v threads="$threads" \
  -v budget="$BUDGET_PERCENT" 'BEGIN {
  pct = (t1 - t0) / hz / (e - s) * 100
  printf "\n%-58s %12s %12s %10s %10s  %s\n", "figure", "value", "floor", "ratio", "budget", "verdict"
  printf "%-58s %11.4f%% %12s %10s %10s  %s\n", "agent at rest, CPU of one core over " int(e - s + 0.5) " s", pct, "-", "-", "< " budget "%", (pct < budget ? "met" : "MISSED")
  printf "%-58s %9.1f MiB %12s %10s %10s  %s\n", "agent peak resident memory (VmHWM, agent process)", hwm / 1024, "-", "-", "-", "reported"
  printf "%-58s %9.1f MiB %12s %10s %10s  %s\n", "agent resident memory at the end (VmRSS)", rss / 1024, "-", "-", "-", "reported"
  printf "%-58s %12d %12s %10s %10s  %s\n", "agent threads at rest", threads, "-", "-", "-", "reported"
}'
