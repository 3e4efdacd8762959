#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds each (default 20).
# Seeds come from fuzz/corpus/<target>; what a run finds goes to build-fuzz/corpus/<target>,
# so the checked-in seeds stay small. A crash, sanitizer report or leak fails the run.
set -euo pipefail
seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
targets=(fuzz_span_batch fuzz_open_request fuzz_store_columns fuzz_classify_lists
         fuzz_command_args fuzz_clean_title fuzz_handle_request)

summary=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log="$build/$target.log"
  echo "== $target: ${seconds}s"
  # -rss_limit_mb bounds memory; -timeout fails on any input slower than 10 s.
  if ! "$build/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: $target (log: $log)"
    exit 1
  fi
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  summary+=("$target: $runs executions in ${seconds}s")
done
printf '%s\n' "${summary[@]}"
