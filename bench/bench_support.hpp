// What the benchmarks share: a scratch folder that also holds Elvora's workspaces, checked runs
// of the media tools, and wall-clock seconds.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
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

}  // namespace elvora::bench
