// The extended video of a generated 720p meeting (default 10 minutes, 25 fps, AAC sound) with
// 20 spoken descriptions (a ducked intro and 19 freeze-frames), against one plain
// `ffmpeg -c:v libx264 -preset fast` re-encode of the same input in the same run. Two codings of
// the input: like a recording (B-frames, an IDR frame every 5 s), where the picture is copied
// around the holds, and the ultrafast test pattern. Each is timed three times, each time beside
// a plain re-encode and the picture encoded whole (EXTENDED_VIDEO_COPY_PICTURE off), and the
// medians of the ratios are printed with the share of frames copied.
// Targets: the copied extended video at most 0.25x the re-encode on a recording.
// Usage: bench_extended_video [minutes] [descriptions] [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "core/config.hpp"
#include "render/extended_video.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "system/media_tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace elvora;

// The share of copied frames from the extended video's log ("... (93%)"), or "-".
std::string copied_share(const std::vector<std::string>& log) {
    for (const auto& line : log) {
        if (line.find("frames copied as they were coded") != std::string::npos)
            return line.substr(line.rfind('(') + 1, line.rfind(')') - line.rfind('(') - 1);
        if (line.starts_with("Extended video: the picture is re-encoded whole because"))
            return "none (" + line.substr(56) + ")";
    }
    return "-";
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (minutes <= 0 || count <= 0 || runs <= 0) {
        std::fprintf(stderr, "Usage: bench_extended_video [minutes] [descriptions] [runs]\n");
        return 2;
    }
    const fs::path dir = bench::make_bench_folder();
    const std::string ffmpeg = media_tools::get_ffmpeg().string();
    const std::string seconds = std::to_string(minutes * 60);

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
            // Off the key frames: the points fall where a meeting's slides change.
            const std::int64_t gap_start = i * spacing + 1370;
            mixer::Json entry = {{"gap_start_ms", gap_start},
                                 {"gap_end_ms", gap_start + 2000},
                                 {"timestamp_ms", gap_start}};
            if (i == 0)
                entry["duck_audio"] = true;  // the intro plays over the running video
            clips.emplace_back(orchestrator::describe(entry), clip);
        }
    }

    std::printf("input: %d min 1280x720 at 25 fps, %d descriptions, %.1f s of speech; %d runs\n",
                minutes, count, static_cast<double>(spoken_ms) / 1000.0, runs);
    for (const bench::Coding& coding :
         {bench::recording_coding(25, 5), bench::ultrafast_coding()}) {
        const fs::path input = dir / "meeting.mp4";
        std::fprintf(stderr, "Generating the input (%s)...\n", coding.name.c_str());
        std::vector<std::string> make = {
            ffmpeg, "-nostdin", "-v", "error",
            "-f",   "lavfi",    "-i", "testsrc2=s=1280x720:r=25:d=" + seconds,
            "-f",   "lavfi",    "-i", "sine=frequency=300:sample_rate=48000:d=" + seconds};
        make.insert(make.end(), coding.options.begin(), coding.options.end());
        make.insert(make.end(), {"-c:a", "aac", "-shortest", "-y", input.string()});
        bench::run_checked(make);

        std::vector<bench::Timing> plain, copied, whole;
        std::vector<std::string> log;
        auto extended = [&](bool copy) {
            config::EXTENDED_VIDEO_COPY_PICTURE = copy;
            log.clear();
            return bench::timed([&] {
                extended_video::assemble_extended_video(
                    input.string(), clips, dir / "meeting_extended.mp4",
                    [&log](const std::string& line) { log.push_back(line); });
            });
        };
        std::string share;
        for (int run = 0; run < runs; ++run) {
            std::fprintf(stderr, "  run %d of %d: plain, copied, whole...\n", run + 1, runs);
            plain.push_back(
                bench::timed([&] { bench::plain_reencode(ffmpeg, input, dir / "plain.mp4"); }));
            copied.push_back(extended(true));
            share = copied_share(log);
            whole.push_back(extended(false));
        }
        config::EXTENDED_VIDEO_COPY_PICTURE = true;
        std::printf("\n%s\n", coding.name.c_str());
        std::printf("  plain re-encode:        %8.1f s (median)\n", bench::median_wall(plain));
        std::printf(
            "  extended, copied:       %8.1f s  ratio %.2f, in processor time %.2f "
            "(target <= 0.25); frames copied: %s\n",
            bench::median_wall(copied), bench::median_ratio(copied, plain, false),
            bench::median_ratio(copied, plain, true), share.c_str());
        std::printf("  extended, encoded whole:%8.1f s  ratio %.2f, in processor time %.2f\n",
                    bench::median_wall(whole), bench::median_ratio(whole, plain, false),
                    bench::median_ratio(whole, plain, true));
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
