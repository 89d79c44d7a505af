// Child processes that a forced stop can kill: every program a run starts goes through
// run_tracked (or registers itself), and kill_all ends them all at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace elvora::subprocess_tracker {

// One started child process. It is always started without a shell, with standard input from
// /dev/null and in a process group of its own, so that a Ctrl-C on the terminal reaches only
// Elvora, which then decides what to stop. Destroying a process that was not waited for kills
// and reaps it.
class ChildProcess {
  public:
    // Starts the command (program, then arguments; the program is looked up on PATH when it
    // has no slash). With capture, standard output and standard error are pipes to read;
    // otherwise the child writes to Elvora's own streams. A command that cannot be started
    // throws FileSystemError.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& command,
                                               bool capture);

    // As above with standard output as a pipe to read and standard error discarded.
    static std::unique_ptr<ChildProcess> start_reading_stdout(
        const std::vector<std::string>& command);

    // For a program that answers requests for a while: standard input is a stream the caller
    // writes to (a socket, so that writing to a program that has gone fails with EPIPE instead
    // of raising SIGPIPE), standard output is discarded, standard error is a pipe to read.
    static std::unique_ptr<ChildProcess> start_conversation(
        const std::vector<std::string>& command);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // A descriptor that becomes readable when the process has exited.
    int exit_fd() const { return pidfd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    int stdin_fd() const { return stdin_fd_; }
    // Writes all of text to the program's standard input (start_conversation only); false when
    // the program no longer reads it.
    bool write_stdin(const std::string& text);
    void close_stdout();
    void close_stderr();

    // Sends a signal to the process; false when it has already gone. Safe from any thread: it
    // can never reach another process that reused the id.
    bool send_signal(int signal) noexcept;

    // Sends SIGKILL to the process and to everything it started in its process group (a
    // grandchild would otherwise keep the output pipes open). Call it only before the process
    // is reaped: until then its id, and so its group's, cannot be reused.
    void kill_group() noexcept;

    // Waits for the process to end and reaps it. The status is the exit code, or the negative
    // number of the signal that killed it. Waiting again returns the same status.
    int wait();

  private:
    ChildProcess() = default;
    enum class Output { Inherit, Pipe, Discard };
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& command, Output out,
                                               Output err, bool input_stream);
    friend void register_process(ChildProcess* process);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    // How many kill_all calls had been made before the fork: one made between the fork and
    // the listing must still reach the process.
    std::uint64_t kills_before_start_ = 0;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// The active-process list. It owns nothing: the code that started a process also reaps it,
// and unregisters it before reaping it, so that kill_all never signals a reaped process.
// A process that kill_all missed because it was started before the call and listed after it
// is killed here instead of listed.
void register_process(ChildProcess* process);
// A process that is not listed (kill_all already took it off) is ignored.
void unregister_process(ChildProcess* process);
// Sends SIGKILL to every listed process, ignoring those already gone, and empties the list.
// Each process is reaped by the thread that started it, which then sees the killed status.
void kill_all();
// How many processes are listed right now.
std::size_t active_count();

// Lists a process in the active-process list for the life of the object and takes it off on
// every way out. Declare it after the process's owner, so that it ends before the process is
// reaped.
class Listed {
  public:
    explicit Listed(ChildProcess* process) : process_(process) { register_process(process_); }
    ~Listed() { end(); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    // Takes the process off the list now (before waiting for it).
    void end() {
        if (process_ != nullptr)
            unregister_process(std::exchange(process_, nullptr));
    }

  private:
    ChildProcess* process_;
};

// Kills a process (its whole group) when it outlives a time limit, unless cancelled first.
// The timer's thread is joined on every way out.
class KillTimer {
  public:
    KillTimer(ChildProcess& process, double limit_seconds);
    ~KillTimer() { cancel(); }
    KillTimer(const KillTimer&) = delete;
    KillTimer& operator=(const KillTimer&) = delete;
    // Stops the timer (and waits for its thread); the process is not killed after this.
    void cancel();
    // True when the limit passed and the process was killed.
    bool fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable cancelled_changed_;
    bool cancelled_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// For the life of the object, the programs this thread starts run at a lower scheduling
// priority (their niceness raised by `increment`): work that should only fill what a more
// urgent program beside it leaves idle.
class LowerPriority {
  public:
    explicit LowerPriority(int increment);
    ~LowerPriority();
    LowerPriority(const LowerPriority&) = delete;
    LowerPriority& operator=(const LowerPriority&) = delete;

  private:
    int previous_;
};

// Runs that stand or fall together, such as the pieces of one video encoded side by side:
// after stop(), every member still running is killed and a run that joins later is killed as
// soon as it starts. Members are also in the active-process list as usual.
class RunGroup {
  public:
    RunGroup() = default;
    RunGroup(const RunGroup&) = delete;
    RunGroup& operator=(const RunGroup&) = delete;
    void stop() noexcept;
    bool stopped() const;

    // Membership of one process for the life of the object; like Listed, it must end before
    // the process is reaped.
    class Member {
      public:
        Member(RunGroup& group, ChildProcess* process);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

      private:
        RunGroup& group_;
        ChildProcess* process_;
    };

  private:
    mutable std::mutex mutex_;
    std::vector<ChildProcess*> members_;
    bool stopped_ = false;
};

// The run in progress, as the desktop program has it: while one is set, every program listed
// in the active-process list joins it, except those listed from a thread kept outside runs.
// Stopping the run kills its programs, and any it starts afterwards, and nothing else: the
// preview the user is listening to plays on. nullptr: no run.
void set_current_run(std::shared_ptr<RunGroup> run);
// For the life of the calling thread, the programs it lists never join a run (the interface
// thread, a window's own workers).
void keep_thread_outside_runs();

// Where work this process does itself, instead of a program, is to stop: once whatever would
// kill a program started at that moment has come (the group stopped, the run in progress when
// the check was made stopped, or kill_all called since).
class StopCheck {
  public:
    explicit StopCheck(const RunGroup* group = nullptr);
    bool requested() const;

  private:
    const RunGroup* group_;
    std::shared_ptr<RunGroup> run_;
    std::uint64_t kills_ = 0;
};

struct RunOptions {
    bool capture = false;
    // Decode captured output as UTF-8 text (invalid bytes become U+FFFD).
    bool text = false;
    // Throw ProcessFailure when the exit status is not 0.
    bool check = false;
    // Wall-clock limit; when it passes the process is killed and TimeoutError thrown.
    std::optional<double> timeout_seconds;
    // List the process in the active-process list. Only the short access-control queries of
    // the output-folder checks run unlisted.
    bool track = true;
    // A group the run belongs to, if any (not owned).
    RunGroup* group = nullptr;
};

// Output captured (decoded as text when asked), exit status checked, and a time-out: the
// options of most runs.
RunOptions checked_capture(double timeout_seconds, bool text = false);

struct RunResult {
    std::vector<std::string> command;
    // Exit code, or the negative signal number for a process killed by a signal.
    int returncode = 0;
    std::optional<std::string> stdout_text;
    std::optional<std::string> stderr_text;
};

// Runs a command to completion while it is listed in the active-process list (unless
// options.track is off). The process is never left listed when this returns or throws.
RunResult run_tracked(const std::vector<std::string>& command, const RunOptions& options = {});

}  // namespace elvora::subprocess_tracker
