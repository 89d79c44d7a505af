#include "system/subprocess_tracker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"

extern char** environ;

namespace elvora::subprocess_tracker {

namespace {

std::mutex active_mutex;
std::vector<ChildProcess*> active_processes;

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

// Spawn attributes: a fresh signal state (the command line blocks SIGINT in its own threads,
// and a child must not inherit that) and a process group of its own.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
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
    FileActions files;
    if (input_stream)
        posix_spawn_file_actions_adddup2(&files.actions, in_pair[1], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (auto [kind, pipe, target] : {std::tuple{out, out_pipe[1], STDOUT_FILENO},
                                      std::tuple{err, err_pipe[1], STDERR_FILENO}}) {
        if (kind == Output::Pipe)
            posix_spawn_file_actions_adddup2(&files.actions, pipe, target);
        else if (kind == Output::Discard)
            posix_spawn_file_actions_addopen(&files.actions, target, "/dev/null", O_WRONLY, 0);
    }
    SpawnAttributes attributes;
    std::vector<char*> argv;
    for (const auto& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&child->pid_, command.front().c_str(), &files.actions, &attributes.attr,
                            argv.data(), environ);
    if (rc != 0)
        throw fail(rc);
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
    active_processes.push_back(process);
}

void unregister_process(ChildProcess* process) {
    std::lock_guard lock(active_mutex);
    auto it = std::find(active_processes.begin(), active_processes.end(), process);
    if (it != active_processes.end())
        active_processes.erase(it);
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
