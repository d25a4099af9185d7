#!/bin/bash
# Runs every fuzz target of build/fuzz for SECONDS each, at most JOBS at once.
# New inputs go to build/fuzz/corpus/<target> (the seeds of tests/fuzz/corpus
# are read, never written); a crash, leak or hang leaves its input under
# build/fuzz/findings/ and makes the run fail. With FUZZ_RESULTS set, that file
# gets one line per target, "passed NAME" or "failed NAME LOG".
#     scripts/fuzz.sh SECONDS [JOBS] [TARGET...]
set -u
seconds=${1:?seconds per target}
jobs=${2:-4}
shift $(( $# >= 2 ? 2 : 1 ))
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/tests/fuzz/*_fuzz; do
    targets+=("$(basename "$binary" _fuzz)")
  done
fi
mkdir -p "$build/findings" "$build/logs"
results=${FUZZ_RESULTS:-}
[ -z "$results" ] || : >"$results"
run_one() {
  local name=$1
  mkdir -p "$build/corpus/$name"
  local seeds=()
  [ -d "$root/tests/fuzz/corpus/$name" ] && seeds=("$root/tests/fuzz/corpus/$name")
  if nice -n 10 "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
      "$build/corpus/$name" "${seeds[@]}" >"$build/logs/$name.log" 2>&1; then
    # One short line: libFuzzer's own closing line is wider than a terminal.
    echo "fuzz $name: passed, $(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/logs/$name.log" | tail -1 |
      sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+).*/\1 runs, coverage \2/')"
    [ -z "$results" ] || echo "passed $name" >>"$results"
  else
    echo "fuzz $name: FAILED, see $build/logs/$name.log"
    tail -30 "$build/logs/$name.log"
    [ -z "$results" ] || echo "failed $name $build/logs/$name.log" >>"$results"
    return 1
  fi
}
export -f run_one
export build root seconds results
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
