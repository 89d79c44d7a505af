// Speech synthesis with the Linux stand-in synthesizer (Festival and its HTS voice): 100 typical
// descriptions of 10-40 words, one tracked process per clip as the mix run does it. Prints
// clips per second, the real-time factor (synthesis time / speech length) and the median time
// per clip, and how much of a clip's time Festival spends starting up (an empty text).
// Usage: bench_tts [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "speech/tts.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const char* const words[] = {"Slide",   "titled", "capital", "budget",  "twenty",  "twenty-six",
                                 "streets", "parks",  "percent", "council", "member",  "Ruiz",
                                 "speaks",  "at",     "the",     "podium",  "vote",    "board",
                                 "shows",   "motion", "passed",  "five",    "to",      "two",
                                 "agenda",  "item",   "four",    "public",  "hearing", "on",
                                 "zoning",  "map",    "of",      "the",     "north",   "district",
                                 "between", "Elm",    "Street",  "and",     "Third",   "Avenue"};
    std::mt19937 random(7);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const int length = 10 + static_cast<int>(random() % 31);
        std::string text;
        for (int w = 0; w < length; ++w) {
            if (w > 0)
                text += (w % 12 == 11) ? ". " : " ";
            text += words[random() % std::size(words)];
        }
        texts.push_back(text + ".");
    }
    const fs::path dir = fs::temp_directory_path() / "elvora-bench-tts";
    fs::create_directories(dir);

    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point start) {
        return std::chrono::duration<double>(clock::now() - start).count();
    };

    const auto startup_begin = clock::now();
    elvora::tts::synthesize("A.", dir, "startup.wav");
    const double startup = seconds_since(startup_begin);

    std::vector<double> per_clip;
    double speech_seconds = 0;
    const auto all_begin = clock::now();
    for (int i = 0; i < count; ++i) {
        const auto begin = clock::now();
        auto clip = elvora::tts::synthesize(texts[i], dir, "clip_" + std::to_string(i) + ".wav");
        per_clip.push_back(seconds_since(begin));
        speech_seconds += static_cast<double>(clip.duration_ms) / 1000.0;
    }
    const double total = seconds_since(all_begin);
    std::sort(per_clip.begin(), per_clip.end());
    fs::remove_all(dir);

    std::printf("clips: %d (10-40 words each), speech: %.1f s, synthesis: %.1f s\n", count,
                speech_seconds, total);
    std::printf("clips per second: %.2f\n", count / total);
    std::printf("real-time factor: %.3f (synthesis time / speech length)\n",
                total / speech_seconds);
    std::printf("per clip: median %.3f s, fastest %.3f s, slowest %.3f s\n",
                per_clip[per_clip.size() / 2], per_clip.front(), per_clip.back());
    std::printf("one-word clip (mostly start-up and voice loading): %.3f s\n", startup);
    return 0;
}
