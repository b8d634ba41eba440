#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs all of them at once for SECONDS each
# (default 60), starting from the seed corpora in fuzz/corpus. The committed
# seeds are only read; what the run finds goes to a temporary directory.
# Any crash, sanitizer report or broken check fails the run and prints the
# input that caused it.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(fuzz_settings fuzz_eas_header fuzz_same_decoder fuzz_discord_embed)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

max_len() {
  case "$1" in
    fuzz_same_decoder) echo 65536 ;;  # seconds of audio at the lowest rates
    fuzz_settings) echo 8192 ;;
    fuzz_eas_header) echo 512 ;;
    *) echo 4096 ;;
  esac
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  "build-fuzz/bin/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$work/$t/" "$work/$t/corpus" "fuzz/corpus/$t" \
    >"$work/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t/log" | tail -1)"
    execs="$(grep -E '^stat::number_of_executed_units' "$work/$t/log" | awk '{print $2}')"
    echo "fuzz $t: ${execs:-?} inputs in ${seconds} s, no finding (${done_line:-no summary})"
  else
    failed=1
    echo "fuzz $t: FAILED"
    tail -n 60 "$work/$t/log"
    for artifact in "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
      [ -f "$artifact" ] || continue
      echo "input $(basename "$artifact") (base64): $(base64 -w0 "$artifact")"
    done
  fi
done
exit "$failed"
