#!/usr/bin/env bash
# Runs the two loader harnesses (built by `make fuzz-build` into build/fuzz)
# for a while each, seeded with the committed saved models.
#   fuzz/run_fuzz.sh [seconds per harness, default 600]
# Corpora grow under build/fuzz/corpus-*; findings land in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for target in bytes json; do
  corpus="build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  case "$target" in
    bytes) seeds=(tests/data/saved_model_v2.bin tests/data/saved_model_v2_tp_scale.bin tests/data/saved_model_v2_ti.bin); extra=() ;;
    json) seeds=(tests/data/saved_model_v2.json tests/data/saved_model_v2_tp_scale.json tests/data/saved_model_v2_ti.json); extra=(-dict=fuzz/json.dict) ;;
  esac
  cp -n "${seeds[@]}" "$corpus/" 2>/dev/null || true
  log="build/fuzz/fuzz_load_$target.log"
  if ! "build/fuzz/fuzz_load_$target" "$corpus" "${extra[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=262144 -artifact_prefix="build/fuzz/crash-$target-" -print_final_stats=1 \
      >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_load_$target: finding above (full log: $log)" >&2
    exit 1
  fi
  echo "fuzz_load_$target: $(grep -o 'Done [0-9]* runs' "$log" | tail -n 1), no crash, leak or hang"
done
