#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers)
# in build-fuzz and runs each one for the given number of seconds (default 30) on a copy of its
# seed corpus, so the committed corpus stays as it is. Prints one line per target with the
# executions reached; exits non-zero when any target crashed, hung, leaked, ran out of memory or
# reported a sanitizer finding. Logs and the inputs that failed stay in build-fuzz/fuzz-run.
set -euo pipefail
seconds=${1:-30}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target, default 30]" >&2
  exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build-fuzz"
run="$build/fuzz-run"

targets=()
for src in "$top"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("${name%_fuzz}")
done

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLARK_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

# The stores flush every write to disk; on tmpfs that costs nothing, on a disk it holds a target
# to a few dozen executions per second.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_root=/dev/shm; else tmp_root="$run/tmp"; fi
rm -rf "$run"
mkdir -p "$run" "$tmp_root"

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
findings='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ERROR: libFuzzer|ALARM: working on the last Unit|invariant broken'

failed=0
for t in "${targets[@]}"; do
  dir="$run/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$top/fuzz/corpus/$t" ]; then cp -R "$top/fuzz/corpus/$t/." "$dir/corpus/"; fi
  # Each run gets its own temporary folder (the fuzzer makes its working folder inside it), so
  # whatever a crashed run leaves behind is removed here.
  tmp=$(mktemp -d "$tmp_root/lark-fuzz-run-XXXXXX")
  rc=0
  (cd "$dir" && TMPDIR="$tmp" "$build/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
     -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus") >"$dir/log" 2>&1 || rc=$?
  rm -rf "$tmp"

  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9][0-9]*\).*/\1/p' "$dir/log" | tail -n 1)
  if [ -z "$executions" ]; then
    executions=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$dir/log" | tail -n 1)
  fi
  status=ok
  if [ "$rc" -ne 0 ] || grep -Eq "$findings" "$dir/log" || [ -n "$(ls -A "$dir/artifacts")" ]; then
    status="FAILED (exit $rc; log: $dir/log)"
    failed=1
  fi
  printf 'fuzz %-16s %10s executions in %ss  %s\n' "$t" "${executions:-?}" "$seconds" "$status"
  if [ "$status" != ok ]; then
    grep -E -A12 "$findings" "$dir/log" | head -n 40 >&2 || tail -n 40 "$dir/log" >&2
  fi
done
exit "$failed"
