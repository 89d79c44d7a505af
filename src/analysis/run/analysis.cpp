/*
 * Takes one video from probing to a written review document. analyze() checks the mode and gives
 * absolute paths to an AnalysisRun, whose steps pass their results on through its members: fixed
 * intro and outro entries, then frames and their pauses, then described and filtered entries, and
 * last the document. The order is binding, since each step reads what earlier ones stored, such as
 * the stretch bounds, the frames folder and the pause match. Transcription runs beside frame
 * extraction and is waited for before description starts. A cancel seen at one of the run's cancel
 * points ends it with the path of a partial review instead.
 */
#include "analysis/run/analysis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "analysis/describers/local_describer.hpp"
#include "analysis/describers/vision.hpp"
#include "analysis/frames/frames.hpp"
#include "analysis/review/review.hpp"
#include "analysis/review/video_fingerprint.hpp"
#include "analysis/run/fitting.hpp"
#include "analysis/run/frame_description.hpp"
#include "analysis/run/heard_names.hpp"
#include "analysis/run/rules.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/words.hpp"
#include "system/media_tools.hpp"
#include "system/safe_output.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;

void _noop_callback(const std::string&) {}

bool _never_cancel() {
    return false;
}

// For example, 3,725,999 ms is 3725 whole seconds and gives "1:02:05", while 65,000 ms gives
// "1:05".
std::string _format_duration(std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    const std::int64_t rest = seconds % 60;
    if (hours > 0)
        return fmt::format("{}:{:02d}:{:02d}", hours, minutes, rest);
    return fmt::format("{}:{:02d}", minutes, rest);
}

namespace {

// Builds the entry for a configured intro or outro text. No frame stands behind it, so the frame
// path stays empty, and the one text serves as both the extended and the final description.
Json fixed_entry(std::int64_t timestamp_ms, std::int64_t gap_start_ms, std::int64_t gap_end_ms,
                 std::int64_t gap_duration_ms, const std::string& text, const std::string& source,
                 const std::string& mode) {
    Json entry;
    entry["id"] = 0;  // numbered when the document is written
    entry["timestamp_ms"] = timestamp_ms;
    entry["gap_start_ms"] = gap_start_ms;
    entry["gap_end_ms"] = gap_end_ms;
    entry["gap_duration_ms"] = gap_duration_ms;
    entry["max_words"] = nullptr;
    // A pause shorter than the minimum leaves the standard text empty; one of exactly the minimum
    // still gets it.
    entry["standard_description"] = gap_duration_ms >= config::STANDARD_MIN_GAP_MS ? text : "";
    entry["extended_description"] = text;
    entry["description"] = text;
    entry["category"] = "TITLE_CARD";
    entry["frame_path"] = "";
    entry["source"] = source;
    entry["status"] = "approved";
    // "both" is stored as the two modes it covers. Another mode, already checked by analyze(),
    // becomes an array of one.
    entry["modes"] = mode == "both" ? Json::array({"standard", "extended"}) : Json::array({mode});
    entry["duck_audio"] = true;
    return entry;
}

// Cuts off fractions of a millisecond instead of rounding: 1.2345 s gives 1234.
std::int64_t truncated_ms(double seconds) {
    return static_cast<std::int64_t>(std::trunc(seconds * 1000));
}

// Counts the frames that were dropped for one of the given reasons. Candidates are held by
// pointer, so marks set through a narrowed list also show up when the full list is counted.
std::size_t count_reasons(const frames::Candidates& candidates,
                          std::initializer_list<const char*> reasons) {
    return static_cast<std::size_t>(
        std::count_if(candidates.begin(), candidates.end(), [&](const auto& candidate) {
            // A duplicate without a recorded reason is not counted here; write_document() lists it
            // as "duplicate-hash".
            if (!candidate->is_duplicate || !candidate->skip_reason)
                return false;
            return std::any_of(reasons.begin(), reasons.end(), [&](const char* reason) {
                return *candidate->skip_reason == reason;
            });
        }));
}

// Everything one run holds, so that every cancel point can write the partial review.
class AnalysisRun {
  public:
    // RunCallbacks is filled by position, in the order message, status, fraction, cancel.
    // AnalyzeCallbacks declares its fields in a different order, so a change to either struct has
    // to be matched here.
    AnalysisRun(std::string input_path, std::string mode, fs::path output_dir,
                const AnalyzeCallbacks& callbacks)
        : input_(std::move(input_path)),
          mode_(std::move(mode)),
          output_dir_(std::move(output_dir)),
          callbacks_{callbacks.message, callbacks.status, callbacks.fraction, callbacks.cancel} {}

    fs::path run(const std::optional<std::string>& api_key, const std::optional<std::string>& model,
                 bool verbose);

  private:
    // A cancel point: true (and the partial review written) when the run must stop.
    bool cancelled_at_point() {
        if (!callbacks_.cancelled())
            return false;
        write_partial();
        return true;
    }
    // Stops the transcript job before the partial review is written from what the run holds so
    // far. The first cancel point comes before the workspace exists, so the frames folder and the
    // job may both be absent.
    void write_partial() {
        callbacks_.log("Cancelled.");
        stop_transcript();
        partial_path_ = _write_partial_review(output_dir_, input_, info_, mode_, model_, started_,
                                              {}, skipped_, api_calls_, fixed_, frames_dir_);
    }
    // Does nothing when there is no job: transcription is off or unsupported, has not begun, or
    // its result has already been taken.
    void stop_transcript() {
        if (transcript_job_)
            transcript_job_->stop();
    }
    // Ignores empty paths and calls made before the frames folder is set. Later stages receive
    // this as the callback for removing the images of frames they reject.
    void delete_image(const std::string& path) const {
        if (frames_dir_ && !path.empty())
            workspace::safe_remove_frame(path, *frames_dir_);
    }
    void add_fixed_entries();
    std::optional<fs::path> prepare_frames(bool verbose);
    void finish_transcript();
    bool describe_and_filter();
    fs::path write_document();

    const std::string input_;
    const std::string mode_;
    const fs::path output_dir_;
    const RunCallbacks callbacks_;

    // Empty until run() has settled on the local or the Gemini describer.
    std::string model_;
    std::chrono::system_clock::time_point started_;
    media_tools::VideoInfo info_;
    // The part of the video, in milliseconds, from which frames are taken: everything between the
    // configured intro and outro.
    std::int64_t stretch_start_ = 0;
    std::int64_t stretch_end_ = 0;
    // Intro and outro entries, kept apart from entries_ so that the rules, merging and the fit
    // check do not touch them. write_document() joins the two lists.
    std::vector<Json> fixed_;
    std::optional<fs::path> workspace_;
    std::optional<fs::path> frames_dir_;
    std::unique_ptr<transcript::TranscriptJob> transcript_job_;
    // Stays empty when transcription is off, unsupported or gives no result; description then goes
    // on without it.
    std::optional<transcript::Segments> transcript_;
    // Holds the extracted frames, including those later marked as duplicates, because
    // write_document() reports why they were dropped.
    frames::Candidates all_frames_;
    frames::Candidates unique_frames_;
    std::vector<silence::SilentGap> gaps_;
    // Records of frames left out, added to by matching, description and the rules. Duplicates join
    // only when the full document is written.
    std::vector<Json> skipped_;
    PauseMatch match_;
    std::int64_t api_calls_ = 0;
    std::optional<std::string> stopped_early_;
    heard_names::Roster roster_;
    std::vector<Json> entries_;
    // Set when a partial review has been written. It doubles as the sign of a cancelled run:
    // prepare_frames() returns on it, and run() then leaves the workspace in place after a
    // failure.
    std::optional<fs::path> partial_path_;
};

// Needs the probed duration. The stretch shrinks by the intro and outro even when their texts are
// disabled, so no frames are taken from those seconds either way. A 60 s video with a 5 s intro
// and a 10 s outro keeps 5000 to 50000 ms.
void AnalysisRun::add_fixed_entries() {
    const std::int64_t duration = info_.duration_ms;
    stretch_start_ = 0;
    stretch_end_ = duration;
    if (config::INTRO_DURATION_SECONDS > 0) {
        const std::int64_t e = truncated_ms(config::INTRO_DURATION_SECONDS);
        stretch_start_ = e;
        if (config::INTRO_ENABLED) {
            // Half a second stays free at each end: a 5 s intro gets a gap from 500 to 4500 ms,
            // 4000 ms long. The lower bound keeps the length from going negative when the intro is
            // shorter than a second.
            fixed_.push_back(fixed_entry(500, 500, e - 500, std::max<std::int64_t>(e - 1000, 0),
                                         config::INTRO_DESCRIPTION, "intro-config", mode_));
            callbacks_.log(fmt::format("Intro: {}s, description queued",
                                       format_real(config::INTRO_DURATION_SECONDS)));
        } else {
            callbacks_.log(fmt::format("Intro: {}s skipped (disabled)",
                                       format_real(config::INTRO_DURATION_SECONDS)));
        }
    }
    if (config::OUTRO_DURATION_SECONDS > 0) {
        const std::int64_t s = duration - truncated_ms(config::OUTRO_DURATION_SECONDS);
        stretch_end_ = s;
        if (config::OUTRO_ENABLED) {
            // The same margins count from the outro's start: in a 60 s video with a 10 s outro,
            // the gap runs from 50500 to 59500 ms and lasts 9000 ms.
            fixed_.push_back(fixed_entry(s + 500, s + 500, duration - 500,
                                         std::max<std::int64_t>((duration - 500) - (s + 500), 0),
                                         config::OUTRO_DESCRIPTION, "outro-config", mode_));
            callbacks_.log(fmt::format("Outro: {}s, description queued",
                                       format_real(config::OUTRO_DURATION_SECONDS)));
        } else {
            callbacks_.log(fmt::format("Outro: {}s skipped (disabled)",
                                       format_real(config::OUTRO_DURATION_SECONDS)));
        }
    }
}

// Steps from extraction to pause matching; a path when the run was cancelled.
std::optional<fs::path> AnalysisRun::prepare_frames(bool verbose) {
    // A video of exactly the threshold length still gets the standard interval.
    const bool long_video = info_.duration_ms > config::LONG_VIDEO_THRESHOLD_MS;
    const double interval =
        long_video ? config::FRAME_INTERVAL_LONG_VIDEO_SECONDS : config::FRAME_INTERVAL_SECONDS;
    const char* kind = interval == config::FRAME_INTERVAL_LONG_VIDEO_SECONDS ? "long" : "standard";
    callbacks_.set_status("Extracting frames...");
    callbacks_.log(fmt::format("Extracting frames (1 every {}s, {} video mode)...",
                               format_shortest(interval), kind));

    // Has to come before the transcript job and the extraction, which are both given this folder.
    workspace_ = workspace::create_frames_workspace();
    frames_dir_ = workspace::workspace_frames_dir(*workspace_);

    if (config::TRANSCRIPT_ENABLED) {
        if (transcript::is_supported()) {
            callbacks_.log(
                fmt::format("Transcribing the audio on {} (alongside frame extraction)...",
                            platform::THIS_COMPUTER));
            // Held in a member rather than a local variable, so that a cancel point or the catch
            // block below can stop it.
            transcript_job_ = std::make_unique<transcript::TranscriptJob>(
                input_, *workspace_, info_.duration_ms, callbacks_.message);
            transcript_job_->start();
        } else {
            callbacks_.log(fmt::format("Transcript skipped: {}. Describing without it.",
                                       transcript::unsupported_reason()));
        }
    }

    try {
        // The extractor gets the log callback only in a verbose run, otherwise an empty one.
        all_frames_ =
            frames::extract_frames(input_, *workspace_, interval, stretch_start_, stretch_end_,
                                   verbose ? callbacks_.message : ProgressCallback());
        callbacks_.log(fmt::format("Extracted {} frames", all_frames_.size()));

        callbacks_.set_status("Deduplicating frames...");
        callbacks_.log("Computing perceptual hashes...");
        frames::compute_hashes(all_frames_);
        frames::deduplicate(all_frames_);
        auto unique = frames::get_unique_candidates(all_frames_);
        callbacks_.log(fmt::format("Hash dedup: {} unique, {} duplicates", unique.size(),
                                   all_frames_.size() - unique.size()));

        // Grouping only sets marks on the candidates, so the list has to be filtered again
        // afterwards to lose the frames just marked. Thinning below follows the same pattern.
        frames::group_similar_runs(unique);
        const std::size_t grouped = count_reasons(all_frames_, {"grouped-earlier-version"});
        unique = frames::get_unique_candidates(unique);
        if (grouped > 0) {
            callbacks_.log(fmt::format("Run grouping: kept {}, grouped {} earlier versions",
                                       unique.size(), grouped));
        }

        const std::size_t before = unique.size();
        frames::thin_scene_frames(unique);
        unique_frames_ = frames::get_unique_candidates(unique);
        const std::size_t thinned =
            count_reasons(all_frames_, {"scene-thinned", "tracking-thinned"});
        callbacks_.log(fmt::format("Scene thinning: {} \u2192 {} frames (thinned {})", before,
                                   unique_frames_.size(), thinned));
        // Called once, after hashing, grouping and thinning have set their marks. The candidates
        // themselves stay in all_frames_ for the skipped list.
        frames::cleanup_duplicate_frames(all_frames_);

        callbacks_.set_status("Detecting silences...");
        callbacks_.log("Detecting silence gaps...");
        gaps_ = silence::detect_silences(input_, config::SILENCE_NOISE_DB,
                                         config::SILENCE_MIN_DURATION_S);
        callbacks_.log(fmt::format("Found {} silence gaps", gaps_.size()));
        // The steps above are not given the cancel check, so a cancel requested during extraction
        // or silence detection takes effect here.
        if (cancelled_at_point())
            return partial_path_;

        callbacks_.set_status("Matching frames to gaps...");
        callbacks_.log("Phase A: Matching frames to silence gaps...");
        const std::size_t skipped_before = skipped_.size();
        // Frames without a usable pause are added to skipped_ and their images deleted during this
        // call, so the log line below reports only the growth of that list.
        match_ = match_frames_to_pauses(unique_frames_, gaps_, mode_, stretch_end_, skipped_,
                                        [this](const std::string& path) { delete_image(path); });
        callbacks_.log(fmt::format("Phase A: {} frames with gaps, {} skipped (no gap)",
                                   match_.queued.size(), skipped_.size() - skipped_before));
        if (cancelled_at_point())
            return partial_path_;

        finish_transcript();
        // finish_transcript() returns nothing; a cancel during its wait shows only in
        // partial_path_.
        if (partial_path_)
            return partial_path_;
    } catch (...) {
        // The job may still be running beside the failed step, so it is stopped before the
        // exception reaches run().
        stop_transcript();
        throw;
    }
    return std::nullopt;
}

// Waits in short slices so that a cancel is noticed while transcription is still going. On a
// cancel the job is kept, already stopped, and no transcript is taken from it.
void AnalysisRun::finish_transcript() {
    if (!transcript_job_)
        return;
    callbacks_.set_status("Finishing transcript...");
    while (!transcript_job_->wait(0.5)) {
        if (cancelled_at_point())
            return;
    }
    transcript_ = transcript_job_->result();
    if (transcript_) {
        callbacks_.log(fmt::format("Transcript: {} phrases recognized on {}", transcript_->size(),
                                   platform::THIS_COMPUTER));
    }
    // Released only after its result has been copied out; from here on stop_transcript() has
    // nothing to stop.
    transcript_job_.reset();
}

// Description, rules, shortening, merging, budgets, footers and the fit check; false when the
// run was cancelled (the partial review is then written).
bool AnalysisRun::describe_and_filter() {
    const DeleteImage remove = [this](const std::string& path) { delete_image(path); };
    auto outcome =
        describe_frames(match_.queued, model_, transcript_, callbacks_, skipped_, remove);
    // Added before the cancel branches, so that a partial review also counts the calls already
    // made.
    api_calls_ += outcome.api_calls;
    stopped_early_ = outcome.stopped_early;
    // The stage's count is reported before its cancel point, also when the run was stopped
    // inside the stage.
    callbacks_.log(fmt::format("Phase B: {} frames with content, {} API calls",
                               outcome.described.size(), api_calls_));
    // The stage has already seen the cancel, so the partial review is written directly instead of
    // asking the callback a second time.
    if (outcome.cancelled) {
        write_partial();
        return false;
    }
    if (cancelled_at_point())
        return false;

    callbacks_.set_status("Filtering descriptions...");
    callbacks_.log("Phase C: Applying category rules and text dedup...");
    // Names are collected from all described frames before the rules run, so that even the first
    // frame is judged against the roster of the whole video.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& frame : outcome.described) {
        for (const auto& name : frame.result.names)
            names.push_back(name);
    }
    roster_ = heard_names::bounded_roster(names);

    RuleContext context;
    context.mode = mode_;
    context.announcement_eligible = match_.announcement_eligible;
    context.roster = roster_;
    context.roster_words = heard_names::roster_words(roster_);
    context.transcript = transcript_;
    context.delete_image = remove;
    context.cancel = callbacks_.cancel;
    auto pass = apply_frame_rules(outcome.described, context, skipped_);
    if (pass.cancelled) {
        write_partial();
        return false;
    }
    entries_ = std::move(pass.entries);
    callbacks_.log(fmt::format("Phase C: {} descriptions after filtering", entries_.size()));

    // The queue refers to entries by index. This has to run before merging and the scene budget,
    // which can remove entries and shift the positions.
    if (!pass.shorten_queue.empty())
        shorten_standard_texts(entries_, pass.shorten_queue, model_, api_calls_, callbacks_);

    std::size_t before = entries_.size();
    entries_ = _consolidate(entries_, skipped_, remove);
    if (entries_.size() < before)
        callbacks_.log(fmt::format("Consolidated {} descriptions to {}", before, entries_.size()));

    before = entries_.size();
    entries_ = apply_scene_budget(entries_, skipped_, remove);
    if (entries_.size() < before) {
        callbacks_.log(
            fmt::format("Scene dedup: {} \u2192 {} descriptions", before, entries_.size()));
    }

    // Comes before the fit check, so that any text changed here is settled when the voice measures
    // it.
    const int footers = _read_footers_once(entries_);
    if (footers > 0)
        callbacks_.log(fmt::format("Slide footers: {} distinct, each read once", footers));

    // Without a single non-empty standard text the voice would have nothing to measure, so the
    // check and its messages are left out.
    const bool any_standard = std::any_of(entries_.begin(), entries_.end(), [](const Json& e) {
        auto it = e.find("standard_description");
        return it != e.end() && it->is_string() && !it->get<std::string>().empty();
    });
    if ((mode_ == "standard" || mode_ == "both") && any_standard) {
        callbacks_.set_status("Checking standard descriptions fit their pauses...");
        // The fit check edits a JSON array in place, so the entries are copied into one and copied
        // back afterwards.
        Json array = Json(entries_);
        // A cancel during this check only ends the check early. Texts shortened so far are kept,
        // and the run goes on to write the full review.
        auto [checked, refit] =
            _fit_standard_texts(array, model_, callbacks_.message, callbacks_.cancel);
        entries_.assign(array.begin(), array.end());
        // Shortening with the local model makes no API call, so it adds nothing to the count.
        if (!local_describer::is_local_model(model_))
            api_calls_ += refit;
        callbacks_.log(fmt::format("Standard fit: {} checked with the voice, {} shortened to fit",
                                   checked, refit));
    }
    return true;
}

fs::path AnalysisRun::write_document() {
    // An image survives only if an entry still carries exactly its path, so the stages before this
    // must pass frame_path on unchanged.
    std::set<std::string> kept_paths;
    for (const auto& entry : entries_) {
        auto it = entry.find("frame_path");
        if (it != entry.end() && it->is_string())
            kept_paths.insert(it->get<std::string>());
    }
    // Frames rejected by earlier stages are in this list too, so deletion can be requested again
    // for an image that is already gone.
    for (const auto& frame : unique_frames_) {
        if (kept_paths.count(frame->frame_path) == 0)
            delete_image(frame->frame_path);
    }
    if (entries_.empty() && fixed_.empty())
        callbacks_.log("No describable visual content found. Audio description not required.");

    // This array is not in time order: the outro entry stands ahead of the described frames that
    // precede it in the video.
    Json descriptions = Json::array();
    for (const auto& entry : fixed_)
        descriptions.push_back(entry);
    for (const auto& entry : entries_)
        descriptions.push_back(entry);
    for (const auto& frame : all_frames_) {
        if (frame->is_duplicate) {
            skipped_.push_back(skipped_frame_record(frame->timestamp_ms,
                                                    frame->skip_reason.value_or("duplicate-hash")));
        }
    }

    Json document = review_header(input_, info_, mode_, model_);
    document["input_fingerprint"] = fingerprint_record(fingerprint_video(input_));
    document["descriptions"] = descriptions;
    document["skipped_frames"] = Json(skipped_);
    document["api_calls_made"] = api_calls_;
    document["total_frames_extracted"] = all_frames_.size();
    document["unique_frames"] = unique_frames_.size();
    document["processing_timestamp"] = processing_timestamp(started_);
    document["frames_dir"] = frames_dir_ ? frames_dir_->string() : std::string();
    document["names_on_screen"] = roster_;
    document["transcript_used"] = transcript_.has_value();
    // The key is present only when repeated failures ended the description stage early.
    if (stopped_early_)
        document["stopped_early"] = *stopped_early_;
    const fs::path path = write_review(output_dir_, input_, document);
    callbacks_.log(fmt::format("Review file written: {}", path.string()));
    callbacks_.log(fmt::format("Descriptions: {} generated, {} frames skipped, {} API calls",
                               descriptions.size(), skipped_.size(), api_calls_));
    return path;
}

// Meant to be called once per object: fixed_, skipped_ and api_calls_ are added to and never
// cleared.
fs::path AnalysisRun::run(const std::optional<std::string>& api_key,
                          const std::optional<std::string>& model, bool verbose) {
    // Created first, so that the checks below have a folder to look at.
    fs::create_directories(output_dir_);
    safe_output::verify_output_dir(output_dir_);
    safe_output::verify_names_fit(output_dir_, {review_file_name(input_)});
    safe_output::verify_writable(output_dir_);
    if (auto removed = safe_output::clear_unfinished_files(output_dir_))
        callbacks_.log(*removed);
    // Set ahead of the first cancel point, because the partial and the full review both use it.
    started_ = std::chrono::system_clock::now();

    callbacks_.set_status("Probing video...");
    callbacks_.log("Probing video file...");
    info_ = media_tools::probe_video(input_);
    media_tools::require_sound(info_);
    callbacks_.log(fmt::format("Video: {}x{}, {}, {}/{}", info_.width, info_.height,
                               _format_duration(info_.duration_ms), info_.codec, info_.container));

    // Either the configured describer or a local model name from the caller selects this branch.
    // The API key and any other model name passed in are then ignored.
    if (config::DESCRIBER == "local" || (model && local_describer::is_local_model(*model))) {
        callbacks_.log(fmt::format("Describer: on {} (no key needed, nothing is sent)",
                                   platform::THIS_COMPUTER));
        model_ = local_describer::LOCAL_MODEL;
    } else {
        callbacks_.log("Configuring Gemini API...");
        vision::configure_api(api_key);
        callbacks_.set_status("Checking Gemini key...");
        model_ = vision::validate_model(model);
    }

    add_fixed_entries();
    // The dereference relies on cancelled_at_point() returning true only after write_partial() has
    // assigned the path.
    if (cancelled_at_point())
        return *partial_path_;

    // The workspace is first created inside this block, so earlier failures have no frames to
    // clean up.
    try {
        if (auto cancelled = prepare_frames(verbose))
            return *cancelled;
        if (!describe_and_filter())
            return *partial_path_;
        return write_document();
    } catch (...) {
        // No review will name these frames: they would only fill the disk. A partial review
        // written before the failure keeps its frames.
        if (workspace_ && !partial_path_) {
            transcript_job_.reset();  // it writes into the workspace until it has stopped
            workspace::cleanup_frames_workspace(*workspace_);
        }
        throw;
    }
}

}  // namespace

// The mode must match exactly, including case, and is checked before anything is written to disk.
// Paths are made absolute up front, so a later change of working directory cannot redirect the
// run.
fs::path analyze(const std::string& input_path, const std::string& mode, const fs::path& output_dir,
                 const std::optional<std::string>& api_key, const std::optional<std::string>& model,
                 bool verbose, const AnalyzeCallbacks& callbacks) {
    if (mode != "standard" && mode != "extended" && mode != "both") {
        throw InputError(
            fmt::format("Unknown mode '{}': choose standard, extended or both.", mode));
    }
    AnalysisRun run(fs::absolute(input_path).string(), mode, fs::absolute(output_dir), callbacks);
    return run.run(api_key, model, verbose);
}

}  // namespace elvora::orchestrator
