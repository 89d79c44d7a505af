// Frame extraction and hashing on a generated 10-minute 720p recording at 25 fps:
//  - extract_frames against the bare ffmpeg command on the same file (target overhead <= 5%);
//  - compute_hashes on the ~500 extracted 1280-wide frames, in frames per second, against the
//    common pHash (bench/reference_phash.py: Pillow + SciPy) on the same frames in the same run
//    (target: at least 2x its throughput, with identical hashes).
//
// Usage: bench_frames        (needs /usr/bin/python3 with python3-pil, -scipy, -numpy for the
//                             reference; without them the reference figures are skipped)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/phash.hpp"
#include "bench/bench_support.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::run_captured;
using elvora::bench::seconds_since;

}  // namespace

int main() {
    using namespace elvora;
    const fs::path dir = bench::make_bench_folder();

    fs::path video = dir / "ten-minutes.mp4";
    std::fprintf(stderr, "Generating a 10-minute 720p video...\n");
    run_captured({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                  "testsrc2=s=1280x720:r=25:d=600", "-c:v", "libx264", "-preset", "ultrafast",
                  "-crf", "30", video.string()});

    const double interval = 1.2;
    auto start = Clock::now();
    fs::path workspace = workspace::create_frames_workspace();
    auto candidates = frames::extract_frames(video.string(), workspace, interval);
    double extract_s = seconds_since(start);

    fs::path bare_dir = dir / "bare";
    fs::create_directory(bare_dir);
    start = Clock::now();
    run_captured({media_tools::get_ffmpeg().string(), "-format_whitelist",
                  std::string(media_tools::USER_INPUT_FORMATS), "-ss", "0.0", "-to", "600.0", "-i",
                  video.string(), "-vf", "fps=" + format_real(1.0 / interval) + ",scale=1280:-2",
                  "-q:v", "3", "-y", (bare_dir / "frame_%08d.jpg").string()});
    double bare_s = seconds_since(start);

    start = Clock::now();
    frames::compute_hashes(candidates);
    double hash_s = seconds_since(start);
    double ours_fps = static_cast<double>(candidates.size()) / hash_s;

    std::printf("extract_frames:      %8.2f s for %zu frames\n", extract_s, candidates.size());
    std::printf("bare ffmpeg:         %8.2f s\n", bare_s);
    std::printf("extraction overhead: %8.3f (target <= 1.05)\n", extract_s / bare_s);
    std::printf("compute_hashes:      %8.1f frames/s (%zu frames)\n", ours_fps, candidates.size());

    std::vector<std::string> command = {
        "/usr/bin/python3", std::string(ELVORA_SOURCE_DIR) + "/bench/reference_phash.py"};
    for (const auto& c : candidates)
        command.push_back(c->frame_path);
    try {
        auto result = run_captured(command);
        std::map<std::string, std::string> reference;
        std::istringstream lines(*result.stdout_text);
        std::string path, hash;
        while (lines >> path >> hash)
            reference[path] = hash;
        int identical = 0;
        for (const auto& c : candidates) {
            identical += reference[c->frame_path] == phash::to_hex(*c->phash) ? 1 : 0;
        }
        double reference_fps = 0;
        std::sscanf(result.stderr_text->c_str(), "reference: %lf", &reference_fps);
        std::printf("reference pHash:     %8.1f frames/s\n", reference_fps);
        std::printf("hash speed ratio:    %8.2f (target >= 2)\n", ours_fps / reference_fps);
        std::printf("identical hashes:    %d of %zu\n", identical, candidates.size());
    } catch (const std::exception& e) {
        std::printf("reference pHash:     not available (%s)\n", e.what());
    }
    fs::remove_all(dir);
    return 0;
}
