#include "render/mix_run.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/review/review.hpp"
#include "analysis/review/video_fingerprint.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/random_name.hpp"
#include "core/task_pool.hpp"
#include "core/text.hpp"
#include "render/captions.hpp"
#include "render/extended_audio.hpp"
#include "render/extended_video.hpp"
#include "render/script_export.hpp"
#include "render/sidecar_log.hpp"
#include "render/text_alternative.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "system/background_work.hpp"
#include "system/media_tools.hpp"
#include "system/safe_output.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;
using Json = mixer::Json;
using Clock = std::chrono::system_clock;

namespace {

bool mode_has_standard(const std::string& mode) {
    return mode == "standard" || mode == "both";
}

bool mode_has_extended(const std::string& mode) {
    return mode == "extended" || mode == "both";
}

// The callback made safe to call from two threads: one message at a time.
ProgressCallback one_at_a_time(const ProgressCallback& callback, std::mutex& mutex) {
    if (!callback)
        return nullptr;
    return [&callback, &mutex](const std::string& message) {
        std::lock_guard lock(mutex);
        callback(message);
    };
}

// Speech for every approved description, on a small pool of workers that each keep one
// synthesizer; the results are used in document order and the log reads as if in order.
struct Spoken {
    bool done = false;
    std::optional<tts::TTSResult> standard;
    bool standard_too_long = false;
    std::optional<tts::TTSResult> extended;
    std::vector<std::string> messages;
};

Spoken speak_description(const Description& entry, const std::string& mode, const fs::path& folder,
                         bool verbose) {
    Spoken spoken;
    const auto id = entry.id ? std::to_string(*entry.id) : std::string("?");
    const std::string standard_text = strip(entry.standard_text);
    if (!standard_text.empty() && mode_has_standard(mode)) {
        spoken.standard = tts::synthesize_to_fit(standard_text, entry.gap_duration_ms, folder,
                                                 _clip_file_name(entry, false));
        if (!spoken.standard) {
            spoken.standard_too_long = true;
            if (verbose)
                spoken.messages.push_back(
                    fmt::format("  Desc {}: standard too long after trim, skipped", id));
        } else if (verbose) {
            spoken.messages.push_back(
                fmt::format("  Desc {}: standard TTS {}ms", id, spoken.standard->duration_ms));
        }
    }
    const std::string extended_text = strip(entry.extended_text());
    if (!extended_text.empty() && mode_has_extended(mode)) {
        spoken.extended = tts::synthesize(extended_text, folder, _clip_file_name(entry, true));
        if (verbose) {
            spoken.messages.push_back(
                fmt::format("  Desc {}: extended TTS {}ms", id, spoken.extended->duration_ms));
        }
    }
    spoken.done = true;
    return spoken;
}

struct SpeechResult {
    std::vector<mixer::Clip> standard;
    std::vector<mixer::Clip> extended;
    std::vector<logger::SkippedInMix> skipped;
};

SpeechResult speak_all(const std::vector<Description>& approved, const std::string& mode,
                       const fs::path& folder, bool verbose, const MixCallbacks& callbacks) {
    std::vector<Spoken> outcomes(approved.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::exception_ptr failure;
    std::atomic<bool> stop{false};
    std::size_t next = 0;
    std::size_t workers_left = std::min(core_count(), std::max<std::size_t>(approved.size(), 1));
    auto worker = [&](std::size_t) {
        tts::KeptSynthesizer kept;  // one synthesizer process per worker for all its clips
        while (!stop) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                if (next >= approved.size())
                    break;
                index = next++;
            }
            try {
                Spoken spoken = speak_description(approved[index], mode, folder, verbose);
                std::lock_guard lock(mutex);
                outcomes[index] = std::move(spoken);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                stop = true;
            }
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            --workers_left;
        }
        changed.notify_all();
    };

    SpeechResult result;
    std::size_t reported = 0;
    bool cancelled = false;
    {
        TaskPool pool(workers_left, workers_left, worker);
        std::unique_lock lock(mutex);
        while (true) {
            for (; reported < outcomes.size() && outcomes[reported].done; ++reported) {
                for (const auto& message : outcomes[reported].messages)
                    report(callbacks.message, message);
            }
            if (workers_left == 0 || failure)
                break;
            if (!cancelled && callbacks.cancel && callbacks.cancel()) {
                cancelled = true;
                stop = true;
                report(callbacks.message, "Cancelled during TTS generation.");
            }
            changed.wait_for(lock, std::chrono::milliseconds(200));
        }
        stop = true;
    }
    if (failure)
        std::rethrow_exception(failure);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Spoken& spoken = outcomes[i];
        if (!spoken.done)
            continue;
        if (spoken.standard)
            result.standard.emplace_back(approved[i], *spoken.standard);
        if (spoken.standard_too_long) {
            result.skipped.push_back({approved[i].id, approved[i].timestamp_ms.value_or(0),
                                      "description-too-long-after-trim"});
        }
        if (spoken.extended)
            result.extended.emplace_back(approved[i], *spoken.extended);
    }
    return result;
}

// The text alternative: the captions when given, else the soundtrack transcribed here, with
// the approved descriptions at the moments they describe.
std::string alternative_page(const std::string& input_path, std::int64_t duration_ms,
                             const std::optional<captions::CaptionFile>& caption_file,
                             const std::vector<Description>& approved,
                             const ProgressCallback& log) {
    using text_alternative::Block;
    std::vector<Block> speech;
    auto source = text_alternative::SpeechSource::None;
    if (caption_file) {
        source = text_alternative::SpeechSource::Captions;
        for (const auto& cue : captions::within(caption_file->cues, duration_ms))
            speech.push_back(
                {cue.start_ms, text_alternative::plain_caption_text(
                                   captions::webvtt_text(cue.text, caption_file->format))});
    } else if (transcript::is_supported()) {
        report(log, "Transcribing the audio for the text alternative...");
        workspace::ScopedWorkspace folder;
        transcript::TranscriptJob job(input_path, folder.path(), duration_ms, log);
        if (auto segments = job.start().result()) {
            source = text_alternative::SpeechSource::MachineTranscript;
            for (const auto& segment : *segments)
                speech.push_back({segment.start_ms, segment.text});
        }
    }
    std::vector<Block> shown;
    for (const auto& entry : approved) {
        std::string text = strip(entry.extended_description.value_or(""));
        if (text.empty())
            text = strip(entry.description);
        if (text.empty())
            text = strip(entry.standard_text);
        if (!text.empty())
            shown.push_back({entry.timestamp_ms.value_or(0), text});
    }
    return text_alternative::render_html(fs::path(input_path).filename().string(), speech, source,
                                         shown);
}

}  // namespace

DeliverablesFailed::DeliverablesFailed(std::vector<fs::path> made,
                                       std::vector<logger::FailedOutput> failed)
    : RuntimeFailure([&] {
          std::vector<std::string> each;
          for (const auto& output : failed)
              each.push_back(fmt::format("{} ({})", output.key, output.error));
          return fmt::format("{} of {} deliverables failed: {}; the others were written.",
                             failed.size(), failed.size() + made.size(), fmt::join(each, ", "));
      }()),
      made_(std::move(made)),
      failed_(std::move(failed)) {}

const Deliverable& deliverable(std::string_view key) {
    for (const Deliverable& row : DELIVERABLES) {
        if (row.key == key)
            return row;
    }
    throw std::out_of_range("no deliverable " + std::string(key));
}

std::vector<std::string> export_keys(bool extra) {
    std::vector<std::string> keys;
    for (const Deliverable& row : DELIVERABLES) {
        if (row.extra == extra)
            keys.emplace_back(row.key);
    }
    return keys;
}

bool _should_export(const ExportKeys& exports, const std::string& key) {
    return !exports || exports->contains(key);
}

bool _should_export_extra(const ExportKeys& exports, const std::string& key, bool by_default) {
    return exports ? exports->contains(key) : by_default;
}

std::string _base_name(const std::string& input_path) {
    return fs::path(input_path).stem().string();
}

std::string _video_extension(const std::string& input_path) {
    const std::string extension = fs::path(input_path).extension().string();
    return extension.empty() ? ".mp4" : extension;
}

DeliverableNames _deliverable_names(const std::string& input_path) {
    const std::string base = _base_name(input_path);
    const std::string video = _video_extension(input_path);
    DeliverableNames names;
    auto file = [&](std::string_view key, std::size_t which) {
        std::string name = base + std::string(deliverable(key).files.at(which));
        if (const auto at = name.find("{video}"); at != std::string::npos)
            name.replace(at, 7, video);
        return name;
    };
    names.standard_video = file("standard_video", 0);
    names.standard_audio = file("standard_audio", 0);
    names.extended_audio = file("extended_audio", 0);
    names.extended_video = file("extended_video", 0);
    names.extended_vtt = file("extended_captions", 0);
    names.extended_srt = file("extended_captions", 1);
    names.descriptions_only = file("descriptions_only", 0);
    names.descriptions_vtt = file("descriptions_script", 0);
    names.descriptions_txt = file("descriptions_script", 1);
    names.alternative = file("text_alternative", 0);
    names.log = base + std::string(LOG_FILE);
    for (const Deliverable& row : DELIVERABLES) {
        for (std::size_t which = 0; which < row.files.size(); ++which) {
            if (!row.files[which].empty())
                names.all.push_back(file(row.key, which));
        }
    }
    names.all.push_back(names.log);
    return names;
}

std::string _clip_file_name(const Description& entry, bool extended) {
    if (!entry.id) {
        throw ValidationError(
            "An approved description has no whole-number id, so its speech cannot be named. "
            "Open the review and save it again, or run the analysis again.");
    }
    return fmt::format("tts_{:04d}_{}.wav", *entry.id, extended ? "ext" : "std");
}

audio::AudioTrack _descriptions_only_format(const std::vector<script_export::Heard>& heard) {
    const int rate = heard.empty()
                         ? config::TTS_SAMPLE_RATE
                         : audio::WavFileSource(heard.front().tts.wav_path).format().sample_rate;
    return audio::AudioTrack{1, rate, 2, {}};
}

void _stream_descriptions_only(const std::vector<script_export::Heard>& heard,
                               std::int64_t duration_ms, audio::FrameSink& out,
                               std::int64_t block_frames) {
    const audio::AudioTrack format = _descriptions_only_format(heard);
    const std::int64_t frames = audio::silence_frames(duration_ms, format.sample_rate);
    struct Sounding {
        audio::AudioTrack sound;
        std::int64_t at = 0;
    };
    // A clip is read when the silence reaches it; overlapping clips add up in pause order.
    std::size_t next = 0;
    std::map<std::size_t, Sounding> sounding;
    auto start_of = [&](std::size_t i) {
        return std::max<std::int64_t>(
            0, audio::frame_at(frames, format.sample_rate, heard[i].start_ms));
    };
    for (std::int64_t first = 0; first < frames; first += block_frames) {
        const std::int64_t count = std::min(block_frames, frames - first);
        for (; next < heard.size() && start_of(next) < first + count; ++next) {
            audio::AudioTrack sound =
                audio::in_channels_and_rate_of(audio::read_wav(heard[next].tts.wav_path), format);
            if (sound.sample_width != format.sample_width)
                sound = audio::with_sample_width(sound, format.sample_width);
            sounding.emplace(next, Sounding{std::move(sound), start_of(next)});
        }
        audio::AudioTrack block = format;
        block.bytes.assign(static_cast<std::size_t>(count) * block.frame_width(), 0);
        for (const auto& [index, clip] : sounding) {
            const std::int64_t from = std::max(first, clip.at);
            const std::int64_t to = std::min(first + count, clip.at + clip.sound.frame_count());
            if (to <= from)
                continue;
            const std::size_t width = block.frame_width();
            audio::mix_into(
                std::span(block.bytes).subspan(static_cast<std::size_t>(from - first) * width),
                std::span(clip.sound.bytes)
                    .subspan(static_cast<std::size_t>(from - clip.at) * width,
                             static_cast<std::size_t>(to - from) * width),
                block.sample_width);
        }
        out.write(block.bytes);
        std::erase_if(sounding, [&](const auto& item) {
            return item.second.at + item.second.sound.frame_count() <= first + count;
        });
    }
}

audio::AudioTrack _descriptions_only_track(const std::vector<script_export::Heard>& heard,
                                           std::int64_t duration_ms, std::int64_t block_frames) {
    audio::AudioTrack track = _descriptions_only_format(heard);
    audio::TrackSink sink(track);
    _stream_descriptions_only(heard, duration_ms, sink, block_frames);
    return track;
}

namespace {

// ---- The plan: everything decided before any work ----------------------------------------

struct MixPlan {
    Review review;
    std::vector<Description> approved;
    std::string input_path;
    std::string mode;
    std::int64_t duration_ms = 0;
    std::optional<captions::CaptionFile> captions;
    fs::path out;
    DeliverableNames names;
    std::vector<const Deliverable*> wanted;  // in the order of the list of outputs
    fs::path frames_root;
};

// About how much the deliverables asked for take: each video about the size of the input
// (the picture copied, or encoded anew at about its rate), each MP3 192 kbit/s of the
// programme, the texts little.
std::uintmax_t estimated_output_bytes(const MixPlan& plan, std::uintmax_t input_bytes) {
    const auto mp3_bytes = static_cast<std::uintmax_t>(plan.duration_ms) * 24;  // 24 000 B/s
    std::uintmax_t total = 0;
    for (const Deliverable* row : plan.wanted) {
        switch (row->size) {
            case Size::Video:
                total += input_bytes;
                break;
            case Size::Programme:
                total += mp3_bytes;
                break;
            case Size::Text:
                total += 64 * 1024;
                break;
        }
    }
    return total;
}

std::string size_in_words(double bytes) {
    return bytes >= 1e9 ? fmt::format("{:.1f} GB", bytes / 1e9)
                        : fmt::format("{:.1f} MB", bytes / 1e6);
}

// A mix that would fill the disk fails at once, not an hour into its encodes.
void require_room_for_deliverables(const MixPlan& plan) {
    std::error_code error;
    const std::uintmax_t input_bytes = fs::file_size(plan.input_path, error);
    if (error)
        return;  // the probe has read it; a size it cannot give is no reason to stop
    const std::uintmax_t needed = estimated_output_bytes(plan, input_bytes);
    struct statvfs info {};
    if (::statvfs(plan.out.c_str(), &info) != 0)
        return;
    // Space free for the user, without the blocks reserved for the administrator.
    const double free_bytes =
        static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
    if (free_bytes < static_cast<double>(needed)) {
        throw InputError(fmt::format(
            "Not enough free space in the output folder {} for this mix: the deliverables asked "
            "for need about {}, and {} is free. Free some space there, ask for fewer "
            "deliverables, or choose another output folder.",
            plan.out.string(), size_in_words(static_cast<double>(needed)),
            size_in_words(free_bytes)));
    }
}

// The review, the input, the captions and the output folder are checked here, before the
// voice or any encoder starts.
MixPlan make_plan(const fs::path& review_path, const std::optional<fs::path>& output_dir,
                  const ExportKeys& exports, const std::optional<fs::path>& captions_path,
                  const ProgressCallback& log, const ProgressCallback& status) {
    MixPlan plan;
    report(status, "Loading review data...");
    plan.review = load_review_for_run(review_path);
    // Every approved description is checked here, before the input, the folder or the voice.
    plan.approved = plan.review.approved();
    plan.input_path = checked_review_input(review_path, plan.review.input_file).string();
    require_reviewed_video(plan.input_path, plan.review.input_fingerprint);
    plan.mode = plan.review.mode;

    report(status, "Verifying input file...");
    const auto info = media_tools::probe_video(plan.input_path);
    media_tools::require_sound(info);
    const std::int64_t declared = plan.review.input_duration_ms;
    if (std::llabs(info.duration_ms - declared) > config::REVIEW_DURATION_TOLERANCE_MS) {
        throw InputError(fmt::format(
            "Review JSON: recorded input_duration_ms ({}ms) does not match a fresh probe of "
            "input_file ({}ms). The review may be stale or tampered with; re-run analysis on "
            "this file.",
            declared, info.duration_ms));
    }
    plan.duration_ms = info.duration_ms;
    if (captions_path)
        plan.captions = captions::read_captions(*captions_path);
    for (const Deliverable& row : DELIVERABLES) {
        const std::string key(row.key);
        const bool wanted =
            row.extra ? _should_export_extra(
                            exports, key, key == "extended_captions" && plan.captions.has_value())
                      : _should_export(exports, key);
        if (wanted)
            plan.wanted.push_back(&row);
    }
    const bool captions_wanted = std::any_of(plan.wanted.begin(), plan.wanted.end(), [](auto* row) {
        return row->key == "extended_captions";
    });
    if (captions_wanted && !plan.captions) {
        throw InputError(
            "The extended_captions export re-times the video's captions: give them with "
            "--captions FILE (WebVTT or SubRip).");
    }

    plan.out =
        output_dir ? *output_dir : fs::absolute(review_path).lexically_normal().parent_path();
    std::error_code error;
    fs::create_directories(plan.out, error);
    if (error) {
        throw FileSystemError(fmt::format("Cannot create the output folder {}: {}",
                                          plan.out.string(), error.message()));
    }
    safe_output::verify_output_dir(plan.out);
    plan.names = _deliverable_names(plan.input_path);
    safe_output::verify_names_fit(plan.out, plan.names.all);
    safe_output::verify_writable(plan.out);
    if (auto removed = safe_output::clear_unfinished_files(plan.out))
        report(log, *removed);
    require_room_for_deliverables(plan);
    plan.frames_root = frames_root_for_review(review_path, plan.review.frames_dir);
    return plan;
}

// ---- The run's speech, held and released ----------------------------------------------------

// The speech folder of this mix inside the run's workspace, which the mix holds until it ends;
// released on every path, so that neither a failure nor a cancel leaves speech behind.
class RunSpeech {
  public:
    explicit RunSpeech(const fs::path& frames_root) {
        // The analysis's workspace when the review names one, held so that another mix of the
        // same review cannot delete it underneath; else a scratch workspace, which the next
        // run deletes should this one be killed.
        const fs::path parent = fs::absolute(frames_root).lexically_normal().parent_path();
        if (workspace::is_app_workspace(parent)) {
            hold_.emplace(parent);
            if (hold_->held())
                run_folder_ = parent;
        }
        if (run_folder_.empty()) {
            hold_.reset();
            scratch_.emplace();
            run_folder_ = scratch_->path();
        }
        // The speech of mixes of this review that were killed, which nobody holds any more.
        workspace::remove_stopped_speech(run_folder_);
        // Each mix speaks into a folder of its own: two mixes of one review name their clips
        // alike. Held while it lives, so that the sweep above in another mix leaves it alone.
        const fs::path tts = workspace::workspace_tts_dir(run_folder_);
        std::error_code error;
        fs::create_directory(tts, error);
        ::chmod(tts.c_str(), 0700);
        folder_ = tts / ("mix-" + random_hex());
        if (fs::create_directory(folder_, error) && ::chmod(folder_.c_str(), 0700) == 0)
            speech_hold_.emplace(folder_);
        if (!speech_hold_ || !speech_hold_->held()) {
            throw FileSystemError(fmt::format("Cannot create a folder for the speech in {}: {}",
                                              tts.string(), error.message()));
        }
    }
    ~RunSpeech() {
        speech_hold_.reset();
        std::error_code error;
        fs::remove_all(folder_, error);  // when another mix still holds the workspace
    }
    RunSpeech(const RunSpeech&) = delete;
    RunSpeech& operator=(const RunSpeech&) = delete;

    const fs::path& folder() const { return folder_; }

    // At the end of a run that reached its deliverables: the frames the review names and the
    // workspace go too.
    void release_frames(const Review& review, const fs::path& frames_root) {
        for (const ReviewEntry& entry : review.descriptions)
            workspace::safe_remove_frame(entry.description.frame_path, frames_root);
        speech_hold_.reset();
        std::error_code error;
        fs::remove_all(folder_, error);
        hold_.reset();
        if (!scratch_)
            workspace::cleanup_frames_workspace(run_folder_);
    }

  private:
    fs::path run_folder_;
    std::optional<workspace::WorkspaceHold> hold_;
    std::optional<workspace::ScopedWorkspace> scratch_;
    fs::path folder_;
    std::optional<workspace::WorkspaceHold> speech_hold_;
};

// ---- The deliverables' producers ------------------------------------------------------------

// What the producers share: the plan, the speech and the tracks, each track made once, on
// first need, in a scratch folder removed at the end.
struct MixRun {
    const MixPlan& plan;
    const SpeechResult& speech;
    ProgressCallback log;
    ProgressCallback status;
    workspace::ScopedWorkspace scratch;
    std::optional<fs::path> decoded;
    std::optional<std::optional<fs::path>> standard_track;  // made; holds nothing when none placed
    std::optional<extended::ExtendedTrack> extended;
    // Where the extended outputs stop the original: every extended deliverable reads this one.
    extended_timeline::Timeline timeline;

    std::int64_t duration_ms() const { return plan.duration_ms; }
    const std::string& input() const { return plan.input_path; }
    fs::path out(const std::string& name) const { return plan.out / name; }

    // The soundtrack, decoded once for the standard and the extended track.
    const fs::path& soundtrack() {
        if (!decoded) {
            decoded = scratch.path() / "original_audio.wav";
            audio::decode_soundtrack_file(input(), duration_ms(), *decoded);
        }
        return *decoded;
    }
    // The programme's sound with the standard clips mixed in; the sound unchanged when no clip
    // could be placed.
    fs::path standard_sound() {
        if (!standard_track) {
            report(status, "Mixing standard audio...");
            report(log, "Mixing standard audio description...");
            standard_track = mixer::mix_standard_track(input(), speech.standard, scratch.path(),
                                                       log, duration_ms(), soundtrack());
            if (!*standard_track) {
                report(log,
                       "  No standard description could be placed in a pause: the standard "
                       "deliverables carry the programme's sound unchanged.");
            }
        }
        return standard_track->value_or(*decoded);
    }
    // Tracks no later deliverable needs: a long meeting's track is gigabytes of disk.
    void drop_tracks(bool standard_needed, bool any_needed) {
        std::error_code error;
        if (!standard_needed && standard_track && *standard_track)
            fs::remove(**standard_track, error);
        if (!any_needed && decoded)
            fs::remove(*decoded, error);
    }
};

bool has_standard(const MixRun& run) {
    return mode_has_standard(run.plan.mode);
}
bool has_extended(const MixRun& run) {
    return mode_has_extended(run.plan.mode) && !run.speech.extended.empty();
}
bool has_any_clip(const MixRun& run) {
    return !run.speech.standard.empty() || !run.speech.extended.empty();
}

void write_text_output(std::vector<fs::path>& made, const fs::path& path, const std::string& text) {
    safe_output::write_text_file(path, text);
    made.push_back(path);
}

void make_standard_video(MixRun& run, std::vector<fs::path>& made) {
    const fs::path sound = run.standard_sound();
    report(run.status, "Writing standard video...");
    const fs::path path = run.out(run.plan.names.standard_video);
    mixer::StandardVideoOptions options;
    options.keep_original_audio = config::KEEP_ORIGINAL_AUDIO;
    // Only captions written here reach FFmpeg, never the file as it was given; cut to the
    // video, so that a late cue cannot lengthen it.
    if (run.plan.captions) {
        options.captions_vtt = run.scratch.path() / "captions.vtt";
        safe_output::write_text_file(
            *options.captions_vtt,
            captions::render_vtt(captions::within(run.plan.captions->cues, run.duration_ms()),
                                 run.plan.captions->format));
    }
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        mixer::mix_standard(run.input(), run.speech.standard, temporary, run.duration_ms(), run.log,
                            sound, options);
    });
    made.push_back(path);
    report(run.log, fmt::format("Standard output: {}", path.string()));
}

void make_standard_audio(MixRun& run, std::vector<fs::path>& made) {
    const fs::path sound = run.standard_sound();
    report(run.status, "Writing standard audio (MP3)...");
    const fs::path path = run.out(run.plan.names.standard_audio);
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        mixer::mix_standard_audio(run.input(), run.speech.standard, temporary, run.duration_ms(),
                                  run.log, sound);
    });
    made.push_back(path);
    report(run.log, fmt::format("Standard audio output: {}", path.string()));
}

void make_extended_audio(MixRun& run, std::vector<fs::path>& made) {
    if (!run.extended)
        return;  // said when the track was made: "No segments to concatenate."
    report(run.status, "Assembling extended audio...");
    const fs::path path = run.out(run.plan.names.extended_audio);
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        extended::write_extended_mp3(*run.extended, temporary, run.log);
    });
    made.push_back(path);
    report(run.log, fmt::format("Extended audio output: {}", path.string()));
}

// Runs on a thread of its own beside the others; group stops its programs.
void make_extended_video(MixRun& run, std::vector<fs::path>& made,
                         subprocess_tracker::RunGroup* group) {
    if (!run.extended)
        throw RuntimeFailure(fmt::format("{} has no sound to extend.", run.input()));
    const fs::path path = run.out(run.plan.names.extended_video);
    const fs::path sound = run.extended->wav;
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        extended_video::assemble_extended_video(run.input(), run.timeline, temporary, run.log,
                                                sound, group);
    });
    made.push_back(path);
}

void make_extended_captions(MixRun& run, std::vector<fs::path>& made) {
    if (!has_extended(run)) {
        report(run.log, "Extended captions skipped: there are no extended descriptions.");
        return;
    }
    report(run.status, "Re-timing captions...");
    const auto& captions = *run.plan.captions;
    // Cut to the input first: a cue past its end would run past the extended video's.
    const auto cues =
        captions::retime(captions::within(captions.cues, run.duration_ms()), run.timeline.holds());
    const fs::path vtt = run.out(run.plan.names.extended_vtt);
    write_text_output(made, vtt, captions::render_vtt(cues, captions.format));
    if (captions.format == captions::Format::SubRip)
        write_text_output(made, run.out(run.plan.names.extended_srt), captions::render_srt(cues));
    report(run.log, fmt::format("Extended captions: {} cues on the extended timeline ({})",
                                cues.size(), vtt.string()));
}

void make_descriptions_only(MixRun& run, std::vector<fs::path>& made) {
    report(run.status, "Exporting descriptions-only audio...");
    report(run.log, "Exporting descriptions-only audio (full length with silence)...");
    const fs::path path = run.out(run.plan.names.descriptions_only);
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        // Where the description track's cues say each is heard.
        const auto spoken =
            script_export::heard(run.speech.standard, run.timeline, run.duration_ms());
        const fs::path wav = run.scratch.path() / "descriptions_only.wav";
        audio::WavFileSink sink(wav, _descriptions_only_format(spoken));
        _stream_descriptions_only(spoken, run.duration_ms(), sink);
        sink.finish();
        audio::encode_mp3(wav, temporary, "192k",
                          media_tools::media_timeout(static_cast<double>(run.duration_ms())));
        fs::remove(wav);
    });
    made.push_back(path);
    report(run.log, fmt::format("Descriptions-only output: {}", path.string()));
}

void make_descriptions_script(MixRun& run, std::vector<fs::path>& made) {
    report(run.status, "Writing descriptions script...");
    const fs::path vtt = run.out(run.plan.names.descriptions_vtt);
    const fs::path txt = run.out(run.plan.names.descriptions_txt);
    write_text_output(made, vtt,
                      script_export::render_vtt(script_export::cues(
                          run.speech.standard, run.timeline, run.duration_ms())));
    write_text_output(made, txt,
                      script_export::render_script(fs::path(run.input()).filename().string(),
                                                   run.speech.standard, run.speech.extended));
    report(run.log, fmt::format("Descriptions script: {} and {}", vtt.string(), txt.string()));
}

void make_text_alternative(MixRun& run, std::vector<fs::path>& made) {
    report(run.status, "Writing the text alternative...");
    const fs::path page = run.out(run.plan.names.alternative);
    write_text_output(made, page,
                      alternative_page(run.input(), run.duration_ms(), run.plan.captions,
                                       run.plan.approved, run.log));
    report(run.log, fmt::format("Text alternative: {}", page.string()));
}

// The producers, by key; each row of DELIVERABLES has one.
struct Producer {
    std::string_view key;
    bool (*applies)(const MixRun&);  // false: nothing to make in this run, said in the log
    void (*make)(MixRun&, std::vector<fs::path>&);
};

const Producer PRODUCERS[] = {
    {"standard_video", has_standard, make_standard_video},
    {"standard_audio", has_standard, make_standard_audio},
    {"extended_audio", has_extended, make_extended_audio},
    {"extended_video", has_extended, nullptr},  // beside the others: make_extended_video
    {"extended_captions", [](const MixRun&) { return true; }, make_extended_captions},
    {"descriptions_only", has_any_clip, make_descriptions_only},
    {"descriptions_script", has_any_clip, make_descriptions_script},
    {"text_alternative", [](const MixRun&) { return true; }, make_text_alternative},
};

const Producer& producer_of(const Deliverable& row) {
    for (const Producer& producer : PRODUCERS) {
        if (producer.key == row.key)
            return producer;
    }
    throw std::logic_error("no producer for the deliverable " + std::string(row.key));
}

// The extended track, made first: the extended video, by far the longest encode, starts from
// it and runs beside everything else.
void make_extended_track(MixRun& run, const std::vector<const Deliverable*>& rows) {
    const bool audio_wanted = std::any_of(rows.begin(), rows.end(),
                                          [](auto* row) { return row->key == "extended_audio"; });
    report(run.status, "Assembling extended audio...");
    if (audio_wanted)
        report(run.log, "Assembling extended audio description...");
    run.extended = extended::extended_track(run.input(), run.timeline, run.scratch.path(),
                                            audio_wanted ? run.log : nullptr, run.soundtrack());
    if (!run.extended)
        report(run.log, "No segments to concatenate.");
}

// The wanted deliverables of one run, made in turn, the extended video beside them; each
// failure is collected and the others go on.
class DeliverableLoop {
  public:
    DeliverableLoop(MixRun& run, std::function<bool()> cancelled)
        : run_(run), cancelled_(std::move(cancelled)) {
        for (const Deliverable* row : run.plan.wanted) {
            if (producer_of(*row).applies(run))
                rows_.push_back(row);
        }
    }

    // The extended track first, then the extended video's encode on its own thread.
    void start_beside() {
        if (needs(0, Needs::ExtendedTrack)) {
            try {
                make_extended_track(run_, rows_);
            } catch (const std::exception& e) {
                for (const Deliverable* row : rows_) {
                    if (row->needs == Needs::ExtendedTrack)
                        fail(*row, e.what());
                }
                std::erase_if(rows_, [](auto* row) { return row->needs == Needs::ExtendedTrack; });
            }
        }
        made_.resize(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!rows_[i]->beside || cancelled_())
                continue;
            report(run_.status, "Assembling extended video...");
            report(run_.log, "Assembling extended video with freeze-frames...");
            if (!run_.extended) {
                fail(*rows_[i], fmt::format("{} has no sound to extend.", run_.input()));
                continue;
            }
            beside_row_ = i;
            beside_.emplace(
                [this, i](subprocess_tracker::RunGroup* group) {
                    make_extended_video(run_, made_[i], group);
                },
                subprocess_tracker::StopCheck());
            // While it encodes, the programs started here take only what its encoder leaves
            // idle: in an even share they slow its single-threaded parts.
            lower_priority_.emplace(10);
        }
    }

    // Every other deliverable, two at a time in the table's order: most are one audio encode
    // over the whole programme, a single-threaded program, and the machines have two cores.
    // The tracks they share are made first; a cancel ends the loop once the running ones end.
    void make_in_turn() {
        const bool standard_track = make_standard_track();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!rows_[i]->beside && (standard_track || rows_[i]->needs != Needs::StandardTrack))
                waiting_.push_back(i);
        }
        const bool lowered = lower_priority_.has_value();
        auto worker = [this, lowered] {
            std::optional<subprocess_tracker::LowerPriority> lower;
            if (lowered)
                lower.emplace(10);  // the priority is the thread's own: as the first worker's
            while (auto row = take_next())
                make_row(*row);
        };
        std::optional<std::jthread> second;
        if (waiting_.size() > 1 && core_count() > 1)
            second.emplace(worker);
        while (auto row = take_next())
            make_row(*row);
    }

    // Waits for the extended video, or stops it on a cancel: a long meeting's picture is not
    // worth waiting for once the user asked to stop.
    void finish_beside() {
        lower_priority_.reset();
        if (!beside_)
            return;
        if (cancelled_()) {
            report(run_.log, "Cancelled: the extended video was not finished.");
            cancelled_seen_ = true;
            beside_.reset();
            return;
        }
        report(run_.status, "Assembling extended video...");
        try {
            beside_->wait();
            report(run_.log,
                   fmt::format("Extended video output: {}", made_[beside_row_].front().string()));
        } catch (const std::exception& e) {
            fail(*rows_[beside_row_], e.what());
        }
        beside_.reset();
    }

    // What was written, in the table's order.
    std::vector<fs::path> outputs() const {
        std::vector<fs::path> all;
        for (const auto& files : made_)
            all.insert(all.end(), files.begin(), files.end());
        return all;
    }
    const std::vector<logger::FailedOutput>& failed() const { return failed_; }
    // A cancel ended the run before every deliverable was made.
    bool cancelled() const { return cancelled_seen_; }

  private:
    bool needs(std::size_t from, Needs track) const {
        return std::any_of(rows_.begin() + static_cast<std::ptrdiff_t>(from), rows_.end(),
                           [&](auto* row) { return row->needs == track; });
    }
    void fail(const Deliverable& row, const std::string& reason) {
        std::lock_guard lock(mutex_);
        report(run_.log, fmt::format("{} failed: {}", row.label, reason));
        failed_.push_back({std::string(row.key), reason});
    }

    // The soundtrack with the standard clips, mixed once before the workers start. False when
    // it cannot be made: every deliverable made from it has failed with the reason.
    bool make_standard_track() {
        if (!needs(0, Needs::StandardTrack))
            return true;
        try {
            run_.standard_sound();
            return true;
        } catch (const std::exception& e) {
            for (const Deliverable* row : rows_) {
                if (row->needs == Needs::StandardTrack)
                    fail(*row, e.what());
            }
            return false;
        }
    }

    // The next row to make, none when all are taken or the run was cancelled.
    std::optional<std::size_t> take_next() {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() || cancelled_seen_)
            return std::nullopt;
        if (cancelled_()) {
            report(run_.log, "Cancelled.");
            cancelled_seen_ = true;
            return std::nullopt;
        }
        const std::size_t row = waiting_.front();
        waiting_.erase(waiting_.begin());
        running_.push_back(row);
        return row;
    }

    void make_row(std::size_t i) {
        try {
            producer_of(*rows_[i]).make(run_, made_[i]);
        } catch (const std::exception& e) {
            // The other deliverables are still worth having; the run ends as a failure.
            fail(*rows_[i], e.what());
        }
        std::lock_guard lock(mutex_);
        std::erase(running_, i);
        // A long meeting's tracks are gigabytes of disk: each goes once no row left needs it.
        auto still_needs = [&](Needs track) {
            auto needing = [&](std::size_t row) { return rows_[row]->needs == track; };
            return std::any_of(waiting_.begin(), waiting_.end(), needing) ||
                   std::any_of(running_.begin(), running_.end(), needing);
        };
        const bool standard_later = still_needs(Needs::StandardTrack);
        run_.drop_tracks(standard_later, standard_later || still_needs(Needs::ExtendedTrack));
    }

    MixRun& run_;
    std::function<bool()> cancelled_;
    std::vector<const Deliverable*> rows_;
    std::vector<std::vector<fs::path>> made_;  // by row
    std::vector<logger::FailedOutput> failed_;
    std::mutex mutex_;                  // the members below and failed_, between the workers
    std::vector<std::size_t> waiting_;  // rows not yet started, in the table's order
    std::vector<std::size_t> running_;
    std::optional<subprocess_tracker::LowerPriority> lower_priority_;
    std::optional<subprocess_tracker::BackgroundWork>
        beside_;  // last: stopped before the rest goes
    std::size_t beside_row_ = 0;
    bool cancelled_seen_ = false;
};

void write_log(const MixPlan& plan, const SpeechResult& speech,
               const std::vector<fs::path>& outputs,
               const std::vector<logger::FailedOutput>& failed, bool cancelled,
               Clock::time_point started, const ProgressCallback& log) {
    std::vector<mixer::Clip> all_clips = speech.standard;
    all_clips.insert(all_clips.end(), speech.extended.begin(), speech.extended.end());
    std::vector<std::string> paths;
    for (const auto& path : outputs)
        paths.push_back(path.string());
    const fs::path log_path = plan.out / plan.names.log;
    logger::write_sidecar_log({log_path, plan.review, all_clips, speech.skipped, paths, failed,
                               started, Clock::now(), plan.approved.size(), speech.standard.size(),
                               cancelled});
    report(log, fmt::format("Log written: {}", log_path.string()));
}

}  // namespace

std::vector<fs::path> mix(const fs::path& review_path, const std::optional<fs::path>& output_dir,
                          bool verbose, const MixCallbacks& callbacks, const ExportKeys& exports,
                          const std::optional<fs::path>& captions_path) {
    const auto started = Clock::now();
    // The extended video's thread reports too: one message at a time.
    std::mutex report_mutex;
    const ProgressCallback log = one_at_a_time(callbacks.message, report_mutex);
    const ProgressCallback status = one_at_a_time(callbacks.status, report_mutex);
    auto cancelled = [&] { return callbacks.cancel && callbacks.cancel(); };

    const MixPlan plan = make_plan(review_path, output_dir, exports, captions_path, log, status);
    if (plan.approved.empty()) {
        report(log, "No approved descriptions to mix. Exiting.");
        return {};
    }
    report(status, fmt::format("Generating TTS ({} descriptions)...", plan.approved.size()));
    report(log, fmt::format("Mixing {} approved descriptions...", plan.approved.size()));
    RunSpeech run_speech(plan.frames_root);  // released however the run ends
    const SpeechResult speech =
        speak_all(plan.approved, plan.mode, run_speech.folder(), verbose, callbacks);
    report(log, fmt::format("Generated {} standard + {} extended TTS clips", speech.standard.size(),
                            speech.extended.size()));
    if (cancelled()) {
        // Recorded as such: the log says what was spoken and that nothing was made.
        report(log, "Cancelled.");
        write_log(plan, speech, {}, {}, true, started, log);
        return {};
    }

    MixRun run{plan,   speech, log,
               status, {},     {},
               {},     {},     extended_timeline::make_timeline(speech.extended, plan.duration_ms)};
    DeliverableLoop deliverables(run, cancelled);
    deliverables.start_beside();
    deliverables.make_in_turn();
    deliverables.finish_beside();
    run_speech.release_frames(plan.review, plan.frames_root);

    const auto outputs = deliverables.outputs();
    write_log(plan, speech, outputs, deliverables.failed(), deliverables.cancelled(), started, log);
    if (!deliverables.failed().empty())
        throw DeliverablesFailed(outputs, deliverables.failed());
    return outputs;
}

std::vector<fs::path> process(const std::string& input_path, const std::string& mode,
                              const fs::path& output_dir, const std::optional<std::string>& api_key,
                              const std::optional<std::string>& model, bool verbose,
                              const AnalyzeCallbacks& callbacks, const ExportKeys& exports,
                              const std::optional<fs::path>& captions) {
    // A caption file that cannot be used is found before the analysis, not after it.
    if (captions)
        captions::read_captions(*captions);
    const fs::path review =
        analyze(input_path, mode, output_dir, api_key, model, verbose, callbacks);
    const auto stopped = read_review(review).stopped_early;
    if (stopped && !stopped->empty()) {
        const std::string& reason = *stopped;
        throw RuntimeFailure(
            fmt::format("{} Not mixed: open the review ({}) to check and mix what was done.",
                        reason, review.string()));
    }
    return mix(review, output_dir, verbose, {callbacks.message, callbacks.cancel, callbacks.status},
               exports, captions);
}

}  // namespace elvora::orchestrator
