// What the benchmarks share: a scratch folder that also holds Elvora's workspaces, checked runs
// of the media tools, and wall-clock seconds.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/subprocess_tracker.hpp"

namespace elvora::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder under the system's temporary folder; Elvora's workspaces go inside it, out of
// the user's own.
inline std::filesystem::path make_bench_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "elvora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder in " + pattern);
    ::setenv("XDG_DATA_HOME", (std::filesystem::path(pattern) / "data").c_str(), 1);
    return pattern;
}

// Runs the command to its end, both outputs captured as text; throws when it fails.
inline subprocess_tracker::RunResult run_captured(const std::vector<std::string>& command) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    return subprocess_tracker::run_tracked(command, options);
}

// Runs the command to its end and gives its standard output; throws when it fails.
inline std::string run_checked(const std::vector<std::string>& command) {
    return *run_captured(command).stdout_text;
}

// The time one piece of work took: on the clock, and of processor (this process's threads and
// the programs it waited for, user and system), which core counts and a busy machine sway less.
struct Timing {
    double wall_s = 0;
    double cpu_s = 0;
};

inline double cpu_seconds_so_far() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

inline Timing timed(const std::function<void()>& work) {
    const auto wall = Clock::now();
    const double cpu = cpu_seconds_so_far();
    work();
    return {seconds_since(wall), cpu_seconds_so_far() - cpu};
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median over runs of ours / theirs, run i against run i (the runs were interleaved, so
// a slow spell of the machine weighs on both of a pair).
inline double median_ratio(const std::vector<Timing>& ours, const std::vector<Timing>& theirs,
                           bool cpu) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        const double a = cpu ? ours[i].cpu_s : ours[i].wall_s;
        const double b = cpu ? theirs[i].cpu_s : theirs[i].wall_s;
        ratios.push_back(b > 0 ? a / b : 0);
    }
    return median(ratios);
}

inline double median_wall(const std::vector<Timing>& runs) {
    std::vector<double> values;
    for (const auto& run : runs)
        values.push_back(run.wall_s);
    return median(values);
}

// How an input is coded, as the benchmarks make it.
struct Coding {
    std::string name;
    std::vector<std::string> options;  // ffmpeg's, for the picture
};

// Like a recording: x264 with B-frames (and B-pyramid) and an IDR frame every idr_seconds.
inline Coding recording_coding(int fps, int idr_seconds) {
    const std::string gop = std::to_string(fps * idr_seconds);
    return {"H.264 with B-frames, an IDR frame every " + std::to_string(idr_seconds) + " s",
            {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-bf", "3", "-g", gop,
             "-keyint_min", gop, "-pix_fmt", "yuv420p"}};
}

// The test pattern's old coding: ultrafast (no B-frames), x264's key frame every 250 frames.
inline Coding ultrafast_coding() {
    return {"ultrafast, no B-frames, an IDR frame every 250 frames",
            {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p"}};
}

// One plain re-encode of the input, the yardstick of every ratio: what re-encoding the
// picture once costs.
inline void plain_reencode(const std::string& ffmpeg, const std::filesystem::path& input,
                           const std::filesystem::path& output) {
    run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-c:v", "libx264",
                 "-preset", "fast", "-c:a", "aac", "-y", output.string()});
    std::filesystem::remove(output);
}

}  // namespace elvora::bench
