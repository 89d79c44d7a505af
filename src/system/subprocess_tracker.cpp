#include "system/subprocess_tracker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"

extern char** environ;

namespace elvora::subprocess_tracker {

namespace {

std::mutex active_mutex;
std::vector<ChildProcess*> active_processes;

// The run in progress and the listed programs that joined it (all guarded by active_mutex).
struct RunMembership {
    ChildProcess* process;
    std::shared_ptr<RunGroup> run;  // kept while its member lives
    std::unique_ptr<RunGroup::Member> member;
};
std::shared_ptr<RunGroup> current_run;
std::uint64_t kill_all_calls = 0;  // under active_mutex
std::vector<RunMembership> run_members;
thread_local bool t_outside_runs = false;

// Through the system calls themselves: Debian 12's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signal_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// ---- Making a child ----------------------------------------------------------------------
//
// Children are made by fork and exec on one thread that lives as long as the program, and each
// asks the kernel for SIGKILL when its parent thread ends (PR_SET_PDEATHSIG). That thread ends
// only with the program, so every child dies with Elvora however Elvora ends (a kill -9
// included), and never while Elvora still runs.

// What a child is made of, prepared before the fork: after it only system calls run.
struct LaunchPlan {
    static constexpr int kInherit = -1;
    static constexpr int kDiscard = -2;
    std::string program;  // a path: searched for in PATH before the fork when it has no "/"
    std::vector<char*> argv;
    int stdin_from = kDiscard;  // a descriptor, or kDiscard for /dev/null
    int stdout_to = kInherit;   // a descriptor, kInherit or kDiscard
    int stderr_to = kInherit;
    int nice_increment = 0;  // added to the child's scheduling niceness
};

// What the programs started by this thread add to their niceness (see LowerPriority).
thread_local int t_nice_increment = 0;

// The program's path: as given when it holds a "/", else the first executable in PATH; as
// given when none is found, so that exec reports the error.
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* variable = std::getenv("PATH");
    const std::string path = variable ? variable : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

// In the new child: only async-signal-safe calls. Reports a failure's errno on report_fd.
[[noreturn]] void become(const LaunchPlan& plan, pid_t parent, int report_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);  // the parent died before the request took hold
    ::setpgid(0, 0);  // a group of its own: stopping it stops what it starts
    if (plan.nice_increment > 0)
        (void)!::nice(plan.nice_increment);
    // A fresh signal state: the command line blocks SIGINT in its threads, and a child must
    // not inherit that or its handlers.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE})
        ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto place = [&](int from, int target) {
        if (from == LaunchPlan::kInherit)
            return true;
        return ::dup2(from == LaunchPlan::kDiscard ? null : from, target) >= 0;
    };
    if (null < 0 || !place(plan.stdin_from, STDIN_FILENO) ||
        !place(plan.stdout_to, STDOUT_FILENO) || !place(plan.stderr_to, STDERR_FILENO)) {
        const int code = errno;
        (void)!::write(report_fd, &code, sizeof code);
        ::_exit(127);
    }
    ::execve(plan.program.c_str(), plan.argv.data(), environ);
    const int code = errno;
    (void)!::write(report_fd, &code, sizeof code);
    ::_exit(127);
}

// Forks and execs the plan; the child's pid, or -errno when it could not be made or exec'd.
pid_t fork_and_exec(const LaunchPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -errno;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        become(plan, parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        const int code = errno;
        ::close(report[0]);
        return -code;
    }
    // Closed by a successful exec without a word; a failure writes its errno.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(pid, nullptr, 0);
        return -code;
    }
    return pid;
}

// The thread that makes every child. It blocks every signal, so that signals meant for the
// program are taken by the threads that wait for them.
class Launcher {
  public:
    // The launcher of this process: a process made by fork has no copy of the thread, so it
    // gets one of its own. Each lives, with its thread, to the end of its process.
    static Launcher& instance() {
        static std::mutex guard;
        static Launcher* one = nullptr;
        std::lock_guard lock(guard);
        if (one == nullptr || one->owner_ != ::getpid())
            one = new Launcher();
        return *one;
    }
    pid_t launch(const LaunchPlan& plan) {
        std::packaged_task<pid_t()> job([&plan] { return fork_and_exec(plan); });
        auto done = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return done.get();
    }

  private:
    Launcher() {
        std::thread([this] {
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            for (;;) {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
            }
        }).detach();
    }
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<pid_t()>> jobs_;
};

int decode_wait_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return -WTERMSIG(raw);
    return -1;
}

using Clock = std::chrono::steady_clock;

// Reads from the open pipes and watches for the exit until the process has exited and both
// pipes are at their end, or the deadline passes. Returns false on the deadline.
bool pump_until_exit(ChildProcess& child, std::string& out, std::string& err,
                     std::optional<Clock::time_point> deadline) {
    bool exited = false;
    char buffer[65536];
    while (!exited || child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        int out_index = -1, err_index = -1, exit_index = -1;
        if (child.stdout_fd() >= 0) {
            out_index = static_cast<int>(count);
            fds[count++] = {child.stdout_fd(), POLLIN, 0};
        }
        if (child.stderr_fd() >= 0) {
            err_index = static_cast<int>(count);
            fds[count++] = {child.stderr_fd(), POLLIN, 0};
        }
        if (!exited) {
            exit_index = static_cast<int>(count);
            fds[count++] = {child.exit_fd(), POLLIN, 0};
        }
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(
                fmt::format("Waiting for a child process failed: {}", std::strerror(errno)));
        }
        auto drain = [&](int index, std::string& sink, bool is_stdout) {
            if (index < 0 || fds[index].revents == 0)
                return;
            ssize_t n = ::read(fds[index].fd, buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                is_stdout ? child.close_stdout() : child.close_stderr();
            }
        };
        drain(out_index, out, true);
        drain(err_index, err, false);
        if (exit_index >= 0 && fds[exit_index].revents != 0)
            exited = true;
    }
    return true;
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& command,
                                                  bool capture) {
    const Output out = capture ? Output::Pipe : Output::Inherit;
    return spawn(command, out, out, false);
}

std::unique_ptr<ChildProcess> ChildProcess::start_reading_stdout(
    const std::vector<std::string>& command) {
    return spawn(command, Output::Pipe, Output::Discard, false);
}

std::unique_ptr<ChildProcess> ChildProcess::start_conversation(
    const std::vector<std::string>& command) {
    return spawn(command, Output::Discard, Output::Pipe, true);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& command,
                                                  Output out, Output err, bool input_stream) {
    if (command.empty())
        throw FileSystemError("Cannot start a program: the command is empty");
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int in_pair[2] = {-1, -1};
    auto fail = [&](int code) -> FileSystemError {
        for (int fd :
             {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pair[0], in_pair[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        return FileSystemError(
            fmt::format("Cannot start {}: {}", command.front(), std::strerror(code)));
    };
    if (out == Output::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw fail(errno);
    if (err == Output::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw fail(errno);
    if (input_stream && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        throw fail(errno);
    LaunchPlan plan;
    plan.program = resolve_program(command.front());
    for (const auto& arg : command)
        plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    if (input_stream)
        plan.stdin_from = in_pair[1];
    auto target = [](Output kind, int pipe) {
        if (kind == Output::Pipe)
            return pipe;
        return kind == Output::Discard ? LaunchPlan::kDiscard : LaunchPlan::kInherit;
    };
    plan.stdout_to = target(out, out_pipe[1]);
    plan.stderr_to = target(err, err_pipe[1]);
    plan.nice_increment = t_nice_increment;
    {
        std::lock_guard lock(active_mutex);
        child->kills_before_start_ = kill_all_calls;
    }
    const pid_t pid = Launcher::instance().launch(plan);
    if (pid < 0)
        throw fail(static_cast<int>(-pid));
    child->pid_ = pid;
    if (out == Output::Pipe) {
        ::close(out_pipe[1]);
        child->stdout_fd_ = out_pipe[0];
    }
    if (err == Output::Pipe) {
        ::close(err_pipe[1]);
        child->stderr_fd_ = err_pipe[0];
    }
    if (input_stream) {
        ::close(in_pair[1]);
        child->stdin_fd_ = in_pair[0];
    }
    child->pidfd_ = open_pidfd(child->pid_);
    if (child->pidfd_ < 0) {
        int code = errno;
        ::kill(child->pid_, SIGKILL);
        child->wait();
        throw FileSystemError(
            fmt::format("Cannot watch {}: {}", command.front(), std::strerror(code)));
    }
    return child;
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        kill_group();
        wait();
    }
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(stdin_fd_);
    close_fd(pidfd_);
}

bool ChildProcess::write_stdin(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(stdin_fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::close_stdout() {
    close_fd(stdout_fd_);
}
void ChildProcess::close_stderr() {
    close_fd(stderr_fd_);
}

bool ChildProcess::send_signal(int signal) noexcept {
    if (pidfd_ >= 0)
        return signal_pidfd(pidfd_, signal) == 0;
    return false;
}

void ChildProcess::kill_group() noexcept {
    send_signal(SIGKILL);
    if (pid_ > 0)
        ::kill(-pid_, SIGKILL);
}

int ChildProcess::wait() {
    if (status_)
        return *status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) {
            status_ = -1;
            return *status_;
        }
    }
    status_ = decode_wait_status(raw);
    return *status_;
}

// ---- Active-process list ----------------------------------------------------------------

void register_process(ChildProcess* process) {
    std::lock_guard lock(active_mutex);
    if (process->kills_before_start_ != kill_all_calls) {
        process->kill_group();
        return;
    }
    active_processes.push_back(process);
    if (current_run && !t_outside_runs) {
        // A run stopped already kills it here: no program started as the stop came is missed.
        run_members.push_back(
            {process, current_run, std::make_unique<RunGroup::Member>(*current_run, process)});
    }
}

void unregister_process(ChildProcess* process) {
    std::lock_guard lock(active_mutex);
    auto it = std::find(active_processes.begin(), active_processes.end(), process);
    if (it != active_processes.end())
        active_processes.erase(it);
    std::erase_if(run_members,
                  [process](const RunMembership& joined) { return joined.process == process; });
}

void set_current_run(std::shared_ptr<RunGroup> run) {
    std::lock_guard lock(active_mutex);
    current_run = std::move(run);
}

void keep_thread_outside_runs() {
    t_outside_runs = true;
}

StopCheck::StopCheck(const RunGroup* group) : group_(group) {
    std::lock_guard lock(active_mutex);
    if (!t_outside_runs)
        run_ = current_run;
    kills_ = kill_all_calls;
}

bool StopCheck::requested() const {
    if ((group_ && group_->stopped()) || (run_ && run_->stopped()))
        return true;
    std::lock_guard lock(active_mutex);
    return kill_all_calls != kills_;
}

RunOptions checked_capture(double timeout_seconds, bool text) {
    RunOptions options;
    options.capture = true;
    options.text = text;
    options.check = true;
    options.timeout_seconds = timeout_seconds;
    return options;
}

KillTimer::KillTimer(ChildProcess& process, double limit_seconds) {
    const auto limit = std::chrono::duration<double>(std::max(0.0, limit_seconds));
    thread_ = std::thread([this, &process, limit] {
        std::unique_lock lock(mutex_);
        if (!cancelled_changed_.wait_for(lock, limit, [this] { return cancelled_; })) {
            fired_ = true;
            process.kill_group();
        }
    });
}

void KillTimer::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    cancelled_changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

LowerPriority::LowerPriority(int increment) : previous_(t_nice_increment) {
    t_nice_increment = previous_ + increment;
}

LowerPriority::~LowerPriority() {
    t_nice_increment = previous_;
}

void RunGroup::stop() noexcept {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (ChildProcess* process : members_)
        process->kill_group();
}

bool RunGroup::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

RunGroup::Member::Member(RunGroup& group, ChildProcess* process)
    : group_(group), process_(process) {
    std::lock_guard lock(group_.mutex_);
    group_.members_.push_back(process_);
    if (group_.stopped_)
        process_->kill_group();
}

RunGroup::Member::~Member() {
    std::lock_guard lock(group_.mutex_);
    std::erase(group_.members_, process_);
}

void kill_all() {
    std::lock_guard lock(active_mutex);
    ++kill_all_calls;
    for (ChildProcess* process : active_processes) {
        process->kill_group();  // one that has already gone is no failure
    }
    active_processes.clear();
}

std::size_t active_count() {
    std::lock_guard lock(active_mutex);
    return active_processes.size();
}

// ---- run_tracked ------------------------------------------------------------------------

RunResult run_tracked(const std::vector<std::string>& command, const RunOptions& options) {
    auto child = ChildProcess::start(command, options.capture);
    std::string out, err;
    bool timed_out = false;
    int status = 0;
    {
        std::optional<Listed> listed;
        if (options.track)
            listed.emplace(child.get());
        std::optional<RunGroup::Member> member;
        if (options.group != nullptr)
            member.emplace(*options.group, child.get());
        std::optional<Clock::time_point> deadline;
        if (options.timeout_seconds) {
            deadline = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(
                                          std::max(0.0, *options.timeout_seconds) * 1e6));
        }
        if (!pump_until_exit(*child, out, err, deadline)) {
            timed_out = true;
            child->kill_group();
            // Whatever the child wrote before it died is still in the pipes. A grandchild
            // outside its group could hold them open forever, so the rest is read for a few
            // seconds at most.
            pump_until_exit(*child, out, err, Clock::now() + std::chrono::seconds(5));
        }
    }  // unlisted while the exited child is not yet reaped
    status = child->wait();
    if (options.text) {
        out = to_valid_utf8(out);
        err = to_valid_utf8(err);
    }
    if (timed_out)
        throw TimeoutError(command, *options.timeout_seconds, out, err);
    RunResult result{command, status, std::nullopt, std::nullopt};
    if (options.capture) {
        result.stdout_text = out;
        result.stderr_text = err;
    }
    if (options.check && status != 0)
        throw ProcessFailure(status, command, out, err);
    return result;
}

}  // namespace elvora::subprocess_tracker
