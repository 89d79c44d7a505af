#include "render/mix_run.hpp"

#include <sys/stat.h>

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

#include "analysis/review/review_document.hpp"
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

// One encode on a thread of its own while the caller makes other deliverables. Its programs
// join a run group: leaving the scope without wait() (an error elsewhere) stops them and
// waits for the thread, so nothing outlives the run.
class BackgroundEncode {
  public:
    explicit BackgroundEncode(std::function<void(subprocess_tracker::RunGroup*)> work)
        : thread_([this, work = std::move(work)] {
              try {
                  work(&group_);
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~BackgroundEncode() {
        if (thread_.joinable()) {
            group_.stop();
            thread_.join();
        }
    }
    BackgroundEncode(const BackgroundEncode&) = delete;
    BackgroundEncode& operator=(const BackgroundEncode&) = delete;

    // Waits for the encode to end; its failure is thrown here.
    void wait() {
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    subprocess_tracker::RunGroup group_;
    std::exception_ptr failure_;  // written by the thread, read after joining it
    std::thread thread_;          // last: it starts once the members above exist
};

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
    std::vector<Json> skipped;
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
            Json skip = Json::object();
            skip["id"] = approved[i].id ? Json(*approved[i].id) : Json(nullptr);
            skip["timestamp_ms"] = approved[i].timestamp_ms.value_or(0);
            skip["reason"] = "description-too-long-after-trim";
            result.skipped.push_back(skip);
        }
        if (spoken.extended)
            result.extended.emplace_back(approved[i], *spoken.extended);
    }
    return result;
}

void write_text_file(const fs::path& path, const std::string& text) {
    safe_output::atomic_output(path, [&](const fs::path& temporary) {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        if (!out.flush())
            throw FileSystemError(fmt::format("Cannot write {}", temporary.string()));
    });
}

// Where the extended video stops the original, from the same plan it is made with.
std::vector<captions::Hold> extended_holds(const std::vector<mixer::Clip>& clips,
                                           std::int64_t duration_ms) {
    std::vector<mixer::Clip> sorted;
    for (const mixer::Clip* clip : mixer::by_pause_start(clips))
        sorted.push_back(*clip);
    return extended_video::holds_of(
        extended_video::plan_extended_video(sorted, static_cast<double>(duration_ms) / 1000.0));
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
        for (const auto& cue : caption_file->cues)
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

// The run's workspace: the one holding the review's frames when it is one of Elvora's own,
// else a fresh one (for reviews whose frames live beside the document).
// The analysis's workspace when the review names one, else a new one; held by this run until
// it ends, so that another mix of the same review cannot delete it underneath.
std::pair<fs::path, std::optional<workspace::WorkspaceHold>> held_run_workspace(
    const fs::path& frames_root) {
    const fs::path parent = fs::absolute(frames_root).lexically_normal().parent_path();
    if (workspace::is_app_workspace(parent)) {
        std::optional<workspace::WorkspaceHold> hold(std::in_place, parent);
        if (hold->held())
            return {parent, std::move(hold)};
    }
    const fs::path fresh = workspace::create_frames_workspace();
    return {fresh, std::optional<workspace::WorkspaceHold>(std::in_place, fresh)};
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
    return {base + "_elvora_standard" + video, base + "_elvora_standard.mp3",
            base + "_elvora_extended.mp3",     base + "_elvora_extended" + video,
            base + "_elvora_extended.vtt",     base + "_elvora_extended.srt",
            base + "_descriptions_only.mp3",   base + "_descriptions.vtt",
            base + "_descriptions.txt",        base + "_alternative.html",
            base + "_elvora_log.json"};
}

std::vector<std::string> DeliverableNames::all() const {
    return {standard_video,
            standard_audio,
            extended_audio,
            extended_video,
            extended_vtt,
            extended_srt,
            descriptions_only,
            descriptions_vtt,
            descriptions_txt,
            alternative,
            log};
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

std::vector<fs::path> mix(const fs::path& review_path, const std::optional<fs::path>& output_dir,
                          bool verbose, const MixCallbacks& callbacks, const ExportKeys& exports,
                          const std::optional<fs::path>& captions_path) {
    const auto started = Clock::now();
    // The extended video's thread reports too (below): one message at a time.
    std::mutex report_mutex;
    const ProgressCallback log = one_at_a_time(callbacks.message, report_mutex);
    const ProgressCallback status = one_at_a_time(callbacks.status, report_mutex);
    report(status, "Loading review data...");
    const Json document = load_review_for_run(review_path);
    // Every approved description is checked here, before the input, the folder or the voice.
    const std::vector<Description> approved = approved_descriptions(document);
    const std::string input_path = document["input_file"].get<std::string>();
    std::error_code error;
    if (!fs::is_regular_file(input_path, error)) {
        if (fs::exists(input_path, error)) {
            throw InputError(fmt::format(
                "Input video is not a file but a folder, device or pipe: {}. The review must "
                "name the video itself; run the analysis again on the video.",
                input_path));
        }
        throw NotFoundError(fmt::format("Input video not found: {}", input_path));
    }

    report(status, "Verifying input file...");
    const auto info = media_tools::probe_video(input_path);
    const std::int64_t declared = entry_integer(document, "input_duration_ms");
    if (std::llabs(info.duration_ms - declared) > config::REVIEW_DURATION_TOLERANCE_MS) {
        throw InputError(fmt::format(
            "Review JSON: recorded input_duration_ms ({}ms) does not match a fresh probe of "
            "input_file ({}ms). The review may be stale or tampered with; re-run analysis on "
            "this file.",
            declared, info.duration_ms));
    }
    const std::int64_t duration_ms = info.duration_ms;
    // The publisher's captions are checked before any work, as the review is.
    std::optional<captions::CaptionFile> caption_file;
    if (captions_path)
        caption_file = captions::read_captions(*captions_path);
    const bool extended_captions_wanted =
        _should_export_extra(exports, "extended_captions", caption_file.has_value());
    if (extended_captions_wanted && !caption_file) {
        throw InputError(
            "The extended_captions export re-times the video's captions: give them with "
            "--captions FILE (WebVTT or SubRip).");
    }
    const fs::path out =
        output_dir ? *output_dir : fs::absolute(review_path).lexically_normal().parent_path();
    fs::create_directories(out, error);
    if (error) {
        throw FileSystemError(
            fmt::format("Cannot create the output folder {}: {}", out.string(), error.message()));
    }
    safe_output::verify_output_dir(out);
    const DeliverableNames names = _deliverable_names(input_path);
    safe_output::verify_names_fit(out, names.all());
    safe_output::verify_writable(out);
    if (auto removed = safe_output::clear_unfinished_files(out))
        report(log, *removed);

    if (approved.empty()) {
        report(log, "No approved descriptions to mix. Exiting.");
        return {};
    }
    report(status, fmt::format("Generating TTS ({} descriptions)...", approved.size()));
    report(log, fmt::format("Mixing {} approved descriptions...", approved.size()));

    const fs::path frames_root =
        frames_root_for_review(review_path, nlohmann::json::parse(document.dump()));
    auto held = held_run_workspace(frames_root);
    const fs::path run_folder = held.first;
    std::optional<workspace::WorkspaceHold>& hold = held.second;
    // Each mix speaks into a folder of its own: two mixes of one review name their clips alike.
    const fs::path tts_parent = workspace::workspace_tts_dir(run_folder);
    fs::create_directory(tts_parent, error);
    ::chmod(tts_parent.c_str(), 0700);
    const fs::path tts_folder = tts_parent / ("mix-" + random_hex());
    if (!fs::create_directory(tts_folder, error) || ::chmod(tts_folder.c_str(), 0700) != 0) {
        throw FileSystemError(fmt::format("Cannot create a folder for the speech in {}: {}",
                                          tts_parent.string(), error.message()));
    }

    const std::string mode = document["mode"].get<std::string>();
    SpeechResult speech = speak_all(approved, mode, tts_folder, verbose, callbacks);
    report(log, fmt::format("Generated {} standard + {} extended TTS clips", speech.standard.size(),
                            speech.extended.size()));
    auto cancelled = [&] { return callbacks.cancel && callbacks.cancel(); };
    if (cancelled()) {
        report(log, "Cancelled.");
        return {};
    }

    std::vector<fs::path> made;
    auto produce = [&](const fs::path& path, const std::function<void(const fs::path&)>& write) {
        safe_output::atomic_output(path, write);
        made.push_back(path);
    };

    const bool standard_wanted =
        _should_export(exports, "standard_video") || _should_export(exports, "standard_audio");
    const bool extended_wanted =
        _should_export(exports, "extended_audio") || _should_export(exports, "extended_video");
    // The tracks go through files in this workspace, block by block, never whole in memory;
    // the soundtrack is decoded once for the standard and the extended track.
    workspace::ScopedWorkspace sound_folder;
    const fs::path decoded = sound_folder.path() / "original_audio.wav";
    const bool standard_mixed =
        mode_has_standard(mode) && !speech.standard.empty() && standard_wanted;
    const bool extended_mixed =
        mode_has_extended(mode) && !speech.extended.empty() && extended_wanted;
    if (standard_mixed || extended_mixed)
        audio::decode_soundtrack_file(input_path, duration_ms, decoded);

    // The extended track comes first: the extended video, by far the longest encode, starts
    // from it and runs beside everything else.
    std::vector<logger::FailedOutput> failed;
    const bool extended_audio_wanted = extended_mixed && _should_export(exports, "extended_audio");
    const bool extended_video_wanted = mode_has_extended(mode) && !speech.extended.empty() &&
                                       _should_export(exports, "extended_video");
    std::optional<extended::ExtendedTrack> extended;
    if (extended_mixed) {
        report(status, "Assembling extended audio...");
        if (extended_audio_wanted)
            report(log, "Assembling extended audio description...");
        extended =
            extended::extended_track(input_path, speech.extended, duration_ms, sound_folder.path(),
                                     extended_audio_wanted ? log : nullptr, decoded);
        if (!extended)
            report(log, "No segments to concatenate.");
    }
    std::optional<BackgroundEncode> extended_video_encode;  // ends before the sound folder
    // While it encodes, the programs started here take only what its encoder leaves idle: in
    // an even share they slow its single-threaded parts, and the whole mix takes longer.
    std::optional<subprocess_tracker::LowerPriority> beside_the_video;
    if (extended_video_wanted && !cancelled()) {
        report(status, "Assembling extended video...");
        report(log, "Assembling extended video with freeze-frames...");
        if (extended) {
            const fs::path path = out / names.extended_video;
            const fs::path sound = extended->wav;
            extended_video_encode.emplace([&, path, sound](subprocess_tracker::RunGroup* group) {
                safe_output::atomic_output(path, [&](const fs::path& temporary) {
                    extended_video::assemble_extended_video(input_path, speech.extended, temporary,
                                                            log, sound, group);
                });
            });
            beside_the_video.emplace(10);
        } else {
            const std::string reason = fmt::format("{} has no sound to extend.", input_path);
            report(log, fmt::format("Extended video failed: {}", reason));
            failed.push_back({"extended_video", reason});
        }
    }

    if (standard_mixed) {
        report(status, "Mixing standard audio...");
        report(log, "Mixing standard audio description...");
        const auto track = mixer::mix_standard_track(
            input_path, speech.standard, sound_folder.path(), log, duration_ms, decoded);
        if (_should_export(exports, "standard_video")) {
            report(status, "Writing standard video...");
            const fs::path path = out / names.standard_video;
            mixer::StandardVideoOptions options;
            options.keep_original_audio = config::KEEP_ORIGINAL_AUDIO;
            // Only captions written here reach FFmpeg, never the file as it was given; cut to
            // the video, so that a late cue cannot lengthen it.
            if (caption_file) {
                options.captions_vtt = sound_folder.path() / "captions.vtt";
                write_text_file(
                    *options.captions_vtt,
                    captions::render_vtt(captions::within(caption_file->cues, duration_ms),
                                         caption_file->format));
            }
            produce(path, [&](const fs::path& temporary) {
                mixer::mix_standard(input_path, speech.standard, temporary, duration_ms, log, track,
                                    options);
            });
            report(log, fmt::format("Standard output: {}", path.string()));
        }
        if (_should_export(exports, "standard_audio")) {
            report(status, "Writing standard audio (MP3)...");
            const fs::path path = out / names.standard_audio;
            produce(path, [&](const fs::path& temporary) {
                mixer::mix_standard_audio(input_path, speech.standard, temporary, duration_ms, log,
                                          track);
            });
            report(log, fmt::format("Standard audio output: {}", path.string()));
        }
        if (track)
            fs::remove(*track, error);  // a long meeting's track is gigabytes of disk
    }
    fs::remove(decoded, error);

    if (extended && extended_audio_wanted) {
        report(status, "Assembling extended audio...");
        const fs::path path = out / names.extended_audio;
        produce(path, [&](const fs::path& temporary) {
            extended::write_extended_mp3(*extended, temporary, log);
        });
        report(log, fmt::format("Extended audio output: {}", path.string()));
    }
    // The extended video is listed where it always was, after the extended audio.
    const std::size_t extended_video_place = made.size();

    if (caption_file && extended_captions_wanted && !cancelled()) {
        if (mode_has_extended(mode) && !speech.extended.empty()) {
            report(status, "Re-timing captions...");
            const auto cues =
                captions::retime(caption_file->cues, extended_holds(speech.extended, duration_ms));
            const fs::path vtt = out / names.extended_vtt;
            write_text_file(vtt, captions::render_vtt(cues, caption_file->format));
            made.push_back(vtt);
            if (caption_file->format == captions::Format::SubRip) {
                const fs::path srt = out / names.extended_srt;
                write_text_file(srt, captions::render_srt(cues));
                made.push_back(srt);
            }
            report(log, fmt::format("Extended captions: {} cues on the extended timeline ({})",
                                    cues.size(), vtt.string()));
        } else {
            report(log, "Extended captions skipped: there are no extended descriptions.");
        }
    }

    std::vector<mixer::Clip> all_clips = speech.standard;
    all_clips.insert(all_clips.end(), speech.extended.begin(), speech.extended.end());
    if (!all_clips.empty() && !cancelled() && _should_export(exports, "descriptions_only")) {
        report(status, "Exporting descriptions-only audio...");
        report(log, "Exporting descriptions-only audio (full length with silence)...");
        const fs::path path = out / names.descriptions_only;
        produce(path, [&](const fs::path& temporary) {
            // Where the description track's cues say each is heard.
            const auto spoken = script_export::heard(speech.standard, speech.extended, duration_ms);
            const fs::path wav = sound_folder.path() / "descriptions_only.wav";
            audio::WavFileSink sink(wav, _descriptions_only_format(spoken));
            _stream_descriptions_only(spoken, duration_ms, sink);
            sink.finish();
            audio::encode_mp3(wav, temporary, "192k",
                              media_tools::media_timeout(static_cast<double>(duration_ms)));
            fs::remove(wav);
        });
        report(log, fmt::format("Descriptions-only output: {}", path.string()));
    }
    if (!all_clips.empty() && !cancelled() && _should_export(exports, "descriptions_script")) {
        report(status, "Writing descriptions script...");
        const fs::path vtt = out / names.descriptions_vtt;
        const fs::path txt = out / names.descriptions_txt;
        write_text_file(vtt, script_export::render_vtt(script_export::cues(
                                 speech.standard, speech.extended, duration_ms)));
        made.push_back(vtt);
        write_text_file(txt, script_export::render_script(fs::path(input_path).filename().string(),
                                                          speech.standard, speech.extended));
        made.push_back(txt);
        report(log, fmt::format("Descriptions script: {} and {}", vtt.string(), txt.string()));
    }

    if (!cancelled() && _should_export_extra(exports, "text_alternative", false)) {
        report(status, "Writing the text alternative...");
        const fs::path page = out / names.alternative;
        write_text_file(page,
                        alternative_page(input_path, duration_ms, caption_file, approved, log));
        made.push_back(page);
        report(log, fmt::format("Text alternative: {}", page.string()));
    }

    beside_the_video.reset();
    if (extended_video_encode) {
        report(status, "Assembling extended video...");
        const fs::path path = out / names.extended_video;
        try {
            extended_video_encode->wait();
            made.insert(made.begin() + static_cast<std::ptrdiff_t>(extended_video_place), path);
            report(log, fmt::format("Extended video output: {}", path.string()));
        } catch (const std::exception& e) {
            // The other deliverables are still worth having; the run ends as a failure.
            report(log, fmt::format("Extended video failed: {}", e.what()));
            failed.push_back({"extended_video", e.what()});
        }
    }

    for (const auto& entry : document["descriptions"]) {
        if (entry.is_object())
            workspace::safe_remove_frame(entry_text(entry, "frame_path"), frames_root);
    }
    fs::remove_all(tts_folder, error);  // when another mix still holds the workspace
    hold.reset();
    workspace::cleanup_frames_workspace(run_folder);

    const fs::path log_path = out / names.log;
    std::vector<std::string> paths;
    for (const auto& path : made)
        paths.push_back(path.string());
    logger::write_sidecar_log(
        {log_path, document, all_clips, speech.skipped, paths, failed, started, Clock::now()});
    report(log, fmt::format("Log written: {}", log_path.string()));
    if (!failed.empty())
        throw DeliverablesFailed(made, failed);
    return made;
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
    const auto document = read_review(review);
    auto stopped = document.find("stopped_early");
    if (stopped != document.end() && !stopped->is_null() &&
        !(stopped->is_string() && stopped->get<std::string>().empty())) {
        const std::string reason =
            stopped->is_string() ? stopped->get<std::string>() : stopped->dump();
        throw RuntimeFailure(
            fmt::format("{} Not mixed: open the review ({}) to check and mix what was done.",
                        reason, review.string()));
    }
    return mix(review, output_dir, verbose, {callbacks.message, callbacks.cancel, callbacks.status},
               exports, captions);
}

}  // namespace elvora::orchestrator
