#!/usr/bin/env bash
# Runs the fuzz targets side by side for a set time each, then prints per target the
# executions per second and the total executions (from libFuzzer's final stats).
# New corpus entries and crash reproducers go to the scratch folder, never into the
# repository. Fails when any target finds a crash, a hang or a leak.
#
#   tests/fuzz/run_fuzz.sh BUILD_DIR SECONDS SCRATCH_DIR [TARGET...]
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS SCRATCH_DIR [TARGET...]" >&2
  exit 2
fi
build=$1 seconds=$2 scratch=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_reply fuzz_reply6 fuzz_options fuzz_dns fuzz_whois)

# Longest input per target: a run of datagram records, a command line, one 512-byte
# DNS answer with some slack, a whois reply of the 8191 bytes the lookup keeps.
declare -A max_len=([fuzz_reply]=4096 [fuzz_reply6]=4096 [fuzz_options]=1024 [fuzz_dns]=600 [fuzz_whois]=8400)

pids=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/$t" ]; then
    echo "run_fuzz: $build/$t is not built" >&2
    exit 2
  fi
  mkdir -p "$scratch/corpus/$t" "$scratch/artifacts/$t"
  rm -f "$scratch/artifacts/$t"/*
  dict=()
  [ -f "$here/$t.dict" ] && dict=("-dict=$here/$t.dict")
  # close_fd_mask=3 sends the tool's own output to /dev/null; libFuzzer keeps a copy of
  # standard error for its stats and for the sanitizer reports.
  "$build/$t" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=3 -timeout=10 \
    -max_len="${max_len[$t]:-4096}" -artifact_prefix="$scratch/artifacts/$t/" "${dict[@]}" \
    "$scratch/corpus/$t" "$here/corpus/$t" >"$scratch/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-14s %12s %14s %8s  %s\n' target "exec/s" executions "new" result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  log="$scratch/$t.log"
  final_stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  result=ok
  artifacts=$(ls "$scratch/artifacts/$t" 2>/dev/null)
  if [ $rc -ne 0 ] || [ -n "$artifacts" ]; then
    result="FAILED (status $rc)"
    failed=1
  fi
  printf '%-14s %12s %14s %8s  %s\n' "$t" "$(final_stat average_exec_per_sec)" "$(final_stat number_of_executed_units)" \
    "$(final_stat new_units_added)" "$result"
done

if [ $failed -ne 0 ]; then
  for t in "${targets[@]}"; do
    artifacts=$(ls "$scratch/artifacts/$t" 2>/dev/null)
    [ -z "$artifacts" ] && grep -q '^Done [0-9]* runs' "$scratch/$t.log" && continue
    echo
    echo "---- $t: $scratch/$t.log"
    if grep -q -E '(==ERROR|runtime error|fuzz check failed|ALARM)' "$scratch/$t.log"; then
      grep -E -A40 '(==ERROR|runtime error|fuzz check failed|ALARM)' "$scratch/$t.log" | head -60
    else
      tail -n 15 "$scratch/$t.log"
    fi
    for a in $artifacts; do echo "reproducer: $scratch/artifacts/$t/$a"; done
  done
  exit 1
fi
