#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them.
#
#   tests/fuzz/run.sh fuzz    BUILD_DIR   every target for FUZZ_SECONDS (default 120)
#                                         each, then a table of speed and coverage
#   tests/fuzz/run.sh regress BUILD_DIR   every target once over each file of its
#                                         seed corpus; fails on any crash
#
# Environment: FUZZ_SECONDS, FUZZ_JOBS (build jobs, default nproc), FUZZ_CXX
# (default clang++-15), FUZZ_TARGETS (names to run, default all).
# Inputs found while fuzzing go to BUILD_DIR/corpus/<name>; a crash leaves its
# input in BUILD_DIR/artifacts/. To keep one as a regression case, copy it
# into tests/fuzz/corpus/<name>/.
set -euo pipefail

usage() {
  echo "usage: $0 fuzz|regress BUILD_DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
mode=$1
case $mode in fuzz | regress) ;; *) usage ;; esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
seconds=${FUZZ_SECONDS:-120}
jobs=${FUZZ_JOBS:-$(nproc)}
cxx=${FUZZ_CXX:-clang++-15}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (Debian packages clang-15 and libfuzzer-15-dev)" >&2
  exit 1
fi

# The targets are the <name>_fuzz.cpp files beside this script.
targets=()
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for src in "$here"/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzz}" >/dev/null

# Readable stack traces when something is found.
for s in llvm-symbolizer-15 llvm-symbolizer; do
  if path=$(command -v "$s"); then
    export ASAN_SYMBOLIZER_PATH=$path UBSAN_SYMBOLIZER_PATH=$path
    break
  fi
done
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

artifacts=$build/artifacts
logs=$build/logs
mkdir -p "$artifacts" "$logs"

failed=0

regress() {
  local name=$1 corpus=$here/corpus/$1
  local files=("$corpus"/*)
  if [[ ! -e ${files[0]} ]]; then
    echo "fuzz regress: $name has no corpus" >&2
    failed=1
    return
  fi
  if "$build/${name}_fuzz" -timeout=30 -artifact_prefix="$artifacts/$name-" "${files[@]}" \
    >"$logs/$name.regress.log" 2>&1; then
    printf 'fuzz regress: %-14s %3d inputs ok\n' "$name" "${#files[@]}"
  else
    printf 'fuzz regress: %-14s FAILED (log: %s)\n' "$name" "$logs/$name.regress.log" >&2
    tail -n 40 "$logs/$name.regress.log" >&2
    failed=1
  fi
}

# One row of the table: target, executions, executions per second, coverage
# (cov: edges, ft: features) and corpus size from libFuzzer's final lines.
rows=()
fuzz() {
  local name=$1 work=$build/corpus/$1 log=$logs/$1.fuzz.log
  local dict=()
  mkdir -p "$work"
  [[ -f $here/$name.dict ]] && dict=(-dict="$here/$name.dict")
  local result=ok
  if ! "$build/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$artifacts/$name-" "${dict[@]}" "$work" "$here/corpus/$name" \
    >"$log" 2>&1; then
    result="CRASH, see $log"
    failed=1
  fi
  local execs rate status cov ft corp
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  status=$(grep -aE '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$status")
  rows+=("$(printf '%-14s %12s %10s %8s %8s %8s  %s' "$name" "${execs:--}" "${rate:--}" \
    "${cov:--}" "${ft:--}" "${corp:--}" "$result")")
}

for name in "${targets[@]}"; do
  if [[ $mode == regress ]]; then
    regress "$name"
  else
    echo "fuzz: $name for ${seconds}s" >&2
    fuzz "$name"
  fi
done

if [[ $mode == fuzz ]]; then
  printf '%-14s %12s %10s %8s %8s %8s  %s\n' target execs exec/s cov ft corpus result
  printf '%s\n' "${rows[@]}"
fi
exit $failed
