// A whole analysis in mode "both" of a generated 10-minute meeting (60 slides of 10 s, a pause
// in each) against the fake Gemini server answering at once. Prints each logged step with its
// time, then the stage totals against the targets: everything but describing frames and
// waiting for the transcript within 15% of the video's length, and describing N frames within
// N x GEMINI_API_DELAY_SECONDS + 2 s. Peak memory of this process and of its children.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/run/analysis.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace elvora;

// Feeds one full analysis with made-up slides whose colours tell the fake server which text to
// answer, then measures the run from its own log. The two callbacks collect each message with its
// time in one list. After the run, a loop over that list finds where stages begin and end by the
// opening words of the messages, so the stage figures depend on the exact wording of the log. A
// missed target prints OVER but leaves the exit status at 0.
int main() {
    std::vector<test::VideoSegment> segments;
    std::vector<test::Pause> pauses;
    test::FakeGemini server;
    const char* const subjects[] = {"Capital budget",  "Parks and trails plan", "Transit routes",
                                    "Housing permits", "Water rates",           "Library hours",
                                    "Police staffing", "Street repairs",        "Zoning map",
                                    "Vote on item"};
    const char* const details[] = {"by department, streets first", "with three new trail heads",
                                   "serving the north district",   "issued per quarter since 2020",
                                   "for homes and businesses",     "on weekends and evenings",
                                   "compared with last year",      "along Elm Street and Third",
                                   "showing the rezoned blocks",   "passed five to two"};
    for (int i = 0; i < 60; ++i) {
        // The colour is the key to the slide's answer, so it must differ per slide. The red part
        // alone ensures that: 37 and 200 share no factor, so 60 steps never repeat. Slide 6 gets
        // 30 + 222 % 200 = 52.
        const std::array<int, 3> colour{30 + (i * 37) % 200, 40 + (i * 53) % 180,
                                        50 + (i * 71) % 170};
        segments.push_back({10, colour, i % 8});
        // Slide 3 runs from 30 to 40 s and pauses from 36 to 39 s.
        pauses.push_back({i * 10.0 + 6, i * 10.0 + 9});
        // The added i / 10 shifts the details by one each round, so no subject meets the same
        // detail twice: slide 0 pairs subject 0 with detail 0, slide 10 pairs subject 0 with
        // detail 1.
        server.answer_colour(
            colour, test::FakeReply::answer(std::string("SLIDE\n") + subjects[i % 10] + " " +
                                            details[(i / 10 + i) % 10] + ", part " +
                                            std::to_string(i / 10 + 1) +
                                            ".\nFOOTER: City of "
                                            "Springfield | Page " +
                                            std::to_string(i + 1)));
    }
    std::fprintf(stderr, "Making the 10-minute video (once per build)...\n");
    const fs::path video = test::meeting_video("bench_meeting_10min.mp4", segments, pauses);

    // Must be set before analyze runs, so that its requests go to the local server.
    config::GEMINI_BASE_URL = server.base_url();
    test::TempDir out;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> events;
    auto at = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    orchestrator::AnalyzeCallbacks callbacks;
    callbacks.message = [&](const std::string& text) {
        // The time is read while the lock is held, so events stay in time order even if callbacks
        // come from several threads, and no step gets a negative length.
        std::lock_guard lock(mutex);
        events.emplace_back(at(), text);
    };
    callbacks.status = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        events.emplace_back(at(), "[status] " + text);
    };
    orchestrator::analyze(video.string(), "both", out.path(), server.api_key(), std::nullopt, false,
                          callbacks);
    const double total = at();

    // A start of -1 means the message has not been seen, since 0 could be a real time. A stage
    // that never logs its start keeps a length of 0.
    double describe_start = 0, describe_end = 0, transcript_wait = 0, transcript_wait_start = -1;
    double shorten_start = -1, shorten = 0, fit_start = -1, fit = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [time, text] = events[i];
        const double next = i + 1 < events.size() ? events[i + 1].first : total;
        // Hidden lines still count as events, so the step printed before one ends at the hidden
        // line, not at the next printed one.
        if (!text.starts_with("  Gemini:"))
            std::printf("%8.2f s  (+%6.2f s)  %s\n", time, next - time, text.c_str());
        if (text.starts_with("[status] Finishing transcript"))
            transcript_wait_start = time;
        // The transcript wait ends where describing starts. The two spans therefore do not overlap
        // and can both be subtracted from the total.
        if (text.starts_with("Phase B: Analyzing")) {
            describe_start = time;
            if (transcript_wait_start >= 0)
                transcript_wait = time - transcript_wait_start;
        }
        if (text.starts_with("Phase B: ") && text.find("frames with content") != std::string::npos)
            describe_end = time;
        if (text.starts_with("Shortening "))
            shorten_start = time;
        if (text.starts_with("Shortened ") && shorten_start >= 0)
            shorten = time - shorten_start;
        if (text.starts_with("[status] Checking standard descriptions"))
            fit_start = time;
        if (text.starts_with("Standard fit:") && fit_start >= 0)
            fit = time - fit_start;
    }
    std::size_t frames = 0;
    // Counts requests rather than distinct frames, picking out the describing ones by how their
    // prompt opens.
    for (const auto& request : server.generate_requests())
        frames += request.prompt.starts_with("You are generating") ? 1 : 0;

    const double describe = describe_end - describe_start;
    const double others = total - describe - transcript_wait;
    // With 60 frames and a delay of 0.5 s the bound would be 32 s.
    const double describe_bound =
        static_cast<double>(frames) * config::GEMINI_API_DELAY_SECONDS + 2.0;
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    // Covers only children that have ended and been waited for, so it must come after the
    // analysis.
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("\nvideo: 600 s; total run: %.1f s\n", total);
    std::printf("describing %zu frames: %.2f s (target at most %.2f s) %s\n", frames, describe,
                describe_bound, describe <= describe_bound ? "OK" : "OVER");
    std::printf("waiting for the transcript: %.2f s\n", transcript_wait);
    // One percent of 600 s is 6 s, so dividing by 6 gives the percentage and 90 s is the 15%
    // limit.
    std::printf("everything else: %.2f s = %.1f%% of the video (target at most 15%%) %s\n", others,
                others / 6.0, others <= 90.0 ? "OK" : "OVER");
    std::printf(
        "  of which the shortening pass (call spacing): %.2f s, the fit check (one kept "
        "synthesizer): %.2f s, the rest: %.2f s = %.1f%%\n",
        shorten, fit, others - shorten - fit, (others - shorten - fit) / 6.0);
    // The local work: everything but waiting for Gemini's call spacing.
    const double local = others - shorten + transcript_wait;
    // The transcript wait, left out of the figure above, is added back here. With 70 s of other
    // work, 20 s of shortening and a 5 s wait, this gives 55 s, or 9.2%, within the 60 s limit.
    std::printf("local work (without the call spacing): %.2f s = %.1f%% of the video (target at "
                "most 10%%) %s\n",
                local, local / 6.0, local <= 60.0 ? "OK" : "OVER");
    // Linux reports ru_maxrss in KiB, hence the division. For children it is the largest single
    // one, not their sum.
    std::printf("peak memory: this process %ld MiB, largest child %ld MiB\n", self.ru_maxrss / 1024,
                children.ru_maxrss / 1024);
    return 0;
}
