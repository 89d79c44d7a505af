// A whole mix run: a generated 10-minute 720p meeting (a pause every 10 s) with 60 approved
// descriptions in mode "both" and every deliverable, then the same with one description a
// minute, against one plain `ffmpeg -c:v libx264 -preset fast` re-encode of the same input in
// the same run. The input is coded like a recording (B-frames, an IDR frame every 5 s), and once
// as the ultrafast test pattern. Each row is timed three times, interleaved with the re-encode
// (and the mix with the picture encoded whole, EXTENDED_VIDEO_COPY_PICTURE off); the medians of
// the ratios are printed, with the time of each stage of the last copied run.
// Targets on a recording: at most 0.6x with 60 descriptions, 0.4x with one a minute.
// Usage: bench_mix_run [minutes] [descriptions] [runs]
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
#include "core/config.hpp"
#include "render/mix_run.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using namespace elvora;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

fs::path write_review(const fs::path& dir, const fs::path& input, int count, int minutes) {
    const auto info = media_tools::probe_video(input.string());
    const std::int64_t spacing_ms = std::int64_t{minutes} * 60000 / count;
    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        // In the pause that starts every 10 s (off the key frames by a few frames).
        const std::int64_t start = (i * spacing_ms) / 10000 * 10000 + 120;
        descriptions.push_back(
            {{"id", i + 1},
             {"timestamp_ms", start},
             {"gap_start_ms", start},
             {"gap_end_ms", start + 2800},
             {"gap_duration_ms", 2800},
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
    const fs::path path = dir / ("meeting_" + std::to_string(count) + "_elvora_review.json");
    std::ofstream(path) << review.dump(2);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : 60;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (minutes <= 0 || count <= 0 || runs <= 0) {
        std::fprintf(stderr, "Usage: bench_mix_run [minutes] [descriptions] [runs]\n");
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const std::string seconds = std::to_string(minutes * 60);
    // A tone that pauses for 3 s at the start of every 10 s.
    const std::string tone =
        "aevalsrc='if(lt(mod(t,10),3),0,0.4*sin(2*PI*220*t))':s=48000:d=" + seconds;

    std::printf("input: %d min 1280x720 at 25 fps, mode both, every deliverable; %d runs\n",
                minutes, runs);
    struct Row {
        bench::Coding coding;
        int descriptions;
        const char* target;
    };
    const std::vector<Row> rows = {
        {bench::recording_coding(25, 5), count, "<= 0.6"},
        {bench::recording_coding(25, 5), minutes, "<= 0.4"},
        {bench::ultrafast_coding(), count, "-"},
    };
    const fs::path input = dir / "meeting.mp4";
    std::string made_coding;
    for (const Row& row : rows) {
        if (made_coding != row.coding.name) {
            std::fprintf(stderr, "Generating the input (%s)...\n", row.coding.name.c_str());
            std::vector<std::string> make = {
                ffmpeg, "-nostdin", "-v", "error",
                "-f",   "lavfi",    "-i", "testsrc2=s=1280x720:r=25:d=" + seconds,
                "-f",   "lavfi",    "-i", tone};
            make.insert(make.end(), row.coding.options.begin(), row.coding.options.end());
            make.insert(make.end(), {"-c:a", "aac", "-shortest", "-y", input.string()});
            bench::run_checked(make);
            made_coding = row.coding.name;
        }
        const fs::path review_path = write_review(dir, input, row.descriptions, minutes);
        std::vector<std::pair<std::string, Clock::time_point>> stages;
        Clock::time_point end;
        std::size_t deliverables = 0;
        auto mix = [&](bool copy) {
            config::EXTENDED_VIDEO_COPY_PICTURE = copy;
            stages.clear();
            orchestrator::MixCallbacks callbacks;
            callbacks.status = [&](const std::string& status) {
                stages.emplace_back(status, Clock::now());
            };
            const auto timing = bench::timed([&] {
                deliverables = orchestrator::mix(review_path, dir / "out", false, callbacks).size();
            });
            end = Clock::now();
            fs::remove_all(dir / "out");
            return timing;
        };
        std::vector<bench::Timing> plain, copied, whole;
        std::vector<std::pair<std::string, double>> copied_stages;
        for (int run = 0; run < runs; ++run) {
            std::fprintf(stderr, "  %d descriptions, run %d of %d: plain, copied, whole...\n",
                         row.descriptions, run + 1, runs);
            plain.push_back(
                bench::timed([&] { bench::plain_reencode(ffmpeg, input, dir / "plain.mp4"); }));
            copied.push_back(mix(true));
            copied_stages.clear();
            for (std::size_t i = 0; i < stages.size(); ++i) {
                const auto until = i + 1 < stages.size() ? stages[i + 1].second : end;
                copied_stages.emplace_back(stages[i].first,
                                           seconds_between(stages[i].second, until));
            }
            whole.push_back(mix(false));
        }
        config::EXTENDED_VIDEO_COPY_PICTURE = true;
        std::printf("\n%s, %d descriptions, %zu deliverables\n", row.coding.name.c_str(),
                    row.descriptions, deliverables);
        for (const auto& [stage, spent] : copied_stages)
            std::printf("    %-42s %8.2f s\n", stage.c_str(), spent);
        std::printf("  plain re-encode:     %8.1f s (median)\n", bench::median_wall(plain));
        std::printf(
            "  whole mix, copied:   %8.1f s  ratio %.2f, in processor time %.2f "
            "(target %s)\n",
            bench::median_wall(copied), bench::median_ratio(copied, plain, false),
            bench::median_ratio(copied, plain, true), row.target);
        std::printf("  whole mix, encoded whole: %8.1f s  ratio %.2f, in processor time %.2f\n",
                    bench::median_wall(whole), bench::median_ratio(whole, plain, false),
                    bench::median_ratio(whole, plain, true));
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
