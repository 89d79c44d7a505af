// Speech synthesis with the Linux stand-in synthesizer (Festival and its HTS voice) on typical
// descriptions of 10-40 words, three ways in the same run: a new process per clip, one kept
// process, and two workers with a kept process each. Prints clips per second, the real-time
// factor (synthesis time / speech length), the median time per clip, and the speed-up of the
// kept processes over a process per clip.
// Usage: bench_tts [count]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/task_pool.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"

namespace fs = std::filesystem;
using elvora::bench::Clock;
using elvora::bench::seconds_since;

namespace {

std::vector<std::string> typical_texts(int count) {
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
    return texts;
}

struct Figures {
    double total = 0;
    double speech = 0;
    std::vector<double> per_clip;
};

// Speaks every text on `workers` threads; kept: each worker keeps one synthesizer process.
Figures run(const std::vector<std::string>& texts, const fs::path& dir, std::size_t workers,
            bool kept) {
    Figures figures;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto begin = Clock::now();
    elvora::TaskPool::run_all(workers, workers, [&](std::size_t) {
        std::optional<elvora::tts::KeptSynthesizer> keep;
        if (kept)
            keep.emplace();
        for (std::size_t i = next++; i < texts.size(); i = next++) {
            const auto clip_begin = Clock::now();
            auto clip =
                elvora::tts::synthesize(texts[i], dir, "clip_" + std::to_string(i) + ".wav");
            std::lock_guard lock(mutex);
            figures.per_clip.push_back(seconds_since(clip_begin));
            figures.speech += static_cast<double>(clip.duration_ms) / 1000.0;
        }
    });
    figures.total = seconds_since(begin);
    std::sort(figures.per_clip.begin(), figures.per_clip.end());
    return figures;
}

void print(const char* name, const Figures& f, std::size_t count) {
    std::printf("%-28s %6.2f clips/s  real-time factor %.3f  per clip: median %.3f s (%.3f-%.3f)\n",
                name, static_cast<double>(count) / f.total, f.total / f.speech,
                f.per_clip[f.per_clip.size() / 2], f.per_clip.front(), f.per_clip.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const auto texts = typical_texts(count);
    const fs::path dir = elvora::bench::make_bench_folder();

    const auto startup_begin = Clock::now();
    elvora::tts::synthesize("A.", dir, "startup.wav");
    const double startup = seconds_since(startup_begin);

    const Figures per_clip = run(texts, dir, 1, false);
    const Figures kept_one = run(texts, dir, 1, true);
    const Figures kept_two = run(texts, dir, 2, true);
    fs::remove_all(dir);

    std::printf("clips: %d (10-40 words each), speech: %.1f s\n", count, per_clip.speech);
    print("a process per clip:", per_clip, texts.size());
    print("one kept process:", kept_one, texts.size());
    print("two workers, kept process:", kept_two, texts.size());
    std::printf(
        "speed-up over a process per clip: %.2fx (one kept), %.2fx (two workers; target "
        ">= 3x)\n",
        per_clip.total / kept_one.total, per_clip.total / kept_two.total);
    std::printf("one-word clip with its own process (mostly start-up and voice loading): %.3f s\n",
                startup);
    return 0;
}
