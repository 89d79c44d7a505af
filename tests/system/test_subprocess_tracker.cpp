/*
 * Runs real commands to check how programs are started, listed, stopped and reaped. A tracked call
 * keeps its process on a list while it runs; another thread can end it through kill_all or a
 * group, and the waiting call then returns a negative signal number, or throws if it was asked to
 * check. The list is shared by the whole test program, so a process left on it by one test would
 * upset the counts in the next. Long sleeps stand in for programs that would not end in time by
 * themselves, and the limits on elapsed time are kept below them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/background_work.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::subprocess_tracker {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Output is captured as text, with no time limit unless one is given. check decides whether a
// status other than 0 throws or is returned.
RunOptions captured(bool check = false, std::optional<double> timeout = std::nullopt) {
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = check;
    options.timeout_seconds = timeout;
    return options;
}

// A call on another thread gives no sign that its process has started, so this polls the shared
// list for up to 10 seconds. Stopping without this wait could come before the process exists, and
// its sleep would run on.
void wait_until_listed(std::size_t count) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (active_count() != count && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(active_count(), count);
}

TEST(RunTracked, CapturesBothStreamsAndTheStatus) {
    auto result = run_tracked({"sh", "-c", "echo out; echo err >&2; exit 0"}, captured());
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(*result.stdout_text, "out\n");
    EXPECT_EQ(*result.stderr_text, "err\n");
    EXPECT_EQ(result.command.front(), "sh");
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, NonZeroStatusIsReturnedUncheckedAndThrownChecked) {
    const std::vector<std::string> command = {"sh", "-c", "echo partial; echo broken >&2; exit 1"};
    auto result = run_tracked(command, captured(false));
    EXPECT_EQ(result.returncode, 1);
    EXPECT_EQ(*result.stdout_text, "partial\n");
    EXPECT_EQ(*result.stderr_text, "broken\n");

    try {
        run_tracked(command, captured(true));
        FAIL() << "a checking call accepted status 1";
    } catch (const ProcessFailure& e) {
        EXPECT_EQ(e.status(), 1);
        EXPECT_EQ(e.command(), command);
        // The failure carries the same output that the unchecked call returned, so a caller loses
        // nothing by checking.
        EXPECT_EQ(e.stdout_text(), "partial\n");
        EXPECT_EQ(e.stderr_text(), "broken\n");
        EXPECT_THAT(e.what(), HasSubstr("exited with status 1"));
        EXPECT_THAT(e.what(), HasSubstr("broken"));
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, AFailureNamesTheProgramAndTheFilesByTheirPaths) {
    // The programs quote the "file:" URLs they were given; the message names the files.
    const std::vector<std::string> command = {"/bin/sh",
                                              "-c",
                                              "echo \"$1: Invalid data; $2: fine\" >&2; exit 1",
                                              "sh",
                                              "file:/meetings/council 5.mp4",
                                              "file:/meetings/council 5.mp4.wav"};
    try {
        run_tracked(command, captured(true));
        FAIL() << "a checking call accepted status 1";
    } catch (const ProcessFailure& e) {
        // The program appears by its base name and the "file:" prefixes are gone. The first URL is
        // also the beginning of the second, and both must come out whole.
        EXPECT_STREQ(e.what(),
                     "sh exited with status 1: /meetings/council 5.mp4: Invalid data; "
                     "/meetings/council 5.mp4.wav: fine");
        EXPECT_EQ(e.command(), command) << "the command line stays for a log";
    }
    try {
        run_tracked({"/bin/sleep", "5"}, captured(true, 0.2));
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "sleep timed out after 0.2 seconds and was stopped");
    }
}

TEST(RunTracked, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    test::TempDir dir;
    // A shell would act on this text and create the file "pwned"; passed as one argument, it is
    // only printed back.
    std::string hostile = "a;b $(touch " + (dir / "pwned").string() + ") `id` | c > d";
    auto result = run_tracked({"printf", "%s", hostile}, captured());
    EXPECT_EQ(*result.stdout_text, hostile);
    EXPECT_FALSE(test::fs::exists(dir / "pwned"));
}

TEST(RunTracked, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Both amounts are more than a pipe holds. A reader that waited for the end of standard output
    // before turning to standard error would never get there, because the shell would be stuck
    // writing the latter.
    auto result = run_tracked(
        {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}, captured());
    EXPECT_EQ(result.stdout_text->size(), 3000000u);
    EXPECT_EQ(result.stderr_text->size(), 2000000u);
}

TEST(RunTracked, TextOutputReplacesInvalidBytesAndRawOutputKeepsThem) {
    // printf turns the escape into the byte 0xFF, which is not valid UTF-8. Text mode replaces it
    // with U+FFFD, the three bytes EF BF BD, and raw mode returns it as it came.
    const std::vector<std::string> command = {"printf", "ok\\377"};
    RunOptions raw;
    raw.capture = true;
    EXPECT_EQ(*run_tracked(command, raw).stdout_text, "ok\xFF");
    EXPECT_EQ(*run_tracked(command, captured()).stdout_text, "ok\xEF\xBF\xBD");
}

TEST(RunTracked, WithoutCaptureThereIsNoOutputInTheResult) {
    auto result = run_tracked({"true"});
    EXPECT_EQ(result.returncode, 0);
    EXPECT_FALSE(result.stdout_text.has_value());
    EXPECT_FALSE(result.stderr_text.has_value());
}

TEST(RunTracked, ChildReadsNothingAndRunsInItsOwnProcessGroup) {
    // cat would wait for a terminal forever; with /dev/null it ends at once.
    auto cat = run_tracked({"cat"}, captured(true, 10));
    EXPECT_EQ(*cat.stdout_text, "");
    // Fields 1 and 5 of /proc/self/stat are the process id and its process group.
    auto stat = run_tracked({"cat", "/proc/self/stat"}, captured(true));
    std::istringstream fields(*stat.stdout_text);
    std::string pid, name, state, ppid, pgrp;
    // Splitting at blanks works because the name field is "(cat)" and holds none.
    fields >> pid >> name >> state >> ppid >> pgrp;
    // A process whose id equals its group's id leads a group of its own, so a signal to that group
    // does not reach the test program.
    EXPECT_EQ(pid, pgrp);
}

TEST(RunTracked, ACommandThatCannotStartIsAFileSystemError) {
    try {
        // Failing to start is not an exit status: it throws even though captured() leaves checking
        // off.
        run_tracked({"/nonexistent/elvora-no-such-program"}, captured());
        FAIL();
    } catch (const FileSystemError& e) {
        EXPECT_THAT(e.what(), HasSubstr("/nonexistent/elvora-no-such-program"));
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, TimeOutKillsReapsAndKeepsTheOutputSoFar) {
    auto start = Clock::now();
    std::string pid;
    try {
        // The shell prints its own id, and exec then turns it into the sleep under the same id.
        // The id read from the output is therefore that of the killed process.
        run_tracked({"sh", "-c", "echo $$; echo waiting >&2; exec sleep 30"}, captured(true, 0.5));
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_DOUBLE_EQ(e.seconds(), 0.5);
        pid = e.stdout_text();
        EXPECT_EQ(e.stderr_text(), "waiting\n");
        EXPECT_THAT(e.what(), HasSubstr("0.5 seconds"));
    }
    // Well before the 30 s the command would take by itself, however busy the machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
    EXPECT_EQ(active_count(), 0u);
    // Reaped, not a zombie: the process id no longer exists.
    ASSERT_FALSE(pid.empty());
    // Signal 0 only asks whether the id exists. It would still succeed for a zombie, so ESRCH
    // shows that the process was also waited for.
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(RunTracked, TimeOutAlsoEndsWhatTheChildStarted) {
    // The shell's own child would keep the pipes open for 30 s if only the shell died.
    auto start = Clock::now();
    // The command after the semicolon keeps the shell from turning into the sleep, so there are
    // two processes and both have to end.
    EXPECT_THROW(run_tracked({"sh", "-c", "sleep 30; echo late"}, captured(false, 0.3)),
                 TimeoutError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25)) << "the sleep outlived the shell";
}

TEST(KillAll, FailsACheckingCallAndEmptiesTheList) {
    auto call = std::async(std::launch::async, [] {
        return run_tracked({"sleep", "30"}, captured(true, 60));
    });
    wait_until_listed(1);
    kill_all();
    // The count is read without waiting, so kill_all must empty the list itself; the call on the
    // other thread may not have returned yet.
    EXPECT_EQ(active_count(), 0u);
    try {
        call.get();
        FAIL() << "a killed process passed a checking call";
    } catch (const ProcessFailure& e) {
        // Death by a signal is reported as the negative signal number, here -9, which cannot be
        // mistaken for an exit status of 0 to 255.
        EXPECT_EQ(e.status(), -SIGKILL);
        EXPECT_THAT(e.what(), HasSubstr("killed by signal 9"));
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(KillAll, ANonCheckingCallReturnsTheKilledStatus) {
    auto call = std::async(std::launch::async, [] { return run_tracked({"sleep", "30"}); });
    wait_until_listed(1);
    kill_all();
    EXPECT_EQ(call.get().returncode, -SIGKILL);
}

TEST(KillAll, ReachesAProcessStartedBeforeItButListedAfter) {
    // The gap between the fork and the listing: a second Ctrl-C landing there must not miss it.
    auto child = ChildProcess::start({"sleep", "30"}, false);
    kill_all();
    // The earlier kill_all takes effect at this point: the process was started before that call,
    // so listing it kills it and leaves the count at 0.
    Listed listed(child.get());
    EXPECT_EQ(active_count(), 0u);
    EXPECT_EQ(child->wait(), -SIGKILL);

    // A process started after the call is not touched by it.
    auto later = ChildProcess::start({"sleep", "30"}, false);
    Listed later_listed(later.get());
    EXPECT_EQ(active_count(), 1u);
    EXPECT_TRUE(later->send_signal(0)) << "a process started after kill_all was killed";
}

TEST(KillAll, WithNothingRunningDoesNothing) {
    kill_all();
    EXPECT_EQ(active_count(), 0u);
}

TEST(KillAll, ReachesEveryProcessOfSeveralThreads) {
    std::vector<std::future<RunResult>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [] {
            return run_tracked({"sleep", "30"});
        }));
    }
    wait_until_listed(4);
    kill_all();
    for (auto& call : calls)
        EXPECT_EQ(call.get().returncode, -SIGKILL);
    EXPECT_EQ(active_count(), 0u);
}

// True once the process is gone or only a zombie waiting for a parent to reap it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The name before the state may itself hold blanks and parentheses, so the search runs from
    // the end. In "12 (a) b) Z 1" the last parenthesis is found, and the state stands two
    // characters further on.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// A program killed with SIGKILL cannot stop its children; the kernel does, for every child it
// started, from whichever thread started it.
TEST(Children, DieWithTheProgramHoweverItEnds) {
    test::TempDir dir;
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        auto worker = std::async(std::launch::async, [&] {
            // exec keeps the shell's process id, so the id recorded in the file remains that of
            // the sleep.
            run_tracked({"sh", "-c", test::shell_records_pid(dir / "worker") + " && exec sleep 60"});
        });
        run_tracked({"sh", "-c", test::shell_records_pid(dir / "main") + " && exec sleep 60"});
        ::_exit(0);
    }
    const auto from_worker = test::recorded_pid(dir / "worker");
    const auto from_main = test::recorded_pid(dir / "main");
    // Both ids must be known before the program is killed, since a child that had not started
    // would prove nothing.
    ASSERT_TRUE(from_worker && from_main);
    EXPECT_FALSE(ended(*from_worker));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    for (const pid_t child : {*from_worker, *from_main}) {
        // The limit of 20 seconds is shorter than the sleep of 60, so a child seen to end did not
        // end by itself. Polling is needed because the test is not the child's parent and cannot
        // wait for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended(child) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ended(child)) << "child " << child << " outlived the killed program";
    }
}

// A child started from a thread that then ends lives on until it is done.
TEST(Children, OutliveTheThreadThatStartedThem) {
    std::unique_ptr<ChildProcess> child;
    // join() ends the thread while the child still sleeps. A child tied to that thread would be
    // killed then and give a negative status instead of 7.
    std::thread([&] { child = ChildProcess::start({"sh", "-c", "sleep 0.5; exit 7"}, false); })
        .join();
    EXPECT_EQ(child->wait(), 7);
}

TEST(RunGroup, StopKillsItsMembersOnlyAndEveryLaterOne) {
    RunGroup group;
    RunOptions in_group;
    // The options only point to the group, so it has to outlive the runs. It is declared first,
    // and a future from std::async waits for its call when destroyed.
    in_group.group = &group;
    auto member = std::async(std::launch::async, [&] { return run_tracked({"sleep", "30"}, in_group); });
    auto outsider = std::async(std::launch::async, [] { return run_tracked({"sleep", "30"}); });
    wait_until_listed(2);
    group.stop();
    EXPECT_EQ(member.get().returncode, -SIGKILL);
    // member.get() has returned, so its process is off the list and the outsider is the one left.
    EXPECT_EQ(active_count(), 1u) << "a run outside the group is left alone";
    EXPECT_TRUE(group.stopped());
    // A later member is stopped at once (a 30-second run would otherwise end by itself, with 0).
    EXPECT_EQ(run_tracked({"sleep", "30"}, in_group).returncode, -SIGKILL);
    EXPECT_EQ(active_count(), 1u);
    kill_all();
    EXPECT_EQ(outsider.get().returncode, -SIGKILL);
    EXPECT_EQ(active_count(), 0u);
}

// The niceness a program started now by this thread runs at (coreutils' nice prints it).
int started_niceness() {
    return std::stoi(*run_tracked({"nice"}, captured(true)).stdout_text);
}

TEST(StopCheck, AsksWhatWouldKillAProgramStartedNow) {
    RunGroup group;
    const StopCheck of_group(&group);
    const StopCheck alone;
    EXPECT_FALSE(of_group.requested());
    group.stop();
    EXPECT_TRUE(of_group.requested());
    // This check was made without a group, so stopping one does not concern it.
    EXPECT_FALSE(alone.requested());

    kill_all();
    EXPECT_TRUE(alone.requested()) << "a kill_all since the check was made";
    // A kill_all counts only for checks made before it, just as it leaves later processes alone.
    EXPECT_FALSE(StopCheck().requested()) << "one made after it";

    auto run = std::make_shared<RunGroup>();
    set_current_run(run);
    const StopCheck in_run;
    run->stop();
    // The check picked up the current run when it was made. Clearing that run before asking shows
    // that the check holds on to it and does not look it up again.
    set_current_run(nullptr);
    EXPECT_TRUE(in_run.requested()) << "the run in progress when it was made";
    EXPECT_FALSE(StopCheck().requested());
}

// Work beside the caller: its failure reaches wait(), and its program is stopped when the
// caller leaves without waiting or the stop it watches is asked for.
TEST(BackgroundWork, ThrowsItsFailureAndStopsItsProgramWhenLeftOrStopped) {
    // The program joins the group that BackgroundWork passes in, which is how it can be stopped.
    // With check set, that stop becomes the ProcessFailure expected below.
    auto sleeper = [](RunGroup* group) {
        RunOptions options;
        options.check = true;
        options.group = group;
        run_tracked({"sleep", "30"}, options);
    };
    {
        BackgroundWork failing([](RunGroup*) { throw RuntimeFailure("the encode failed"); },
                               StopCheck());
        EXPECT_THAT(test::error_message<RuntimeFailure>([&] { failing.wait(); }),
                    ::testing::HasSubstr("the encode failed"));
    }
    const auto started = std::chrono::steady_clock::now();
    {
        BackgroundWork left(sleeper, StopCheck());
        // Gives the program time to start, so that leaving the scope has something to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The count is read without waiting, so the destructor must not return before the program is
    // off the list.
    EXPECT_EQ(active_count(), 0u) << "the program outlived its scope";

    RunGroup outer;
    BackgroundWork watched(sleeper, StopCheck(&outer));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    outer.stop();
    EXPECT_THROW(watched.wait(), ProcessFailure);
    EXPECT_EQ(active_count(), 0u);
    // Two sleeps of 30 seconds were started in this span, so waiting for either to end by itself
    // would break the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "a stopped program was waited for";
}

TEST(LowerPriority, OnlyTheProgramsItsThreadStartsInItsLifeRunLower) {
    // The test program may itself run at a raised niceness, so the expected values are relative.
    // From 0 the scopes give 10 and 13; from 10 both stop at 19, the highest niceness on Linux.
    const int usual = started_niceness();
    {
        LowerPriority lower(10);
        EXPECT_EQ(started_niceness(), std::min(usual + 10, 19));
        {
            LowerPriority lower_still(3);
            EXPECT_EQ(started_niceness(), std::min(usual + 13, 19)) << "scopes add up";
        }
        // Leaving the inner scope takes back its 3 and keeps the outer 10.
        EXPECT_EQ(started_niceness(), std::min(usual + 10, 19));
        auto other_thread = std::async(std::launch::async, [] { return started_niceness(); });
        EXPECT_EQ(other_thread.get(), usual) << "another thread's programs keep their priority";
    }
    EXPECT_EQ(started_niceness(), usual);
}

TEST(Conversation, RequestsGoInAndAnswersComeBackOnStandardError) {
    // Answers each line on standard error; standard output is discarded.
    auto child = ChildProcess::start_conversation(
        {"sh", "-c", "while read -r line; do echo \"got $line\" >&2; echo noise; done"});
    ASSERT_TRUE(child->write_stdin("one\ntwo\n"));
    test::ChildOutput output(*child);
    // The program stays in its loop for more lines, so there is no end of output to wait for; the
    // last expected answer is awaited instead.
    EXPECT_TRUE(output.wait_for_err("got two\n", 30)) << output.err;
    EXPECT_EQ(output.err, "got one\ngot two\n");
    EXPECT_EQ(output.out, "");
}

TEST(Conversation, WritingToAProgramThatHasGoneFailsWithoutASignal) {
    auto child = ChildProcess::start_conversation({"sh", "-c", "exit 3"});
    // Waiting first makes sure that the program is gone before the write.
    EXPECT_EQ(child->wait(), 3);
    // Without a socket this write would raise SIGPIPE and end the test program.
    EXPECT_FALSE(child->write_stdin(std::string(1 << 20, 'x')));
}

TEST(Listed, TakesTheProcessOffTheListOnEveryWayOut) {
    auto child = ChildProcess::start({"sleep", "30"}, false);
    try {
        // The destructor of Listed runs while the exception unwinds, so the process leaves the
        // list although the throw skips the rest of the block.
        Listed listed(child.get());
        EXPECT_EQ(active_count(), 1u);
        throw std::runtime_error("the caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(KillTimer, KillsALateProcessAndNotOneThatFinishedInTime) {
    auto late = ChildProcess::start({"sleep", "30"}, false);
    KillTimer timer(*late, 0.2);
    EXPECT_EQ(late->wait(), -SIGKILL);
    // Cancelling after the timer has gone off must not clear fired().
    timer.cancel();
    EXPECT_TRUE(timer.fired());

    auto quick = ChildProcess::start({"true"}, false);
    KillTimer patient(*quick, 30);
    EXPECT_EQ(quick->wait(), 0);
    // The process ended long before the 30 seconds, so the cancelled timer must report that it did
    // not fire.
    patient.cancel();
    EXPECT_FALSE(patient.fired());
}

TEST(Register, UnregisterOfAnUnlistedProcessDoesNothing) {
    auto child = ChildProcess::start({"sleep", "30"}, false);
    auto other = ChildProcess::start({"sleep", "30"}, false);
    register_process(child.get());
    unregister_process(other.get());
    // Only child is listed, so removing other must not take child off in its place.
    EXPECT_EQ(active_count(), 1u);
    unregister_process(child.get());
    unregister_process(child.get());
    EXPECT_EQ(active_count(), 0u);
    // A registered process is what kill_all reaches; one that is not listed is left alone.
    register_process(child.get());
    kill_all();
    EXPECT_EQ(child->wait(), -SIGKILL);
    // This holds only while other stays unlisted: it was started before kill_all, so listing it
    // now would kill it, as the KillAll test above shows.
    EXPECT_TRUE(other->send_signal(0));
}

TEST(RunTracked, ManyThreadsAtOnceEachGetTheirOwnOutput) {
    std::vector<std::future<RunResult>> calls;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, because the loop changes it while the threads run.
        calls.push_back(std::async(std::launch::async, [i] {
            return run_tracked({"sh", "-c", "echo " + std::to_string(i)}, captured(true));
        }));
    }
    // Results are taken in the order of starting, whatever order the commands finish in, so output
    // that reached the wrong call would show up as a wrong number.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(*calls[i].get().stdout_text, std::to_string(i) + "\n");
    EXPECT_EQ(active_count(), 0u);
}

}  // namespace
}  // namespace elvora::subprocess_tracker
