/*
 * Pairs frames with pauses, has them described in parallel and shortens texts for the standard
 * mode. match_frames_to_pauses builds the queue that describe_frames works through with a task
 * pool, using either on-device readers or Gemini; shorten_standard_texts later fills in short
 * texts by entry index. Workers write their results under a mutex, while the calling thread of
 * describe_frames reports progress and looks for a cancel. Frames that find no pause, have no
 * content or fail are recorded as skipped and their images handed to the delete callback.
 */
#include "analysis/run/frame_description.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "analysis/run/fitting.hpp"
#include "analysis/describers/local_describer.hpp"
#include "analysis/review/review_document.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "core/task_pool.hpp"
#include "core/text.hpp"
#include "platform/words.hpp"

namespace elvora::orchestrator {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// At least one worker, so that a setting of zero or less still gets the work done.
std::size_t worker_count() {
    return static_cast<std::size_t>(std::max<std::int64_t>(config::GEMINI_CONCURRENCY, 1));
}

// The on-device reader is bound by the processor, not by a remote service.
std::size_t local_worker_count(std::size_t frames) {
    // No more workers than frames, since each one has an engine of its own: 8 cores and 3 frames
    // give 3 workers, and no frames still give 1.
    return std::max<std::size_t>(std::min(core_count(), frames), 1);
}

}  // namespace

// Any value other than the two single modes counts as both.
std::vector<std::string> default_modes(const std::string& mode) {
    if (mode == "standard")
        return {"standard"};
    if (mode == "extended")
        return {"extended"};
    return {"standard", "extended"};
}

// Tries less and less suitable pauses for each frame until one is found. When the run includes the
// extended mode, the last resort makes up a gap, so only a purely standard run can leave a frame
// without one.
PauseMatch match_frames_to_pauses(const frames::Candidates& unique_frames,
                                  const std::vector<silence::SilentGap>& gaps,
                                  const std::string& mode, std::int64_t stretch_end_ms,
                                  std::vector<Json>& skipped, const DeleteImage& delete_image) {
    PauseMatch match;
    for (const auto& frame : unique_frames) {
        const std::int64_t t = frame->timestamp_ms;
        // Time until the next frame, or until the end of the stretch for a frame with no
        // successor. A frame at 12000 ms followed by one at 15000 ms is on screen for 3000 ms.
        const std::int64_t on_screen = frame->next_timestamp_ms.value_or(stretch_end_ms) - t;
        std::vector<std::string> modes = default_modes(mode);
        const std::string primary = contains(modes, "standard") ? "standard" : "extended";
        bool regular = false;

        auto gap = silence::find_nearest_gap(gaps, t, on_screen, primary);
        regular = gap.has_value();
        // In a run with both modes, a frame without a standard pause is tried again by the
        // extended rule. If that succeeds, the frame gives up its standard text.
        if (!gap && primary == "standard" && contains(modes, "extended")) {
            gap = silence::find_nearest_gap(gaps, t, on_screen, "extended");
            if (gap) {
                regular = true;
                modes = {"extended"};
            }
        }
        // A breath pause is enough to place an extended text, but it does not set regular, so the
        // frame is not marked as eligible for announcements.
        if (!gap && contains(modes, "extended")) {
            gap = _find_nearest_breath_pause(gaps, t);
            if (gap)
                modes = {"extended"};
        }
        if (!gap && contains(modes, "extended")) {
            // The made-up gap starts at the frame itself. With a minimum of 1000 ms, a frame at
            // 12000 ms gets 12000 to 13000.
            gap =
                silence::SilentGap{t, t + config::EXTENDED_MIN_GAP_MS, config::EXTENDED_MIN_GAP_MS};
            modes = {"extended"};
        }
        // Reached only in a purely standard run, because the steps above leave every other frame
        // with a gap. The search is repeated with the separate minimum for new slides, and a hit
        // counts as a regular pause.
        if (!gap && modes == std::vector<std::string>{"standard"}) {
            gap = silence::find_nearest_gap(gaps, t, on_screen, "standard",
                                            config::NEW_SLIDE_MIN_GAP_MS);
            regular = gap.has_value();
        }
        if (!gap) {
            skipped.push_back(skipped_frame_record(t, "no-qualifying-pause"));
            if (delete_image && !frame->frame_path.empty())
                delete_image(frame->frame_path);
            continue;
        }
        // Frames are identified by their timestamp here, so the set relies on timestamps being
        // distinct.
        if (regular)
            match.announcement_eligible.insert(t);
        match.queued.push_back({frame, *gap, modes});
    }
    return match;
}

// Fractions are cut off and negative times count as zero. Hours are not split off: 59.9 gives
// "59s", 75 gives "1:15" and 3700 gives "61:40".
std::string format_stage_time(double seconds) {
    const auto whole = static_cast<std::int64_t>(std::max(seconds, 0.0));
    if (whole >= 60)
        return fmt::format("{}:{:02d}", whole / 60, whole % 60);
    return fmt::format("{}s", whole);
}

// Prices are per million tokens. With 1000 input tokens at 1.00, 200 output tokens at 5.00 and a
// factor of 1.2, 100 frames cost 100 * 2000 / 1000000 * 1.2 = 0.24.
std::string estimate_message(std::size_t frame_count) {
    const double n = static_cast<double>(frame_count);
    const double cost = n *
                        (static_cast<double>(config::EST_INPUT_TOKENS_PER_FRAME) *
                             config::GEMINI_PRICE_INPUT_PER_M +
                         static_cast<double>(config::EST_OUTPUT_TOKENS_PER_FRAME) *
                             config::GEMINI_PRICE_OUTPUT_PER_M) /
                        1000000.0 * config::COST_ESTIMATE_SAFETY_FACTOR;
    const auto concurrency = std::max<std::int64_t>(config::GEMINI_CONCURRENCY, 1);
    // Reckons nine seconds per frame, shared among the concurrent calls: 100 frames with 4 at a
    // time give 225 s, shown as "3:45".
    const auto seconds = static_cast<std::int64_t>(frame_count) * 9 / concurrency;
    return fmt::format(
        "Phase B: Analyzing {} frames with Gemini ({} concurrent) \u2014 est. ~${:.2f}, ~{}",
        frame_count, config::GEMINI_CONCURRENCY, cost,
        format_stage_time(static_cast<double>(seconds)));
}

std::string local_estimate_message(std::size_t frame_count, std::size_t workers) {
    return fmt::format("Phase B: Reading {} frames on {} ({} at a time) \u2014 nothing is sent",
                       frame_count, platform::THIS_COMPUTER, workers);
}

// Runs one task per queued frame. A failure costs only its own frame, but enough failures in a row
// make the remaining tasks return without work. Whatever was described before a stop or a cancel
// stays in the outcome.
DescriptionOutcome describe_frames(const std::vector<QueuedFrame>& queued, const std::string& model,
                                   const std::optional<transcript::Segments>& transcript,
                                   const RunCallbacks& callbacks, std::vector<Json>& skipped,
                                   const DeleteImage& delete_image) {
    const std::size_t n = queued.size();
    const bool local = local_describer::is_local_model(model);
    const std::size_t workers = local ? local_worker_count(n) : worker_count();
    const char* const label = local ? "On-device" : "Gemini";
    callbacks.set_status(fmt::format("Analyzing frames (0/{})...", n));
    callbacks.log(local ? local_estimate_message(n, workers) : estimate_message(n));
    // One engine per worker, loaded once for the run.
    std::unique_ptr<local_describer::ReaderPool> readers;
    if (local && n > 0)
        readers = std::make_unique<local_describer::ReaderPool>(workers);

    // Guards the outcome, the skipped list, both counters and the stop reason, which the tasks
    // change while the progress loop is reading.
    std::mutex lock_;
    DescriptionOutcome outcome;
    std::size_t finished = 0;
    std::int64_t consecutive_failures = 0;
    std::optional<std::string> stop_reason;
    const auto started = std::chrono::steady_clock::now();

    auto task = [&](std::size_t i) {
        const QueuedFrame& item = queued[i];
        const std::int64_t t = item.frame->timestamp_ms;
        {
            std::lock_guard guard(lock_);
            // The frame still counts as finished, so that the progress loop can reach the total.
            if (stop_reason) {
                ++finished;
                return;
            }
        }
        try {
            // Gemini is asked for the extended text whatever modes the frame has; standard texts
            // come from later steps. Only this path uses the transcript excerpt, as the on-device
            // reader gets just the image and the time.
            auto result =
                readers ? readers->describe(item.frame->frame_path, t)
                        : vision::analyze_frame(item.frame->frame_path, t, "extended", std::nullopt,
                                                model, transcript::excerpt(transcript, t));
            bool without_content = false;
            {
                std::lock_guard guard(lock_);
                if (result.api_call_made)
                    ++outcome.api_calls;
                ++finished;
                // Any answer resets the count, even one without content. With parallel workers,
                // "in a row" means the order in which calls finish, not the order of the frames in
                // the video.
                consecutive_failures = 0;
                if (result.has_content) {
                    outcome.described.push_back(
                        {t, item.frame->frame_path, item.gap, item.modes, std::move(result)});
                } else {
                    skipped.push_back(skipped_frame_record(t, "no-describable-content"));
                    without_content = true;
                }
            }
            // Done after the lock is released, so that file work does not hold up the other
            // workers.
            if (without_content && delete_image)
                delete_image(item.frame->frame_path);
        } catch (const std::exception& e) {
            {
                std::lock_guard guard(lock_);
                ++finished;
                ++consecutive_failures;
                // Only the first reason is kept; calls already under way that fail later do not
                // replace it.
                if (consecutive_failures >= config::GEMINI_MAX_CONSECUTIVE_FAILURES && !stop_reason)
                    stop_reason = vision::explain_api_error(e.what(), model);
                skipped.push_back(skipped_frame_record(t, std::string("api-error: ") + e.what()));
            }
            if (delete_image)
                delete_image(item.frame->frame_path);
        }
    };

    {
        TaskPool pool(n, workers, task);
        while (pool.wait_next()) {
            if (callbacks.cancelled()) {
                // Calls already under way still finish before the pool is gone, and their results
                // are added to the outcome.
                pool.stop();
                outcome.cancelled = true;
                break;
            }
            std::size_t count = 0;
            std::int64_t calls = 0;
            {
                std::lock_guard guard(lock_);
                count = finished;
                calls = outcome.api_calls;
            }
            // Reports at multiples of ten and at the end: 25 frames give reports at 10, 20 and 25.
            // A multiple can be passed over when several frames finish between two looks at the
            // counter.
            if (count % 10 != 0 && count != n)
                continue;
            callbacks.send_fraction(static_cast<double>(count) / static_cast<double>(n));
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (count > 0 && count < n) {
                // Assumes the pace so far holds: 20 of 50 frames in 40 s is 0.5 per second, so the
                // other 30 need about 60 s.
                const double remaining =
                    static_cast<double>(n - count) / (static_cast<double>(count) / elapsed);
                callbacks.log(fmt::format("  {}: {}/{} frames ({} elapsed, ~{} remaining)", label,
                                          count, n, format_stage_time(elapsed),
                                          format_stage_time(remaining)));
                callbacks.set_status(fmt::format("Analyzing frames ({}/{})...", count, n));
            } else if (count == n) {
                callbacks.log(fmt::format("  {}: {}/{} frames analyzed in {} ({} API calls)", label,
                                          count, n, format_stage_time(elapsed), calls));
            }
        }
    }  // the pool is joined here: calls in flight have finished
    callbacks.send_fraction(1.0);

    // Results were added in the order the calls finished, so they are put back in video order. The
    // workers are done by now, so no lock is needed.
    std::stable_sort(outcome.described.begin(), outcome.described.end(),
                     [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
    if (stop_reason) {
        outcome.stopped_early = fmt::format(
            "Analysis stopped early: {} frames in a row failed. {} The review has the {} frames "
            "described before that; run Analyze again later to describe the rest.",
            config::GEMINI_MAX_CONSECUTIVE_FAILURES, *stop_reason, outcome.described.size());
        callbacks.log("WARNING: " + *outcome.stopped_early);
    }
    return outcome;
}

// Writes to the entries by index, so the list must not be reordered or shortened between queueing
// and this call. A failed request leaves its standard text empty and is not counted as a call.
void shorten_standard_texts(std::vector<Json>& entries, const std::vector<ShortenRequest>& queue,
                            const std::string& model, std::int64_t& api_calls,
                            const RunCallbacks& callbacks, std::string_view calls_label) {
    const std::size_t k = queue.size();
    callbacks.log(fmt::format("Shortening {} descriptions for standard mode...", k));
    callbacks.set_status(fmt::format("Shortening descriptions ({})...", k));
    if (local_describer::is_local_model(model)) {
        // No model to rewrite with: whole sentences, then words, up to the budget.
        for (const auto& request : queue) {
            entries[request.entry_index]["standard_description"] =
                local_describer::shorten_to_budget(request.extended_text,
                                                   static_cast<int>(request.word_budget));
        }
        callbacks.log(fmt::format("Shortened {} descriptions on {}", k, platform::THIS_COMPUTER));
        return;
    }
    std::shared_ptr<const gemini::Client> client;
    try {
        client = vision::get_client();
    } catch (const std::exception&) {
        client.reset();  // every request below then fails and leaves its text empty
    }
    std::mutex lock_;
    auto task = [&](std::size_t i) {
        const ShortenRequest& request = queue[i];
        std::optional<std::string> answer;
        try {
            if (client) {
                // _shorten does not keep the spacing between calls itself, so each task waits here
                // first.
                vision::_rate_limit();
                answer = _shorten(*client, model, request.extended_text,
                                  static_cast<int>(request.word_budget));
            }
        } catch (const std::exception&) {
            answer.reset();
        }
        // The request runs outside the lock; only the shared entries and the call counter are
        // updated under it.
        std::lock_guard guard(lock_);
        entries[request.entry_index]["standard_description"] = answer ? strip(*answer) : "";
        if (answer)
            ++api_calls;
    };
    {
        TaskPool pool(k, worker_count(), task);
        // The body is empty because only the wait matters. A cancel is not looked at here, so the
        // whole queue is worked through.
        while (pool.wait_next()) {
        }
    }
    // The number of calls logged is the caller's running total, including calls made before this
    // stage.
    callbacks.log(fmt::format("Shortened {} descriptions ({} {})", k, api_calls, calls_label));
}

}  // namespace elvora::orchestrator
