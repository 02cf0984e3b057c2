#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each one for a
# bounded time (FUZZ_SECONDS, default 60). Seeds come from the synthetic fixtures
# written below and, when present, the real EDID images beside the repository.
# Exit status: non-zero when a build fails or a target finds a crash.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMODELOOM_WERROR=ON -DMODELOOM_BENCH=OFF >/dev/null
targets=()
for src in "$repo"/tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
ninja -C "$build" -j"$jobs" "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

seed_edid() {  # flags byte, modes, then an image file
  local corpus="$1" name="$2" image="$3"
  { printf '\x33'; printf '\x80\x07\x38\x04\x3c\x00'; printf '\x00\x0a\xa0\x05\x90\x00'; printf '\x00\x0f\x70\x08\x3c\x00'
    cat "$image"; } >"$corpus/$name"
}

status=0
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus" "$work/artifacts-$t"
  if [ "$t" = edid_add_modes_fuzz ]; then
    header='\x00\xff\xff\xff\xff\xff\xff\x00'
    { printf "$header"; head -c 120 /dev/zero; } >"$work/bare.bin"
    seed_edid "$corpus" bare "$work/bare.bin"
    real="$repo/../shared/fixtures/edid-real"
    if [ -d "$real" ]; then
      for f in "$real"/*; do
        [ "$(basename "$f")" = README.md ] && continue
        seed_edid "$corpus" "real-$(basename "$f")" "$f"
      done
    fi
  else
    printf '\x80\x07\x00\x00\x38\x04\x00\x00\x3c\x00\x00\x00\x00' >"$corpus/1080p60"
    printf '\x00\x0a\x00\x00\xa0\x05\x00\x00\x90\x00\x00\x00\x01' >"$corpus/1440p144"
  fi
  echo "== $t: ${seconds}s"
  if ! "$build/tests/fuzz/$t" "$corpus" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$t/" 2>"$work/$t.log"; then
    status=1
    tail -n 60 "$work/$t.log"
    mkdir -p "$build/crashes"
    cp -r "$work/artifacts-$t"/. "$build/crashes/" 2>/dev/null || true
    echo "== $t FAILED; inputs kept in $build/crashes"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov:" "$work/$t.log" | tail -n 3
  fi
done
exit $status
