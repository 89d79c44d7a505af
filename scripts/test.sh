#!/usr/bin/env bash
# Installs what Elvora needs, then builds and runs every test: once in the normal build, once
# with AddressSanitizer and UndefinedBehaviorSanitizer, the threaded runs once more under
# ThreadSanitizer, and briefly under libFuzzer.
# FUZZ_SECONDS sets how long each fuzz target runs (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

step() { printf '\n==== %s ====\n' "$*"; }

step "Installing packages"
bash scripts/install-deps.sh

step "Normal build and tests"
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs")

step "Sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DELVORA_SANITIZE=ON \
    -DELVORA_WERROR=ON -DELVORA_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
(cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs")

step "Thread sanitizer: the runs that use worker threads"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DELVORA_TSAN=ON \
    -DELVORA_WERROR=ON -DELVORA_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target test_analysis test_gemini_client test_fitting
suppressions="$(pwd)/tests/tsan.supp"
(cd build-tsan &&
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
    ctest --output-on-failure -j"$jobs" -R "^(AnalysisTest|AnalyzeCommand|GeminiClient|Fitting)")

step "Fuzz targets (${fuzz_seconds} s each)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DELVORA_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fuzz_silencedetect_log fuzz_check_setting fuzz_helper_output \
    fuzz_resolve fuzz_read_review fuzz_parse_category_response
for target in silencedetect_log check_setting helper_output resolve read_review \
    parse_category_response; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    cp -n fuzz/corpus/$target/* "$corpus"/
    build-fuzz/fuzz/fuzz_$target "$corpus" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        2>&1 | tail -n 3
done

step "All tests passed"
