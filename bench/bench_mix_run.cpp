// A whole mix run: a generated 10-minute 720p meeting (a pause every 10 s) with 60 approved
// descriptions in mode "both" and every deliverable, against one plain
// `ffmpeg -c:v libx264 -preset fast` re-encode of the same input in the same run (the floor:
// the extended video must re-encode the picture). Prints the time of each stage (speech,
// standard track, each deliverable) from the run's own status changes, and the ratio.
// Usage: bench_mix_run [minutes] [descriptions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "render/mix_run.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;
using namespace elvora;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : 60;
    if (minutes <= 0 || count <= 0) {
        std::fprintf(stderr, "Usage: bench_mix_run [minutes] [descriptions]\n");
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const std::string seconds = std::to_string(minutes * 60);
    const std::int64_t spacing_ms = std::int64_t{minutes} * 60000 / count;

    const fs::path input = dir / "meeting.mp4";
    std::fprintf(stderr, "Generating a %d-minute 720p meeting...\n", minutes);
    // A tone that pauses for 3 s at the start of every spacing.
    const std::string tone = "aevalsrc='if(lt(mod(t," + std::to_string(spacing_ms / 1000.0) +
                             "),3),0,0.4*sin(2*PI*220*t))':s=48000:d=" + seconds;
    bench::run_checked(
        {ffmpeg,      "-nostdin",    "-v",      "error",
         "-f",        "lavfi",       "-i",      "testsrc2=s=1280x720:r=25:d=" + seconds,
         "-f",        "lavfi",       "-i",      tone,
         "-c:v",      "libx264",     "-preset", "ultrafast",
         "-crf",      "28",          "-c:a",    "aac",
         "-shortest", input.string()});
    const auto info = media_tools::probe_video(input.string());

    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = i * spacing_ms;
        descriptions.push_back(
            {{"id", i + 1},
             {"timestamp_ms", start},
             {"gap_start_ms", start},
             {"gap_end_ms", start + 3000},
             {"gap_duration_ms", 3000},
             {"max_words", 6},
             {"status", "approved"},
             {"standard_description", "Slide " + std::to_string(i + 1) + ": the parks budget."},
             {"extended_description",
              "Slide " + std::to_string(i + 1) +
                  " shows the parks budget for the coming year, with a bar chart of spending "
                  "in each district and a note on the new trail."}});
    }
    const nlohmann::ordered_json review = {{"input_file", input.string()},
                                           {"input_duration_ms", info.duration_ms},
                                           {"mode", "both"},
                                           {"descriptions", descriptions}};
    const fs::path review_path = dir / "meeting_elvora_review.json";
    std::ofstream(review_path) << review.dump(2);

    std::fprintf(stderr, "Re-encoding once with ffmpeg...\n");
    auto start = Clock::now();
    bench::run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-c:v", "libx264",
                        "-preset", "fast", "-c:a", "aac", "-y", (dir / "plain.mp4").string()});
    const double plain_s = seconds_between(start, Clock::now());
    fs::remove(dir / "plain.mp4");

    std::fprintf(stderr, "Mixing...\n");
    std::vector<std::pair<std::string, Clock::time_point>> stages;
    orchestrator::MixCallbacks callbacks;
    callbacks.status = [&](const std::string& status) {
        stages.emplace_back(status, Clock::now());
    };
    start = Clock::now();
    const auto made = orchestrator::mix(review_path, dir / "out", false, callbacks);
    const auto end = Clock::now();
    const double mix_s = seconds_between(start, end);

    std::printf(
        "input:                 %d min 720p25, %d descriptions, mode both, %zu "
        "deliverables\n",
        minutes, count, made.size());
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const auto until = i + 1 < stages.size() ? stages[i + 1].second : end;
        std::printf("  %-42s %8.2f s\n", stages[i].first.c_str(),
                    seconds_between(stages[i].second, until));
    }
    std::printf("whole mix:             %8.2f s\n", mix_s);
    std::printf("plain re-encode:       %8.2f s\n", plain_s);
    std::printf("ratio:                 %8.2f (target <= 1.3)\n", mix_s / plain_s);
    fs::remove_all(dir);
    return 0;
}
