#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz
# target for a bounded time, as many side by side as there are cores
# (FUZZ_JOBS to choose), so that each has a core of its own and the whole
# ends within FUZZ_SECONDS x ceil(targets / jobs) and a little. Seeds come from
# tests/fuzz/corpus/<target>/ (never written to); what a run finds grows in
# build/fuzz/run/<target>/corpus/, and an input that fails is saved in
# build/fuzz/run/<target>/ with the command that replays it.
#
#   scripts/fuzz.sh [seconds per target] [target...]   (default: 30, all)
#   FUZZ_SECONDS=600 scripts/fuzz.sh
#   FUZZ_JOBS=2 scripts/fuzz.sh          (default: nproc)
#
# Exits non-zero when a target fails or does not build.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-30}}
shift $(( $# > 0 ? 1 : 0 ))

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1

bin=build/fuzz/tests/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cc; do t=$(basename "$f" _fuzz.cc); targets+=("$t"); done
fi

# Per-target settings: the longest input, and a dictionary where one helps.
options_for() {
  case "$1" in
    reply|get_line) echo "-max_len=20000 -dict=tests/fuzz/smtp.dict" ;;
    address_list) echo "-max_len=4096 -dict=tests/fuzz/smtp.dict" ;;
    subject) echo "-max_len=4096 -dict=tests/fuzz/subject.dict" ;;
    body) echo "-max_len=8192" ;;
    tools_options) echo "-max_len=2048 -dict=tests/fuzz/tools.dict" ;;
    tools_trap_input|tools_mail_view) echo "-max_len=16384 -dict=tests/fuzz/tools.dict" ;;
    sink_commands) echo "-max_len=8192 -dict=tests/fuzz/sink.dict" ;;
    relay_transcript) echo "-max_len=8192 -dict=tests/fuzz/sink.dict" ;;
    tools_config) echo "-max_len=8192 -dict=tests/fuzz/config.dict" ;;
    tools_lifetime) echo "-max_len=64" ;;
    queue_control) echo "-max_len=4096 -dict=tests/fuzz/queue.dict" ;;
    upstream_replies) echo "-max_len=8192 -dict=tests/fuzz/upstream.dict" ;;
    *) echo "-max_len=4096" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

parallel=${FUZZ_JOBS:-$(nproc)}
[ "$parallel" -ge 1 ] 2>/dev/null || parallel=1
rounds=$(( (${#targets[@]} + parallel - 1) / parallel ))
echo "=== fuzz: ${#targets[@]} targets, $seconds s each, $parallel at a time (about $(( rounds * seconds )) s)"
for t in "${targets[@]}"; do
  # A new target starts when one of those running has ended.
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run=build/fuzz/run/$t
  mkdir -p "$run/corpus"
  rm -f "$run/rc"
  (
    # shellcheck disable=SC2046
    "$bin/fuzz_$t" $(options_for "$t") -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" "tests/fuzz/corpus/$t" >"$run/log" 2>&1
    echo $? >"$run/rc"
  ) &
done
wait

status=0
printf '%-18s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for t in "${targets[@]}"; do
  run=build/fuzz/run/$t
  rc=$(cat "$run/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$run/log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$run/log" | tail -n 1 | cut -d' ' -f2)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (see $run/log)"
    status=1
    for a in "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*; do
      [ -e "$a" ] && result+="; replay: $bin/fuzz_$t $a"
    done
  fi
  printf '%-18s %12s %10s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
