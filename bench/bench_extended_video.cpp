// The extended video of a generated 720p meeting (default 10 minutes, 25 fps, AAC sound) with
// 20 spoken descriptions (a ducked intro and 19 freeze-frames), against one plain
// `ffmpeg -c:v libx264 -preset fast` re-encode of the same input in the same run. Prints both
// times and their ratio.
// Usage: bench_extended_video [minutes] [descriptions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "render/extended_video.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;
using namespace elvora;

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;
    if (minutes <= 0 || count <= 0) {
        std::fprintf(stderr, "Usage: bench_extended_video [minutes] [descriptions]\n");
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const std::string seconds = std::to_string(minutes * 60);

    const fs::path input = dir / "meeting.mp4";
    std::fprintf(stderr, "Generating a %d-minute 720p video...\n", minutes);
    bench::run_checked(
        {ffmpeg,      "-nostdin",    "-v",      "error",
         "-f",        "lavfi",       "-i",      "testsrc2=s=1280x720:r=25:d=" + seconds,
         "-f",        "lavfi",       "-i",      "sine=frequency=300:sample_rate=48000:d=" + seconds,
         "-c:v",      "libx264",     "-preset", "ultrafast",
         "-crf",      "28",          "-c:a",    "aac",
         "-shortest", input.string()});

    std::fprintf(stderr, "Speaking %d descriptions...\n", count);
    std::vector<mixer::Clip> clips;
    std::int64_t spoken_ms = 0;
    {
        tts::KeptSynthesizer keep;
        const std::int64_t spacing = std::int64_t{minutes} * 60000 / count;
        for (int i = 0; i < count; ++i) {
            auto clip = tts::synthesize("Slide " + std::to_string(i + 1) +
                                            ": the budget for parks, streets and the library.",
                                        dir, "clip_" + std::to_string(i) + ".wav");
            spoken_ms += clip.duration_ms;
            const std::int64_t gap_start = i * spacing;
            mixer::Json entry = {{"gap_start_ms", gap_start},
                                 {"gap_end_ms", gap_start + 2000},
                                 {"timestamp_ms", gap_start}};
            if (i == 0)
                entry["duck_audio"] = true;  // the intro plays over the running video
            clips.emplace_back(orchestrator::describe(entry), clip);
        }
    }

    std::fprintf(stderr, "Re-encoding once with ffmpeg...\n");
    auto start = Clock::now();
    bench::run_checked({ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-c:v", "libx264",
                        "-preset", "fast", "-c:a", "aac", "-y", (dir / "plain.mp4").string()});
    const double plain_s = seconds_since(start);
    fs::remove(dir / "plain.mp4");

    // The same encode over a timeline as long as the extended one: what the held frames cost.
    std::fprintf(stderr, "Re-encoding once, lengthened by the descriptions...\n");
    start = Clock::now();
    bench::run_checked(
        {ffmpeg, "-nostdin", "-v", "error", "-i", input.string(), "-vf",
         fmt::format("tpad=stop_mode=clone:stop_duration={:.3f}",
                     static_cast<double>(spoken_ms) / 1000.0),
         "-af", fmt::format("apad=pad_dur={:.3f}", static_cast<double>(spoken_ms) / 1000.0), "-c:v",
         "libx264", "-preset", "fast", "-c:a", "aac", "-y", (dir / "long.mp4").string()});
    const double long_s = seconds_since(start);
    fs::remove(dir / "long.mp4");

    std::fprintf(stderr, "Assembling the extended video...\n");
    start = Clock::now();
    extended_video::assemble_extended_video(input.string(), clips, dir / "meeting_extended.mp4");
    const double extended_s = seconds_since(start);

    std::printf("input:                 %d min 720p25, %d descriptions, %.1f s of speech\n",
                minutes, count, static_cast<double>(spoken_ms) / 1000.0);
    std::printf("plain re-encode:       %8.2f s\n", plain_s);
    std::printf("as long as extended:   %8.2f s\n", long_s);
    std::printf("extended video:        %8.2f s (one pass, its soundtrack made here)\n",
                extended_s);
    std::printf("ratio:                 %8.2f (target <= 1.1)\n", extended_s / plain_s);
    std::printf("over the long encode:  %8.2f\n", extended_s / long_s);
    fs::remove_all(dir);
    return 0;
}
