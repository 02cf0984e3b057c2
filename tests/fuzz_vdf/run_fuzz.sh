#!/usr/bin/env bash
# Builds the key/value parser's libFuzzer target with clang into build/fuzz-vdf and
# runs it for a bounded time (FUZZ_SECONDS, default 60), seeded with the checked-in
# key/value fixtures. Exit status: non-zero when the build fails or a crash is found.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build/fuzz-vdf}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMODELOOM_WERROR=ON -DMODELOOM_BENCH=OFF >/dev/null
ninja -C "$build" -j"$jobs" vdf_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
mkdir -p "$corpus" "$work/artifacts"
cp "$repo"/tests/fixtures/vdf/*.vdf "$repo"/tests/fixtures/vdf/*.acf "$corpus/"
printf '\xef\xbb\xbf"a" { "b" "c\\"d\\\\e\\n" // note\n }' >"$corpus/bom-escapes"
printf 'a{b{c{d{e f}}}} } stray' >"$corpus/bare-nested"

echo "== vdf_fuzz: ${seconds}s"
if ! "$build/tests/fuzz_vdf/vdf_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" 2>"$work/vdf_fuzz.log"; then
  tail -n 60 "$work/vdf_fuzz.log"
  mkdir -p "$build/crashes"
  cp -r "$work/artifacts"/. "$build/crashes/" 2>/dev/null || true
  echo "== vdf_fuzz FAILED; inputs kept in $build/crashes"
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov:" "$work/vdf_fuzz.log" | tail -n 3
