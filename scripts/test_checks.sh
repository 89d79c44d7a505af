#!/usr/bin/env bash
# Tests the checks that scripts/test.sh makes of a ctest run (scripts/ctest_checks.sh) on small
# ctest projects of shell commands, with the real ctest: a skipped test fails the run unless it
# is allowed; a test whose only fault is LeakSanitizer's tracer crashing runs once more and that
# run decides; a test that also failed on its own account fails without a second run.
#
# scripts/test_checks.sh [CHECKS]: CHECKS is the file of checks to test (default: the one
# beside this script).
set -euo pipefail
checks=$(realpath "${1:-$(dirname "$0")/ctest_checks.sh}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fake test: fake_test.sh RUNS FIRST LATER [LINE...] counts its runs in the file RUNS; on its
# first run it prints the LINEs and ends with FIRST, on any later run with LATER, where each is
# an exit status or "abort" (SIGABRT, as a sanitizer ends with abort_on_error=1).
cat >"$work/fake_test.sh" <<'EOF'
#!/bin/sh
runs=$1 first=$2 later=$3
shift 3
echo run >>"$runs"
end=$later
if [ "$(wc -l <"$runs")" -eq 1 ]; then
    end=$first
    for line in "$@"; do printf '%s\n' "$line"; done
fi
if [ "$end" = abort ]; then kill -s ABRT $$; fi
exit "$end"
EOF

# What LeakSanitizer prints when its tracer crashes at exit.
crash=(
    "Tracer caught signal 11: addr=0x7f3a00000000 pc=0x55d4c1e0 sp=0x7f3a1c2f0d10"
    "==4242==LeakSanitizer has encountered a fatal error."
    "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1"
    "==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)"
)
gtest_pass=("[==========] 1 test from 1 test suite ran. (3 ms total)" "[  PASSED  ] 1 test.")

# project NAME: starts the ctest project NAME (a passing test "Ok.Passes" in it); add_fake and
# skip_test add tests, and configure writes its build tree, $work/NAME/build.
project() {
    mkdir -p "$work/$1/runs"
    cat >"$work/$1/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(x NONE)
enable_testing()
add_test(NAME Ok.Passes COMMAND sh -c "echo fine")
EOF
}
# cmake_quote TEXT: TEXT as a quoted CMake argument (a ";" would split it into a list).
cmake_quote() {
    local text=${1//\\/\\\\}
    text=${text//\"/\\\"}
    text=${text//;/\\;}
    printf '"%s"' "$text"
}
# add_fake PROJECT NAME FIRST LATER [LINE...]: a test NAME that runs fake_test.sh.
add_fake() {
    local dir=$work/$1 name=$2 first=$3 later=$4 line args=""
    shift 4
    for line in "$@"; do args+=" $(cmake_quote "$line")"; done
    printf 'add_test(NAME %s COMMAND sh %s %s %s %s%s)\n' "$name" "$work/fake_test.sh" \
        "$dir/runs/$name" "$first" "$later" "$args" >>"$dir/CMakeLists.txt"
}
# skip_test PROJECT NAME code|regex: a test NAME that ctest reports as skipped, through its
# SKIP_RETURN_CODE or, as GoogleTest's discovered tests do, its SKIP_REGULAR_EXPRESSION.
skip_test() {
    local file=$work/$1/CMakeLists.txt
    if [ "$3" = code ]; then
        printf 'add_test(NAME %s COMMAND sh -c "echo not here; exit 77")\n' "$2" >>"$file"
        printf 'set_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77)\n' "$2" >>"$file"
    else
        printf 'add_test(NAME %s COMMAND sh -c "echo \\"[  SKIPPED ] needs root\\"")\n' "$2" >>"$file"
        printf 'set_tests_properties(%s PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")\n' \
            "$2" >>"$file"
    fi
}
configure() {
    cmake -S "$work/$1" -B "$work/$1/build" >/dev/null
}
# runs PROJECT NAME: how many times the test NAME ran.
runs() {
    if [ -f "$work/$1/runs/$2" ]; then wc -l <"$work/$1/runs/$2"; else echo 0; fi
}

# check_run PROJECT [ALLOWED_SKIPS entries...]: run_ctest on that project, in a shell set up as
# scripts/test.sh's, two tests at a time; its status in $status, its output in $work/PROJECT.log.
status=0
check_run() {
    local project=$1
    shift
    status=0
    bash -c 'set -euo pipefail
        . "$1"
        dir=$2
        shift 2
        ALLOWED_SKIPS=("$@")
        run_ctest "$dir" -j2' _ "$checks" "$work/$project/build" "$@" \
        >"$work/$project.log" 2>&1 || status=$?
}

failures=0
pass() { printf 'ok    %s\n' "$1"; }
fail() {
    printf 'FAIL  %s: %s\n' "$1" "$2"
    if [ -n "${3:-}" ] && [ -f "$3" ]; then sed 's/^/      | /' "$3"; fi
    failures=$((failures + 1))
}
# expect PROJECT passes|fails WHAT: whether check_run's status says so.
expect() {
    local log=$work/$1.log
    if [ "$2" = passes ] && [ "$status" -ne 0 ]; then
        fail "$3" "the run failed (status $status)" "$log"
    elif [ "$2" = fails ] && [ "$status" -eq 0 ]; then
        fail "$3" "the run passed" "$log"
    else
        pass "$3"
    fi
}
# expect_in PROJECT TEXT WHAT: TEXT is a line of the run's output.
expect_in() {
    if grep -qxF -- "$2" "$work/$1.log"; then pass "$3"; else fail "$3" "no line \"$2\"" "$work/$1.log"; fi
}
# expect_runs PROJECT NAME COUNT WHAT: the test NAME ran COUNT times.
expect_runs() {
    local count
    count=$(runs "$1" "$2")
    if [ "$count" -eq "$3" ]; then pass "$4"; else fail "$4" "$2 ran $count times, not $3" "$work/$1.log"; fi
}

skip_message='Skipped without a reason in ALLOWED_SKIPS (scripts/test.sh):'

# Skipped tests.
project no_skip
add_fake no_skip Quiet.Passes 0 0 "${gtest_pass[@]}"
configure no_skip
check_run no_skip
expect no_skip passes "a run without a skip passes"

project skip_code
skip_test skip_code Root.NeedsRoot code
configure skip_code
check_run skip_code
expect skip_code fails "a test skipped by its SKIP_RETURN_CODE fails the run"
expect_in skip_code "$skip_message Root.NeedsRoot" "... naming it"

project skip_regex
skip_test skip_regex Root.NeedsRoot regex
configure skip_regex
check_run skip_regex
expect skip_regex fails "a test skipped as GTEST_SKIP reports it fails the run"
expect_in skip_regex "$skip_message Root.NeedsRoot" "... naming it"

check_run skip_regex "Root.NeedsRoot  the machine has no root"
expect skip_regex passes "a skip listed in ALLOWED_SKIPS passes"

project two_skips
skip_test two_skips Root.Allowed code
skip_test two_skips Root.NotAllowed regex
configure two_skips
check_run two_skips "Root.Allowed  allowed here" "Root.NotAllowedEither  another test"
expect two_skips fails "a skip beside an allowed one fails the run"
expect_in two_skips "$skip_message Root.NotAllowed" "... naming only the one not allowed"

project skip_and_failure
skip_test skip_and_failure Root.NeedsRoot code
add_fake skip_and_failure Plain.Fails 1 1 "[  FAILED  ] Plain.Fails (0 ms)"
configure skip_and_failure
check_run skip_and_failure
expect skip_and_failure fails "a skip beside a failure fails the run"
expect_in skip_and_failure "$skip_message Root.NeedsRoot" "... naming the skip too"

# LeakSanitizer's tracer crashing at exit.
project crash_only
add_fake crash_only Leak.TracerCrashes abort 0 "${gtest_pass[@]}" "${crash[@]}"
configure crash_only
check_run crash_only
expect crash_only passes "a test whose only fault is the tracer crash passes when its second run passes"
expect_runs crash_only Leak.TracerCrashes 2 "... after running twice"

project crash_twice
add_fake crash_twice Leak.TracerCrashes 1 1 "${gtest_pass[@]}" "${crash[@]}"
configure crash_twice
check_run crash_twice
expect crash_twice fails "a tracer crash whose second run fails too fails the run"

project crash_beside_failure
add_fake crash_beside_failure Leak.TracerCrashes abort 0 "${gtest_pass[@]}" "${crash[@]}"
add_fake crash_beside_failure Plain.Fails 1 0 "[  FAILED  ] Plain.Fails (0 ms)"
configure crash_beside_failure
check_run crash_beside_failure
expect crash_beside_failure fails "a tracer crash beside another failed test fails the run"
expect_runs crash_beside_failure Plain.Fails 1 "... without running the other again"

# Each of these would pass on a second run, so only a run that is not made fails the stage.
faults=(
    "a gtest failure|[  FAILED  ] Leak.Fails (2 ms)"
    "an AddressSanitizer report|==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010"
    "a leak report|==4242==ERROR: LeakSanitizer: detected memory leaks"
    "an UndefinedBehaviorSanitizer report|src/core/text.cpp:12:5: runtime error: signed integer overflow"
    "a ThreadSanitizer report|WARNING: ThreadSanitizer: data race (pid=4242)"
)
i=0
for fault in "${faults[@]}"; do
    what=${fault%%|*}
    line=${fault#*|}
    i=$((i + 1))
    project "crash_and_fault_$i"
    add_fake "crash_and_fault_$i" Leak.Fails abort 0 "$line" "${crash[@]}"
    configure "crash_and_fault_$i"
    check_run "crash_and_fault_$i"
    expect "crash_and_fault_$i" fails "a tracer crash with $what fails the run"
    expect_runs "crash_and_fault_$i" Leak.Fails 1 "... without a second run deciding"
done

# tracer_crashes on the output of a run where tests start and end interleaved.
cat >"$work/fake_output.txt" <<'EOF'
Test project /tmp/build-asan
    Start 1: A.Crashes
    Start 2: B.Crashes
1/4 Test #2: B.Crashes ........................Subprocess aborted***Exception:   0.20 sec
[  FAILED  ] B.Crashes (1 ms)
Tracer caught signal 11: addr=0x7f3a00000000 pc=0x55d4c1e0 sp=0x7f3a1c2f0d10
==17==LeakSanitizer has encountered a fatal error.
    Start 3: C.Passes
2/4 Test #1: A.Crashes ........................Subprocess aborted***Exception:   0.21 sec
[  PASSED  ] 1 test.
Tracer caught signal 11: addr=0x7f3a00000000 pc=0x55d4c1e0 sp=0x7f3a1c2f0d10
==18==LeakSanitizer has encountered a fatal error.
    Start 4: D.TimesOut
3/4 Test #3: C.Passes .........................   Passed    0.01 sec
4/4 Test #4: D.TimesOut .......................***Timeout 300.01 sec
Tracer caught signal 11: addr=0x7f3a00000000 pc=0x55d4c1e0 sp=0x7f3a1c2f0d10
==19==LeakSanitizer has encountered a fatal error.

25% tests passed, 3 tests failed out of 4

The following tests FAILED:
	  1 - A.Crashes (Subprocess aborted)
	  2 - B.Crashes (Subprocess aborted)
	  4 - D.TimesOut (Timeout)
Errors while running CTest
EOF
found=$(bash -c '. "$1" && tracer_crashes "$2"' _ "$checks" "$work/fake_output.txt" | tr '\n' ' ')
if [ "$found" = "A.Crashes " ]; then
    pass "tracer_crashes picks only the crash with no other fault from interleaved output"
else
    fail "tracer_crashes picks only the crash with no other fault from interleaved output" \
        "it found \"$found\""
fi
found=$(bash -c '. "$1" && failed_tests "$2"' _ "$checks" "$work/fake_output.txt" | tr '\n' ' ')
if [ "$found" = "A.Crashes B.Crashes D.TimesOut " ]; then
    pass "failed_tests reads ctest's list of failed tests"
else
    fail "failed_tests reads ctest's list of failed tests" "it found \"$found\""
fi

if [ "$failures" -ne 0 ]; then
    printf '%d check(s) of scripts/ctest_checks.sh failed.\n' "$failures" >&2
    exit 1
fi
echo "The checks of test results work."
