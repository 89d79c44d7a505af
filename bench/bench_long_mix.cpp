// A whole `elvora mix` of a long meeting: by default four hours of 640x360 picture at 10 fps
// with a stereo 48 kHz soundtrack that pauses for 3 s at the start of every minute, 240
// approved descriptions, mode "both" and every deliverable. Prints, from one run:
//  - the peak resident memory of the elvora process and of its largest child (read from
//    /proc while they run: VmHWM, the high-water mark, so a peak between two looks still
//    counts);
//  - the time of each stage, from the moments the run's log lines appear;
//  - the whole mix over one plain `ffmpeg -c:v libx264 -preset fast` re-encode of the input.
// Targets: the elvora process at most 400 MiB (the soundtrack is never held whole), the whole
// mix at most 1.3x the re-encode.
// Usage: bench_long_mix [hours] [descriptions] [frames per second]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "system/media_tools.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;
using namespace elvora;

// VmHWM of the process in KiB, or 0 once it is gone (a zombie has none).
long peak_kib_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...: the name may hold spaces, so read after the last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return found;
}

struct Peaks {
    long elvora_kib = 0;
    long child_kib = 0;
    std::string child_name;
};

std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int count = argc > 2 ? std::atoi(argv[2]) : 240;
    const int fps = argc > 3 ? std::atoi(argv[3]) : 10;
    if (hours <= 0 || count <= 0 || fps <= 0) {
        std::fprintf(stderr, "Usage: bench_long_mix [hours] [descriptions] [frames per second]\n");
        return 2;
    }
    const fs::path elvora =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "elvora";
    if (!fs::exists(elvora)) {
        std::fprintf(stderr, "bench_long_mix: %s is not built\n", elvora.c_str());
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const auto total_s = static_cast<std::int64_t>(hours * 3600);
    const std::string seconds = std::to_string(total_s);
    const std::int64_t spacing_ms = total_s * 1000 / count;

    const fs::path input = dir / "meeting.mp4";
    std::fprintf(stderr, "Generating a %.1f-hour 640x360 meeting at %d fps...\n", hours, fps);
    auto start = Clock::now();
    // Stereo: a tone on the left, its octave on the right, silent for 3 s every spacing.
    const std::string pause = "lt(mod(t," + std::to_string(spacing_ms / 1000.0) + "),3)";
    const std::string sound = "aevalsrc='if(" + pause + ",0,0.3*sin(2*PI*220*t))|if(" + pause +
                              ",0,0.2*sin(2*PI*440*t))':s=48000:c=stereo:d=" + seconds;
    bench::run_checked(
        {ffmpeg,      "-nostdin",
         "-v",        "error",
         "-f",        "lavfi",
         "-i",        "testsrc2=s=640x360:r=" + std::to_string(fps) + ":d=" + seconds,
         "-f",        "lavfi",
         "-i",        sound,
         "-c:v",      "libx264",
         "-preset",   "ultrafast",
         "-crf",      "28",
         "-c:a",      "aac",
         "-b:a",      "128k",
         "-shortest", input.string()});
    std::fprintf(stderr, "  %.0f s\n", seconds_since(start));
    const auto info = media_tools::probe_video(input.string());

    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        const std::int64_t at = i * spacing_ms;
        descriptions.push_back(
            {{"id", i + 1},
             {"timestamp_ms", at},
             {"gap_start_ms", at},
             {"gap_end_ms", at + 3000},
             {"gap_duration_ms", 3000},
             {"max_words", 6},
             {"status", "approved"},
             {"standard_description", "Slide " + std::to_string(i + 1) + ": the parks budget."},
             {"extended_description",
              "Slide " + std::to_string(i + 1) +
                  " shows the parks budget for the coming year, with a bar chart of spending "
                  "in each district."}});
    }
    const nlohmann::ordered_json review = {{"input_file", input.string()},
                                           {"input_duration_ms", info.duration_ms},
                                           {"mode", "both"},
                                           {"descriptions", descriptions}};
    const fs::path review_path = dir / "meeting_elvora_review.json";
    std::ofstream(review_path) << review.dump(2);

    std::fprintf(stderr, "Re-encoding once with ffmpeg...\n");
    start = Clock::now();
    bench::run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-c:v", "libx264",
                        "-preset", "fast", "-c:a", "aac", "-y", (dir / "plain.mp4").string()});
    const double plain_s = seconds_since(start);
    fs::remove(dir / "plain.mp4");

    std::fprintf(stderr, "Mixing with %s...\n", elvora.c_str());
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // The list of deliverables on its standard output is not this report's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string out_dir = (dir / "out").string();
    std::vector<std::string> args = {elvora.string(), "mix", review_path.string(), "--out",
                                     out_dir};
    std::vector<char*> argv_c;
    for (auto& a : args)
        argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    pid_t pid = 0;
    start = Clock::now();
    if (posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ) != 0) {
        std::fprintf(stderr, "bench_long_mix: cannot start %s\n", elvora.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);

    // The log, each line with the moment it came.
    std::vector<std::pair<double, std::string>> lines;
    std::thread reader([&] {
        FILE* in = ::fdopen(pipe_fds[0], "r");
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.emplace_back(seconds_since(start), line);
        }
        std::fclose(in);
    });
    Peaks peaks;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        std::map<pid_t, long> seen;
        while (!done) {
            peaks.elvora_kib = std::max(peaks.elvora_kib, peak_kib_of(pid));
            for (pid_t child : children_of(pid)) {
                const long kib = peak_kib_of(child);
                if (kib > peaks.child_kib) {
                    peaks.child_kib = kib;
                    peaks.child_name = name_of(child);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int status = 0;
    // Reap only once the watcher has had its last look at the finished process.
    siginfo_t info_exit{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info_exit, WEXITED | WNOWAIT);
    const double mix_s = seconds_since(start);
    peaks.elvora_kib = std::max(peaks.elvora_kib, peak_kib_of(pid));
    done = true;
    watcher.join();
    ::waitpid(pid, &status, 0);
    reader.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        for (const auto& [at, line] : lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "bench_long_mix: elvora mix failed\n");
        return 1;
    }

    std::printf(
        "input:               %.1f h 640x360 at %d fps, stereo 48 kHz, %d descriptions, "
        "mode both, every deliverable\n",
        hours, fps, count);
    std::printf("stages (from the log's top-level lines):\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [at, line] = lines[i];
        if (line.empty() || line.front() == ' ')
            continue;
        double until = mix_s;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (!lines[j].second.empty() && lines[j].second.front() != ' ') {
                until = lines[j].first;
                break;
            }
        }
        if (until - at >= 1.0)
            std::printf("  %8.1f s  %s\n", until - at, line.substr(0, 90).c_str());
    }
    std::printf("elvora peak memory:  %8.0f MiB (target <= 400)\n", peaks.elvora_kib / 1024.0);
    std::printf("largest child:       %8.0f MiB (%s)\n", peaks.child_kib / 1024.0,
                peaks.child_name.c_str());
    std::printf("whole mix:           %8.1f s\n", mix_s);
    std::printf("plain re-encode:     %8.1f s\n", plain_s);
    std::printf("ratio:               %8.2f (target <= 1.3)\n", mix_s / plain_s);
    fs::remove_all(dir);
    return 0;
}
