// Times probe_video and detect_silences on a generated 10-minute 720p recording, and compares
// detect_silences with a bare `ffmpeg -af silencedetect -f null -` run of the same file: the
// ratio is our overhead over the tool itself (target: at most 1.05).
//
// Usage: bench_media [RUNS]   (default 5 runs of each, alternated; the median is reported)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/soundtrack/silence.hpp"
#include "bench/bench_support.hpp"
#include "core/config.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;

template <typename F>
double median_seconds(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

fs::path make_video(const fs::path& dir) {
    fs::path out = dir / "ten-minutes.mp4";
    std::fprintf(stderr, "Generating a 10-minute video in %s...\n", dir.c_str());
    // Speech-like tone with a 2-second pause every 20 seconds.
    elvora::bench::run_checked(
        {"ffmpeg",
         "-nostdin",
         "-v",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "testsrc2=s=1280x720:r=25:d=600",
         "-f",
         "lavfi",
         "-i",
         "aevalsrc='if(lt(mod(t,20),2),0,0.5*sin(2*PI*300*t))':s=48000:d=600",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-crf",
         "35",
         "-c:a",
         "aac",
         "-shortest",
         out.string()});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path dir = elvora::bench::make_bench_folder();
    fs::path video = make_video(dir);

    std::size_t gaps = 0;
    double probe =
        median_seconds(runs * 3, [&] { elvora::media_tools::probe_video(video.string()); });
    const std::vector<std::string> bare_command = {
        elvora::media_tools::get_ffmpeg().string(),
        "-nostdin",
        "-i",
        video.string(),
        "-af",
        elvora::silence::silencedetect_filter(elvora::config::SILENCE_NOISE_DB,
                                              elvora::config::SILENCE_MIN_DURATION_S),
        "-f",
        "null",
        "-"};
    // Alternate the two, so that whatever else the machine does falls on both alike.
    std::vector<double> detect_times, bare_times;
    for (int i = 0; i < runs; ++i) {
        detect_times.push_back(median_seconds(
            1, [&] { gaps = elvora::silence::detect_silences(video.string()).size(); }));
        bare_times.push_back(median_seconds(1, [&] { elvora::bench::run_captured(bare_command); }));
    }
    std::sort(detect_times.begin(), detect_times.end());
    std::sort(bare_times.begin(), bare_times.end());
    double detect = detect_times[detect_times.size() / 2];
    double bare = bare_times[bare_times.size() / 2];

    std::printf("probe_video:        %8.1f ms (median of %d)\n", probe * 1000, runs * 3);
    std::printf("detect_silences:    %8.1f ms (median of %d, %zu pauses)\n", detect * 1000, runs,
                gaps);
    std::printf("bare silencedetect: %8.1f ms (median of %d)\n", bare * 1000, runs);
    std::printf("overhead ratio:     %8.3f (target <= 1.05)\n", detect / bare);
    fs::remove_all(dir);
    return 0;
}
