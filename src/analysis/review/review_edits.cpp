/*
 * Changes a saved review without analysing its whole video again. Both entry points pick their
 * model through model_of, so sends_to_gemini answers for the same choice they act on. redescribe
 * reads one stored frame afresh and returns the new texts, leaving the caller to store them.
 * add_standard_descriptions checks the video, finds its silences, then copies, empties or queues a
 * standard text for approved entries, shortens the queue, fits the results and saves. It works on
 * JSON copies of the entries and writes the review once, near the end.
 */
#include "analysis/review/review_edits.hpp"

#include <fstream>

#include <fmt/format.h>

#include "analysis/describers/gemini_api.hpp"
#include "analysis/describers/local_describer.hpp"
#include "analysis/describers/vision.hpp"
#include "analysis/review/description.hpp"
#include "analysis/review/review_document.hpp"
#include "analysis/review/video_fingerprint.hpp"
#include "analysis/run/fitting.hpp"
#include "analysis/run/frame_description.hpp"
#include "analysis/run/heard_names.hpp"
#include "analysis/run/rules.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/safe_output.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;

namespace {

// The review's own model (else the setting), except that a user who chose the local
// describer sends nothing.
std::string model_of(const Review& review) {
    // Tested before the review's own model: in the other order, a review that names a Gemini model
    // would override the user's local setting.
    if (config::DESCRIBER == "local")
        return local_describer::LOCAL_MODEL;
    const std::string model = review.model();
    return model.empty() ? std::string(config::GEMINI_MODEL) : model;
}

// Counts runs between whitespace, so "well-known" is one word. Both budget checks in this file use
// it and must keep measuring alike.
std::size_t word_count(const std::string& text) {
    return split_whitespace(text).size();
}

}  // namespace

bool sends_to_gemini(const Review& review) {
    return !local_describer::is_local_model(model_of(review));
}

// Tries each marker from left to right and returns from the first one with no brace anywhere after
// it. In "A {x} Footer: {y} Footer: Page 3" the first marker is passed over because "{y}" follows,
// and " Footer: Page 3" is returned. The leading space is kept, so the result can be appended
// directly to a sentence.
std::string _kept_footer(const std::string& extended_text) {
    const std::string marker = " Footer: ";
    for (std::size_t at = extended_text.find(marker); at != std::string::npos;
         at = extended_text.find(marker, at + 1)) {
        if (extended_text.find_first_of("{}", at) == std::string::npos)
            return extended_text.substr(at);
    }
    return "";
}

std::pair<std::string, std::string> redescribe(const fs::path& review_path, const Review& review,
                                               const Description& described,
                                               const std::optional<std::string>& api_key) {
    const fs::path frames_root = frames_root_for_review(review_path, review.frames_dir);
    const std::int64_t frame_time = described.timestamp_ms.value_or(0);
    // Resolved before any model is set up, so a missing image costs neither a key lookup nor a
    // request.
    const auto frame = workspace::resolve_app_frame(described.frame_path, frames_root);
    if (!frame) {
        throw NotFoundError(
            "The frame image for this description is no longer available (a finished mix "
            "removes the frames), so it cannot be described again. Edit its text by hand, or "
            "analyse the video again to describe its frames afresh.");
    }
    const std::string model = model_of(review);
    const bool local = local_describer::is_local_model(model);
    vision::VisionResult result;
    if (local) {
        result = local_describer::Reader().describe(*frame, frame_time);
    } else {
        vision::configure_api(api_key);
        result = vision::analyze_frame(*frame, frame_time, "extended", std::nullopt, model,
                                       described.transcript_excerpt);
    }
    if (!result.has_content || !result.description) {
        throw RuntimeFailure(local ? "No text could be read in this frame on this computer."
                                   : "Gemini found nothing to describe in this frame.");
    }

    // Names already known to the review go in ahead of those just read from this frame, and the
    // roster is built from both, so the new text is resolved against names seen on other frames
    // too.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& name : review.names_on_screen.value_or(std::vector<std::string>{}))
        names.push_back(name);
    for (const auto& name : result.names)
        names.push_back(name);
    const auto roster = heard_names::bounded_roster(names);
    std::string extended = heard_names::resolve(*result.description, roster);
    // Appended after the names are resolved, so the old footer stays word for word, and before the
    // budget check below, so its words count towards the pause.
    extended += _kept_footer(described.extended_description.value_or(""));

    std::string standard;
    const std::string& mode = review.mode;
    // A missing or zero max_words leaves the standard text empty, and so does a review made only
    // in extended mode.
    if ((mode == "standard" || mode == "both") && described.max_words.value_or(0) > 0) {
        const std::int64_t budget = *described.max_words;
        if (described.gap_duration_ms >= config::STANDARD_MIN_GAP_MS) {
            // With a budget of 10, a text of 10 words is used unchanged and one of 11 is
            // shortened.
            if (static_cast<std::int64_t>(word_count(extended)) <= budget) {
                standard = extended;
            } else if (local) {
                standard = local_describer::shorten_to_budget(extended, static_cast<int>(budget));
            } else {
                // The client dereferenced below relies on configure_api having run above, which
                // holds because this branch is reached only when the model is not local.
                vision::_rate_limit();
                standard =
                    _shorten(*vision::get_client(), model, extended, static_cast<int>(budget));
            }
        } else if (is_screen_change(result.category)) {
            // A pause under the minimum still gets a text when the frame is a screen change. The
            // category is the one just returned for the frame, not the one stored in the entry.
            standard = _screen_change_text(result.category, extended, budget);
        }
    }
    return {extended, standard};
}

fs::path add_standard_descriptions(const fs::path& review_path, const ProgressCallback& progress,
                                   const CancelCheck& cancel, const ProgressCallback& status,
                                   const std::optional<std::string>& api_key) {
    Review review = load_review_for_run(review_path);
    const std::string input_path = checked_review_input(review_path, review.input_file).string();
    // Runs before the silence search, since pauses taken from another recording would place the
    // texts at the wrong times.
    require_reviewed_video(input_path, review.input_fingerprint);

    report(status, "Detecting silences...");
    report(progress, "Detecting silence gaps for standard mode...");
    const auto gaps = silence::detect_silences(input_path, config::SILENCE_NOISE_DB,
                                               config::SILENCE_MIN_DURATION_S);
    report(progress, fmt::format("Found {} silence gaps", gaps.size()));

    // The shortening and the fit are the analysis's own, which work on the entries' JSON.
    std::vector<Json> entries;
    for (const ReviewEntry& entry : review.descriptions)
        entries.push_back(entry_document(entry));
    // Each request carries its entry's index, so entries must not be reordered or resized until
    // the queue has been worked through.
    std::vector<ShortenRequest> queue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& entry = entries[i];
        const Description described = describe(entry);
        if (described.status != "approved")
            continue;
        const std::string text = strip(described.extended_text());
        if (text.empty())
            continue;
        const auto gap =
            silence::find_nearest_gap(gaps, described.timestamp_ms.value_or(0), 10000, "standard");
        // No usable pause: any earlier standard text is cleared, and a duration is filled in only
        // where the entry has none.
        if (!gap || gap->duration_ms < config::STANDARD_MIN_GAP_MS) {
            entry["standard_description"] = "";
            if (!entry.contains("gap_duration_ms"))
                entry["gap_duration_ms"] = 0;
            continue;
        }
        entry["gap_start_ms"] = gap->start_ms;
        entry["gap_end_ms"] = gap->end_ms;
        entry["gap_duration_ms"] = gap->duration_ms;
        const std::int64_t budget = word_budget(gap->duration_ms);
        entry["max_words"] = budget;
        // Budgets of 0 to 3 words give no text at all. With a budget of 8, a text of 8 words is
        // copied as it stands and one of 12 is queued for shortening.
        if (budget < 4) {
            entry["standard_description"] = "";
        } else if (static_cast<std::int64_t>(word_count(text)) <= budget) {
            entry["standard_description"] = text;
        } else {
            queue.push_back({i, text, budget});
        }
    }

    const std::string model = model_of(review);
    RunCallbacks callbacks{progress, status, nullptr, cancel};
    if (!queue.empty()) {
        if (!local_describer::is_local_model(model))
            vision::configure_api(api_key);  // no key: fails here, before anything is written
        std::int64_t calls = 0;
        shorten_standard_texts(entries, queue, model, calls, callbacks, "API calls");
    }

    report(status, "Checking standard descriptions fit their pauses...");
    // The fit works on copies of the approved entries, and approved_at remembers where each came
    // from. If entries 0 and 2 are approved, approved_at is {0, 2} and approved[1] goes back to
    // entries[2]. Without the copy back, the fitted texts would be lost.
    Json approved = Json::array();
    std::vector<std::size_t> approved_at;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entry_text(entries[i], "status") == "approved") {
            approved.push_back(entries[i]);
            approved_at.push_back(i);
        }
    }
    const auto [checked, refit] = _fit_standard_texts(approved, model, progress, cancel);
    for (std::size_t k = 0; k < approved_at.size(); ++k)
        entries[approved_at[k]] = approved[k];
    report(progress, fmt::format("Standard fit: {} checked with the voice, {} shortened to fit",
                                 checked, refit));

    review.mode = "both";
    int added = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& entry = entries[i];
        // Applies to unapproved entries too, so every entry agrees with the document's new mode
        // and has a standard_description, even if empty.
        entry["modes"] = Json::array({"standard", "extended"});
        if (!entry.contains("standard_description"))
            entry["standard_description"] = "";
        if (!strip(entry_text(entry, "standard_description")).empty())
            ++added;
        // The parsed description is rebuilt from the edited JSON, so the two halves of the entry
        // stay in step.
        review.descriptions[i] = {describe(entry), entry};
    }
    // The function's only save: an exception from an earlier step, such as a missing key or a
    // failed fit, leaves the review on disk as it was.
    review.save(review_path);
    report(progress, fmt::format("Added {} standard descriptions to review", added));
    report(status, fmt::format("Done — {} standard descriptions added", added));
    return review_path;
}

}  // namespace elvora::orchestrator
