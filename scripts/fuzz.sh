#!/bin/bash
# Builds the fuzz targets of tests/fuzz as libFuzzer programs (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz, and runs
# each one, or the one named, for a while on a copy of its corpus.
#
#   scripts/fuzz.sh [name|all] [seconds]    defaults: all, 60 seconds each
#
# A target's own libFuzzer flags come from its vantrel_fuzzer(... FLAGS ...)
# call. Inputs that fail are kept in build-fuzz/fuzz-findings/fuzz_<name>/;
# the grown corpus in build-fuzz/fuzz-work/fuzz_<name>/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:-all}
seconds=${2:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

case "$seconds" in
    '' | *[!0-9]*)
        echo "usage: $0 [name|all] [seconds]" >&2
        exit 2
        ;;
esac

# The sanitizers come with the fuzzer flags; the tree's own sanitizer
# option stays empty so the two sets do not meet. -O1 keeps assertions.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DVANTREL_LIBFUZZER=ON -DVANTREL_SANITIZE= -DVANTREL_BUILD_BENCH=OFF >/dev/null

if [ "$name" = all ]; then
    cmake --build "$build" -j"$(nproc)" --target vantrel_fuzzers
    pattern='fuzz_*.fuzz'
else
    cmake --build "$build" -j"$(nproc)" --target "fuzz_$name"
    pattern="fuzz_$name.fuzz"
fi

mapfile -t descriptions < <(find "$build" -name "$pattern" -type f | sort)
if [ ${#descriptions[@]} -eq 0 ]; then
    echo "no fuzz target matches '$name'" >&2
    exit 2
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# ASan's quarantine of freed memory (256 MiB by default) would count against
# the RSS limit; options already set win.
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
failed=0
for description in "${descriptions[@]}"; do
    program=${description%.fuzz}
    target=$(basename "$program")
    { read -r corpus; read -r flags || true; } <"$description"

    work="$build/fuzz-work/$target"
    findings="$build/fuzz-findings/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$findings"
    cp -R "$corpus"/. "$work/corpus/"
    touch "$work/started"

    echo "== $target: ${seconds}s on $(find "$work/corpus" -type f | wc -l) seeds${flags:+, $flags}"
    rc=0
    # shellcheck disable=SC2086 # the flags are separate words
    "$program" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 \
        -print_final_stats=1 -artifact_prefix="$findings/" $flags >"$work/log" 2>&1 || rc=$?

    # A run that stopped early has no final stats: the last status line counts.
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | awk '{print $2}' | tail -1 || true)
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | awk '{print $2}' | tail -1 || true)
    last=$(grep -E '^#[0-9]+' "$work/log" | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}' || true)
    ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}' || true)
    grown=$(find "$work/corpus" -type f | wc -l)
    [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' <<<"$last" | tr -d '#' || true)
    echo "   ${runs:-?} runs (${speed:-?}/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus $grown inputs"

    mapfile -t found < <(find "$findings" -type f -newer "$work/started" | sort)
    if [ "$rc" -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
        failed=1
        echo "   FOUND (exit $rc):"
        grep -E 'ERROR: |SUMMARY: |runtime error|out-of-memory|malloc\(' "$work/log" | head -n 10 | sed 's/^/     /' || true
        for input in "${found[@]}"; do
            echo "     input: $input (replay: $program $input)"
        done
        echo "   log: $work/log"
    else
        echo "   nothing found; to keep new seeds: $program -merge=1 $corpus $work/corpus"
    fi
done
exit "$failed"
