// A whole `elvora mix` of a long meeting: by default four hours of 640x360 picture at 25 fps,
// coded like a recording (x264 with B-frames, an IDR frame every 4 s), with a stereo 48 kHz
// soundtrack that pauses for 3 s at the start of every minute, 240 approved descriptions, mode
// "both" and every deliverable. Three runs, each beside one plain
// `ffmpeg -c:v libx264 -preset fast` re-encode of the input and the mix with the picture
// encoded whole (--set EXTENDED_VIDEO_COPY_PICTURE=off). Prints:
//  - the peak memory of the whole process tree (the proportional set sizes of elvora and of
//    every program it runs at that moment, summed, read from /proc every 100 ms), of the
//    elvora process (VmHWM, its high-water mark) and of its largest child;
//  - the time of each stage of the last copied run, from the moments its log lines appear;
//  - the medians of the whole mix over the re-encode, on the clock and in processor time.
// Targets: the whole mix at most 0.6x the re-encode, the process tree at most 400 MiB.
// Usage: bench_long_mix [hours] [descriptions] [frames per second] [runs]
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
    long tree_kib = 0;  // the most the whole tree held at one look
    long tree_after_speech_kib = 0;  // the same once no synthesizer runs
};

// The process's proportional share of the memory it holds (Pss) in KiB, or 0 once it is
// gone: pages shared with others (the libraries, a voice file every synthesizer maps) count
// once across the tree, as the machine holds them, rather than once per process.
long resident_kib_of(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Pss:"))
            return std::atol(line.c_str() + 4);
    }
    return 0;
}

// The process and all its descendants.
std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children_of(tree[i]))
            tree.push_back(child);
    }
    return tree;
}

std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// One `elvora mix` run and what it cost.
struct MixRun {
    bench::Timing timing;
    Peaks peaks;
    std::vector<std::pair<double, std::string>> lines;  // the log, each line with its moment
};

MixRun run_mix(const fs::path& elvora, const fs::path& review_path, const fs::path& out_dir,
               const std::vector<std::string>& extra) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("no pipe for the mix's log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // The list of deliverables on its standard output is not this report's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args = {elvora.string(), "mix", review_path.string(), "--out",
                                     out_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv_c;
    for (auto& a : args)
        argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    MixRun result;
    pid_t pid = 0;
    const auto start = Clock::now();
    const double cpu_before = bench::cpu_seconds_so_far();
    if (posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ) != 0)
        throw std::runtime_error("cannot start " + elvora.string());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::thread reader([&] {
        FILE* in = ::fdopen(pipe_fds[0], "r");
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            result.lines.emplace_back(seconds_since(start), line);
        }
        std::fclose(in);
    });
    Peaks& peaks = result.peaks;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            peaks.elvora_kib = std::max(peaks.elvora_kib, peak_kib_of(pid));
            long tree = 0;
            bool speaking = false;
            for (pid_t member : tree_of(pid)) {
                tree += resident_kib_of(member);
                if (member == pid)
                    continue;
                speaking = speaking || name_of(member) == "festival";
                const long kib = peak_kib_of(member);
                if (kib > peaks.child_kib) {
                    peaks.child_kib = kib;
                    peaks.child_name = name_of(member);
                }
            }
            peaks.tree_kib = std::max(peaks.tree_kib, tree);
            if (!speaking)
                peaks.tree_after_speech_kib = std::max(peaks.tree_after_speech_kib, tree);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int status = 0;
    // Reap only once the watcher has had its last look at the finished process.
    siginfo_t info_exit{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info_exit, WEXITED | WNOWAIT);
    result.timing.wall_s = seconds_since(start);
    peaks.elvora_kib = std::max(peaks.elvora_kib, peak_kib_of(pid));
    done = true;
    watcher.join();
    ::waitpid(pid, &status, 0);
    result.timing.cpu_s = bench::cpu_seconds_so_far() - cpu_before;
    reader.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        for (const auto& [at, line] : result.lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        throw std::runtime_error("elvora mix failed");
    }
    fs::remove_all(out_dir);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int count = argc > 2 ? std::atoi(argv[2]) : 240;
    const int fps = argc > 3 ? std::atoi(argv[3]) : 25;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    if (hours <= 0 || count <= 0 || fps <= 0 || runs <= 0) {
        std::fprintf(stderr,
                     "Usage: bench_long_mix [hours] [descriptions] [frames per second] [runs]\n");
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
    const bench::Coding coding = bench::recording_coding(fps, 4);
    std::vector<std::string> make = {
        ffmpeg, "-nostdin", "-v", "error",
        "-f",   "lavfi",    "-i", "testsrc2=s=640x360:r=" + std::to_string(fps) + ":d=" + seconds,
        "-f",   "lavfi",    "-i", sound};
    make.insert(make.end(), coding.options.begin(), coding.options.end());
    make.insert(make.end(), {"-c:a", "aac", "-b:a", "128k", "-shortest", "-y", input.string()});
    bench::run_checked(make);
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

    std::vector<bench::Timing> plain, copied, whole;
    MixRun last_copied;
    MixRun last_whole;
    for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "Run %d of %d: plain re-encode, mix copied, mix encoded whole...\n",
                     run + 1, runs);
        plain.push_back(
            bench::timed([&] { bench::plain_reencode(ffmpeg, input, dir / "plain.mp4"); }));
        last_copied = run_mix(elvora, review_path, dir / "out", {});
        copied.push_back(last_copied.timing);
        last_whole =
            run_mix(elvora, review_path, dir / "out", {"--set", "EXTENDED_VIDEO_COPY_PICTURE=off"});
        whole.push_back(last_whole.timing);
    }
    const auto& lines = last_copied.lines;
    const double mix_s = last_copied.timing.wall_s;

    std::printf(
        "input:               %.1f h 640x360 at %d fps (%s), stereo 48 kHz, %d "
        "descriptions, mode both, every deliverable; %d runs\n",
        hours, fps, coding.name.c_str(), count, runs);
    std::printf("stages of the last copied run (from the log's top-level lines):\n");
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
    for (const auto& [name, mix] : {std::pair<const char*, const MixRun*>{"copied", &last_copied},
                                    {"encoded whole", &last_whole}}) {
        std::printf("%s:\n", name);
        std::printf("  process tree peak: %8.0f MiB (target <= 400)\n",
                    mix->peaks.tree_kib / 1024.0);
        std::printf("    after the speech:%8.0f MiB\n", mix->peaks.tree_after_speech_kib / 1024.0);
        std::printf("  elvora peak:       %8.0f MiB\n", mix->peaks.elvora_kib / 1024.0);
        std::printf("  largest child:     %8.0f MiB (%s)\n", mix->peaks.child_kib / 1024.0,
                    mix->peaks.child_name.c_str());
    }
    std::printf("plain re-encode:     %8.1f s (median)\n", bench::median_wall(plain));
    std::printf(
        "whole mix, copied:   %8.1f s  ratio %.2f, in processor time %.2f "
        "(target <= 0.6)\n",
        bench::median_wall(copied), bench::median_ratio(copied, plain, false),
        bench::median_ratio(copied, plain, true));
    std::printf("whole mix, encoded whole: %8.1f s  ratio %.2f, in processor time %.2f\n",
                bench::median_wall(whole), bench::median_ratio(whole, plain, false),
                bench::median_ratio(whole, plain, true));
    fs::remove_all(dir);
    return 0;
}
