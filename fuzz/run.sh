#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds each (default 20).
# Seeds come from fuzz/corpus/<target>; what a run finds goes to build-fuzz/corpus/<target>,
# so the checked-in seeds stay small. A crash, sanitizer report or leak fails the run.
set -euo pipefail
seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
targets=(fuzz_span_batch fuzz_open_request fuzz_store_columns fuzz_classify_lists
         fuzz_command_args fuzz_clean_title fuzz_handle_request fuzz_http_framing)

summary=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log="$build/$target.log"
  echo "== $target: ${seconds}s"
  # -rss_limit_mb bounds memory; -timeout fails on any input slower than 10 s.
  limits=(-rss_limit_mb=2048)
  asan="${ASAN_OPTIONS:-}"
  if [[ "$target" == fuzz_http_framing ]]; then
    # Its inputs stand for streams of up to 32 MiB: a parser that kept one would make an
    # allocation past 16 MiB, or pass the RSS limit (a small quarantine keeps freed blocks
    # from counting). A connection's parser holds at most 576 KiB.
    limits=(-rss_limit_mb=512 -malloc_limit_mb=16)
    asan="quarantine_size_mb=16${asan:+:$asan}"
  fi
  if ! ASAN_OPTIONS="$asan" "$build/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: $target (log: $log)"
    exit 1
  fi
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  summary+=("$target: $runs executions in ${seconds}s")
done
printf '%s\n' "${summary[@]}"
