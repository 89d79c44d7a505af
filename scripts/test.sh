#!/usr/bin/env bash
# Installs what Elvora needs, then builds and runs every test, each where it tells most:
# - the normal build (gcc, optimised, as the package ships): the programs, the benchmarks (built,
#   not run), the slowest end-to-end tests (label "long_media": the long encodes, and the
#   package installed by apt on a clean Debian system) and the desktop program on a real X
#   server;
# - the sanitizer build (clang, AddressSanitizer and UndefinedBehaviorSanitizer, Debug with line
#   tables only): every other test, the desktop program's on Qt's offscreen platform, and the
#   libFuzzer targets, fuzzed briefly at the end;
# - the thread-sanitizer build: every test of the programs that start worker threads and of the
#   desktop program.
# clang compiles this code with AddressSanitizer in about 60 % of gcc's time, and with the
# normal tree built by gcc both compilers check the code. Prints the time of each stage at the
# end.
#
# FUZZ_TOTAL_SECONDS is the fuzzing time shared by all targets (default 180, at least 15 s
# each).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_total=${FUZZ_TOTAL_SECONDS:-180}

# A fresh clone on the same machine reuses the compiler cache of an earlier one.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1

stage_names=()
stage_seconds=()
stage_name=""
stage_start=0
finish_stage() {
    if [ -n "$stage_name" ]; then
        stage_names+=("$stage_name")
        stage_seconds+=($((SECONDS - stage_start)))
    fi
    stage_name=""
}
step() {
    finish_stage
    stage_name="$*"
    stage_start=$SECONDS
    printf '\n==== %s ====\n' "$*"
}
# The long tests run in the background beside the sanitizer builds (below); a run that ends
# early stops them.
long_pid=""
stop_long_tests() {
    if [ -n "$long_pid" ] && kill -0 "$long_pid" 2>/dev/null; then
        kill -- -"$long_pid" 2>/dev/null || true
    fi
}
report_times() {
    local status=$?
    stop_long_tests
    finish_stage
    printf '\n==== Time of each stage ====\n'
    for i in "${!stage_names[@]}"; do
        printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
    done
    printf '%6d s  in all\n' "$SECONDS"
    [ "$status" -eq 0 ] || printf 'FAILED (exit status %d)\n' "$status"
}
trap report_times EXIT

# Tests that may report a skip, each with its reason ("Suite.Name  why"). Any other skipped
# test fails the run: a skip that nobody reads is a test that does not run. (CI runs as root,
# so the checks that need root run there.)
ALLOWED_SKIPS=(
)

# tracer_crashes, failed_tests, skipped_tests and run_ctest (DIR [ctest arguments]: the tests
# of one build tree, failing on a failed test, on no tests and on a skip not allowed above).
# shellcheck source=scripts/ctest_checks.sh
. scripts/ctest_checks.sh

# The three build trees take about 3.5 GB (most of it the sanitizer tree); say so up front
# rather than fail at a link half an hour in.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((4 * 1024 * 1024)) ]; then
    printf 'Warning: only %d MB free in %s; a whole test run needs about 4 GB (three build trees).\n' \
        $((free_kib / 1024)) "$(pwd)" >&2
fi

step "Installing packages"
bash scripts/install-deps.sh

# The checks above decide whether a stage passes; a check that cannot fail would pass anything.
step "Self-test of the checks of test results"
bash scripts/test_checks.sh

# The CI trees: the normal one (gcc, optimised) holds the programs, the benchmarks and the long
# end-to-end tests; the sanitizer one (clang, AddressSanitizer and UBSan) every other test and
# the fuzz targets; the thread-sanitizer one the programs that start worker threads.
step "Normal build: the programs, the benchmarks and the long tests"
cmake -S . -B build -G Ninja -DELVORA_WERROR=ON -DELVORA_BUILD_QUICK_TESTS=OFF >/dev/null
cmake --build build

# The long tests (one after another, about fifteen minutes: the encodes, and the package's
# clean-system test, which downloads a minimal Debian 12 and the package's dependencies) run in
# the background while the sanitizer trees compile: a compile is not disturbed by the load, and
# the encodes leave part of the machine idle. The compiles run at a lower priority, so that the encodes take about their
# usual time (their time limits hold) and the compiles get what the encodes leave. Their report
# is printed when they are waited for.
long_log=build/long-tests.log
set -m  # the background job gets a process group of its own, to be stopped as a whole
(
    started=$SECONDS
    status=0
    run_ctest build -j"$jobs" -L long_media || status=$?
    echo "(long tests: $((SECONDS - started)) s)"
    exit "$status"
) </dev/null >"$long_log" 2>&1 &
long_pid=$!
set +m
echo "Long tests started in the background (pid $long_pid, report in $long_log)."

step "Sanitizer build, with the fuzz targets (beside the long tests)"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DELVORA_SANITIZE=ON -DELVORA_FUZZ=ON -DELVORA_WERROR=ON -DELVORA_BUILD_BENCH=OFF \
    -DELVORA_BUILD_SLOW_TESTS=OFF -DELVORA_BUILD_GUI_TESTS=ON >/dev/null
nice -n 10 cmake --build build-asan

# The programs labelled "threads" in tests/CMakeLists.txt (those whose code starts worker
# threads) and the desktop's (label "gui") make its target thread_tests: this tree builds just
# them, and its stage runs every one of their tests.
step "Thread sanitizer build (beside the long tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DELVORA_TSAN=ON \
    -DELVORA_WERROR=ON -DELVORA_BUILD_BENCH=OFF -DELVORA_BUILD_SLOW_TESTS=OFF \
    -DELVORA_BUILD_GUI_TESTS=ON >/dev/null
nice -n 10 cmake --build build-tsan --target thread_tests

step "Long tests (normal build): waiting for them"
long_status=0
wait "$long_pid" || long_status=$?
long_pid=""
cat "$long_log"
if [ "$long_status" -ne 0 ]; then
    echo "The long tests of the normal build failed (exit status $long_status)." >&2
    exit 1
fi

step "The desktop program on a real X server (normal build)"
run_ctest build -j"$jobs" -LE long_media

step "Sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan -j"$jobs"

step "Thread sanitizer: every test of the programs that use worker threads, the desktop's too"
suppressions="$(pwd)/tests/tsan.supp"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
    run_ctest build-tsan -j"$jobs" -L 'threads|gui'

# Every fuzz/fuzz_NAME.cpp is a target with its seed corpus in fuzz/corpus/NAME.
targets=()
for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
done
fuzz_seconds=$((fuzz_total / ${#targets[@]}))
[ "$fuzz_seconds" -ge 15 ] || fuzz_seconds=15

# fuzz_one NAME: fuzzes one target from its seed corpus, then prints its last lines (the final
# stats, or the crash); the status is the fuzzer's.
fuzz_one() {
    local target=$1 corpus=build-asan/fuzz/corpus/$1 log=build-asan/fuzz/fuzz_$1.log status=0
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/$target" ]; then
        cp -n "fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
    fi
    build-asan/fuzz/fuzz_$target "$corpus" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        >"$log" 2>&1 || status=$?
    # One write, so that the reports of two fuzzers do not interleave.
    local report
    report=$(printf 'fuzz_%s (exit status %d):\n%s' "$target" "$status" "$(tail -n 3 "$log")")
    echo "$report"
    return "$status"
}

# One fuzzer is one process on one core: as many run at once as there are cores.
step "Fuzz targets (${fuzz_seconds} s each, ${jobs} at a time)"
fuzz_failed=0
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || fuzz_failed=1
        running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || fuzz_failed=1
    running=$((running - 1))
done
if [ "$fuzz_failed" -ne 0 ]; then
    echo "A fuzz target failed: its log is build-asan/fuzz/fuzz_NAME.log" >&2
    exit 1
fi

step "All tests passed"
