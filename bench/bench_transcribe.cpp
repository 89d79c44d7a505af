// The transcription helper's real-time factor on 5 minutes of generated speech (Festival's
// voice, sentences with pauses between them): seconds of work per second of audio. Target:
// below 0.2, so the transcript is ready before frame description starts on a typical meeting.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis/soundtrack/transcript.hpp"
#include "bench/bench_support.hpp"
#include "core/text.hpp"

namespace {

namespace fs = std::filesystem;
using elvora::bench::run_captured;

// The array's length sets the number of ffmpeg inputs, the filter labels and concat's n, so
// sentences can be added or removed here without touching main.
const char* const kSentences[] = {
    "Good evening and welcome to the regular meeting of the city council.",
    "The first item on the agenda is the budget for the coming year.",
    "Members of the public may speak for three minutes each.",
    "The motion to approve the minutes of the last meeting was carried.",
    "We will now hear the report of the parks and recreation committee.",
    "The new library is expected to open in the spring.",
};

}  // namespace

int main() {
    // Looked up before the scratch folder is made, so this early return leaves nothing on disk.
    auto helper = elvora::transcript::helper_path();
    if (!helper) {
        std::fprintf(stderr, "elvora-transcribe is not built\n");
        return 1;
    }
    const fs::path dir = elvora::bench::make_bench_folder();

    std::fprintf(stderr, "Generating 5 minutes of speech...\n");
    // Each sentence followed by a second and a half of silence, the whole repeated.
    std::vector<std::string> unit_command = {"ffmpeg", "-nostdin", "-v", "error"};
    std::string filter;
    for (std::size_t i = 0; i < std::size(kSentences); ++i) {
        fs::path text = dir / ("s" + std::to_string(i) + ".txt");
        fs::path wav = dir / ("s" + std::to_string(i) + ".wav");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // text2wave opens it.
        std::ofstream(text) << kSentences[i];
        run_captured({"text2wave", text.string(), "-o", wav.string(), "-eval",
                      "(voice_cmu_us_slt_arctic_hts)"});
        unit_command.insert(unit_command.end(), {"-i", wav.string()});
        // Input 0 gives "[0]aresample=16000,apad=pad_dur=1.5[s0];", so each sentence reaches
        // concat at the same rate with its pause attached.
        filter += "[" + std::to_string(i) + "]aresample=16000,apad=pad_dur=1.5[s" +
                  std::to_string(i) + "];";
    }
    // concat joins its inputs in the order listed; six sentences give
    // "[s0][s1][s2][s3][s4][s5]concat=n=6:v=0:a=1".
    for (std::size_t i = 0; i < std::size(kSentences); ++i)
        filter += "[s" + std::to_string(i) + "]";
    filter += "concat=n=" + std::to_string(std::size(kSentences)) + ":v=0:a=1";
    fs::path unit = dir / "unit.wav";
    // The helper refuses any rate but 16000, so the unit is written at that rate.
    unit_command.insert(unit_command.end(), {"-filter_complex", filter, "-ac", "1", "-ar", "16000",
                                             "-c:a", "pcm_s16le", unit.string()});
    run_captured(unit_command);
    fs::path speech = dir / "speech.wav";
    // The input loops without end, so only "-t 300" stops it; that length must match the 300.0
    // printed and divided by below.
    run_captured({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-i", unit.string(),
                  "-t", "300", "-c:a", "pcm_s16le", speech.string()});

    // Started after the speech is generated, so the time covers just the helper's process, its
    // model loading included.
    const auto start = elvora::bench::Clock::now();
    auto result = run_captured({helper->string(), speech.string()});
    const double seconds = elvora::bench::seconds_since(start);
    // The helper's closing status line is counted along with the phrases.
    auto lines = elvora::split_lines(*result.stdout_text);
    std::printf("audio:            300.0 s\n");
    std::printf("transcription:   %6.1f s (%zu lines)\n", seconds, lines.size());
    // For example, 45 s of work gives 0.150, and the target is missed from 60 s on.
    std::printf("real-time factor: %6.3f (target < 0.2)\n", seconds / 300.0);
    fs::remove_all(dir);
    return 0;
}
