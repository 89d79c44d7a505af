# shellcheck shell=bash
# The checks scripts/test.sh makes of a ctest run, sourced by it and by
# scripts/test_checks.sh, which tests them on small ctest projects of its own.
# The caller sets ALLOWED_SKIPS (see scripts/test.sh).

# tracer_crashes OUTPUT: the failed tests in that ctest output whose only fault is that
# LeakSanitizer's stop-the-world tracer crashed at exit, one per line. That crash is a known
# intermittent fault of the sanitizer's runtime, not a leak report: a leak is printed as one.
# A test whose output also shows a failed assertion, a sanitizer report or a time-out failed
# on its own account, and a run that happens to pass must not hide that; so it is not listed.
# (ctest --output-on-failure prints a failed test's output, whole, right after its result line
# "N/M Test #K: NAME ....***Failed"; a "Start" line or the next result line ends it.)
tracer_crashes() {
    awk '
        function flush() {
            if (name != "" && failed && tracer && fatal && !other)
                print name
            name = ""
        }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
            flush()
            name = $0
            sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name)
            failed = (name ~ /\*\*\*/)
            other = (name ~ /\*\*\*Timeout/)
            sub(/ .*/, "", name)
            tracer = 0
            fatal = 0
            next
        }
        /^ +Start +[0-9]+: / { flush(); next }
        /^Tracer caught signal/ { tracer = 1 }
        /LeakSanitizer has encountered a fatal error/ { fatal = 1 }
        /\[  FAILED  \]/ { other = 1 }
        # AddressSanitizer, a leak report ("ERROR: LeakSanitizer: detected memory leaks"), a
        # deadly signal under any sanitizer, and their summaries.
        /ERROR: [A-Za-z]*Sanitizer/ || /SUMMARY: [A-Za-z]*Sanitizer/ { other = 1 }
        /runtime error:/ { other = 1 }
        /WARNING: ThreadSanitizer/ { other = 1 }
        END { flush() }
    ' "$1"
}

# summary_tests OUTPUT HEADING [STATUS]: the tests that ctest's summary lists under HEADING (a
# line such as "The following tests FAILED:"), or only those of them with that STATUS, one per
# line. ctest indents each entry with a tab: "<TAB>  4 - NAME (Failed)".
summary_tests() {
    awk -v heading="$2" -v status="${3:-}" '
        $0 == heading { inside = 1; next }
        inside && /^[[:space:]]+[0-9]+ - .* \([^()]*\)$/ {
            entry = $0
            sub(/^[[:space:]]+[0-9]+ - /, "", entry)
            why = entry
            sub(/ \([^()]*\)$/, "", entry)
            sub(/.* \(/, "", why)
            sub(/\)$/, "", why)
            if (status == "" || why == status)
                print entry
            next
        }
        { inside = 0 }
    ' "$1"
}

# failed_tests OUTPUT: every failed test that ctest lists at the end of that output.
failed_tests() {
    summary_tests "$1" "The following tests FAILED:" ""
}

# skipped_tests OUTPUT: every test that ctest reports as skipped in that output (a test that
# exits with its SKIP_RETURN_CODE, or prints its SKIP_REGULAR_EXPRESSION, as GoogleTest's
# GTEST_SKIP does for a discovered test).
skipped_tests() {
    summary_tests "$1" "The following tests did not run:" Skipped
}

# run_ctest DIR [ctest arguments]: the tests of one build tree; fails on a failed test, on no
# tests at all, and on a skipped test that is not in ALLOWED_SKIPS. When every failure was
# LeakSanitizer's tracer crashing (above), those tests run once more and decide.
run_ctest() {
    local dir=$1
    shift
    local output status=0
    output=$(mktemp)
    (cd "$dir" && ctest --output-on-failure --no-tests=error "$@") 2>&1 | tee "$output" ||
        status=$?
    if [ "$status" -ne 0 ]; then
        local crashed failed
        crashed=$(tracer_crashes "$output" | sort)
        failed=$(failed_tests "$output" | sort)
        if [ -n "$crashed" ] && [ "$crashed" = "$failed" ]; then
            printf '\nLeakSanitizer itself crashed (not a leak) after: %s\nThose tests run once more.\n' \
                "${crashed//$'\n'/ }"
            status=0
            (cd "$dir" && ctest --output-on-failure --rerun-failed) 2>&1 | tee -a "$output" ||
                status=$?
        fi
    fi
    local name unexpected=()
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        local allowed=0 entry
        # shellcheck disable=SC2154  # the caller's list
        for entry in "${ALLOWED_SKIPS[@]}"; do
            [ "${entry%% *}" = "$name" ] && allowed=1
        done
        [ "$allowed" -eq 1 ] || unexpected+=("$name")
    done < <(skipped_tests "$output" | sort -u)
    rm -f "$output"
    if [ ${#unexpected[@]} -gt 0 ]; then
        printf 'Skipped without a reason in ALLOWED_SKIPS (scripts/test.sh): %s\n' \
            "${unexpected[*]}" >&2
        [ "$status" -ne 0 ] || status=1
    fi
    return "$status"
}
