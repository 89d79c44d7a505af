#include "render/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::mixer {

namespace fs = std::filesystem;

namespace {

// The clip in the track's format: channels, rate and sample width.
audio::AudioTrack in_track_format(audio::AudioTrack clip, const audio::AudioTrack& track) {
    clip = audio::in_channels_and_rate_of(std::move(clip), track);
    if (clip.sample_width != track.sample_width)
        clip = audio::with_sample_width(clip, track.sample_width);
    return clip;
}

}  // namespace

std::int64_t placement_ms(const Json& entry, std::int64_t clip_ms) {
    const std::int64_t gap_start = orchestrator::entry_integer(entry, "gap_start_ms");
    const std::int64_t gap_end = orchestrator::entry_integer_or(entry, "gap_end_ms", gap_start);
    const std::int64_t frame_time =
        orchestrator::entry_integer_or(entry, "timestamp_ms", gap_start);
    return std::max(gap_start,
                    std::min(frame_time, gap_end - clip_ms - config::PLACEMENT_BUFFER_MS));
}

std::vector<Placement> plan_standard_placements(const std::vector<Clip>& clips,
                                                const ProgressCallback& progress) {
    std::vector<const Clip*> kept;
    for (const auto& clip : clips) {
        if (!strip(orchestrator::entry_text(clip.first, "standard_description")).empty())
            kept.push_back(&clip);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Clip* a, const Clip* b) {
        return orchestrator::entry_integer(a->first, "gap_start_ms") <
               orchestrator::entry_integer(b->first, "gap_start_ms");
    });
    std::vector<Placement> placements;
    std::int64_t last_end_ms = -1;
    for (const Clip* clip : kept) {
        const Json& entry = clip->first;
        const std::int64_t length = clip->second.duration_ms;
        const std::int64_t position = placement_ms(entry, length);
        if (position < last_end_ms) {
            report(progress, fmt::format("  Skipped description at {}ms: overlap-with-previous "
                                         "(previous ends at {}ms)",
                                         position, last_end_ms));
            continue;
        }
        placements.push_back({entry, clip->second, position});
        last_end_ms = position + length;
    }
    return placements;
}

std::size_t _frame_offset(std::int64_t position_ms, const audio::AudioTrack& track) {
    return static_cast<std::size_t>(
               std::max<std::int64_t>(0, audio::frame_at(track, position_ms))) *
           track.frame_width();
}

void _overlay_clips_in_place(audio::AudioTrack& track, const std::vector<Placement>& placements,
                             const ProgressCallback& progress) {
    const std::int64_t track_ms = audio::length_ms(track);
    // Every neighbourhood is measured before anything is mixed in, so each clip is matched to
    // the original around it, never to a clip or a ducked stretch placed before it.
    std::vector<double> neighbourhoods;
    for (const auto& placement : placements) {
        const std::int64_t position = placement.position_ms;
        neighbourhoods.push_back(
            audio::dbfs(audio::slice(track, std::max<std::int64_t>(0, position - 5000),
                                     std::min(track_ms, position + 5000))));
    }
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const Placement& placement = placements[i];
        audio::AudioTrack clip = in_track_format(audio::read_wav(placement.tts.wav_path), track);
        const std::int64_t clip_ms = audio::length_ms(clip);
        const std::int64_t position = placement.position_ms;

        const double clip_level = audio::dbfs(clip);
        if (neighbourhoods[i] > -60.0 && std::isfinite(clip_level)) {
            audio::apply_gain(
                clip, (neighbourhoods[i] + 20.0 * std::log10(config::DESCRIPTION_VOLUME_RATIO)) -
                          clip_level);
        }

        if (orchestrator::entry_flag(placement.entry, "duck_audio")) {
            const std::size_t from = _frame_offset(std::max<std::int64_t>(0, position), track);
            const std::size_t to = _frame_offset(std::min(track_ms, position + clip_ms), track);
            if (to > from) {
                audio::apply_gain(std::span(track.bytes).subspan(from, to - from),
                                  track.sample_width, -12.0);
            }
        }

        const std::size_t at = _frame_offset(position, track);
        if (at < track.bytes.size())
            audio::mix_into(std::span(track.bytes).subspan(at), clip.bytes, track.sample_width);
        report(progress,
               fmt::format("  Overlaid description at {}ms ({}ms clip)", position, clip_ms));
    }
}

audio::AudioTrack _overlay_clips(const audio::AudioTrack& original,
                                 const std::vector<Placement>& placements,
                                 const ProgressCallback& progress) {
    audio::AudioTrack mixed = original;
    _overlay_clips_in_place(mixed, placements, progress);
    return mixed;
}

audio::AudioTrack decode_soundtrack(const std::string& input_path, std::int64_t duration_ms) {
    workspace::ScopedWorkspace folder;  // the decoded copy on disk goes as soon as it is read
    const fs::path wav = folder.path() / "original_audio.wav";
    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(), {"-i", input_path, "-vn", "-acodec", "pcm_s16le", "-ar",
                                   std::to_string(config::TTS_SAMPLE_RATE), "-y", wav.string()});
    subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(
                     media_tools::media_timeout(static_cast<double>(duration_ms))));
    return audio::read_wav(wav);
}

std::optional<audio::AudioTrack> mix_standard_track(const std::string& input_path,
                                                    const std::vector<Clip>& clips,
                                                    const ProgressCallback& progress,
                                                    std::optional<std::int64_t> input_duration_ms) {
    auto placements = plan_standard_placements(clips, progress);
    if (placements.empty()) {
        report(progress, "No valid standard descriptions to mix.");
        return std::nullopt;
    }
    const std::int64_t duration_ms = input_duration_ms.value_or(
        static_cast<std::int64_t>(silence::_media_duration_seconds(input_path) * 1000.0));
    audio::AudioTrack track = decode_soundtrack(input_path, duration_ms);
    _overlay_clips_in_place(track, placements, progress);  // the decoded copy is ours to mix into
    return track;
}

audio::AudioTrack _pad_to_duration(audio::AudioTrack track, std::int64_t expected_duration_ms,
                                   const ProgressCallback& progress) {
    const std::int64_t short_ms = expected_duration_ms - audio::length_ms(track);
    if (short_ms <= config::OUTPUT_DURATION_TOLERANCE_MS)
        return track;
    report(progress,
           fmt::format("  Audio track is {}ms shorter than the video; padding with silence",
                       short_ms));
    audio::AudioTrack pad = audio::silence(short_ms, track.sample_rate);
    pad = audio::with_channels(pad, track.channels);
    pad = audio::with_sample_width(pad, track.sample_width);
    track.bytes.insert(track.bytes.end(), pad.bytes.begin(), pad.bytes.end());
    return track;
}

void _verify_duration(const fs::path& output_path, std::int64_t expected_ms,
                      const ProgressCallback& progress) {
    std::vector<std::string> command = {media_tools::get_ffprobe().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(),
                   {"-v", "quiet", "-print_format", "json", "-show_format", output_path.string()});
    auto result = subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(
                     static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS), true));
    const Json probe = Json::parse(*result.stdout_text, nullptr, false);
    std::optional<double> seconds;
    if (probe.is_object() && probe.contains("format") && probe["format"].is_object()) {
        const auto& duration = probe["format"].value("duration", Json());
        if (duration.is_string())
            seconds = parse_real_text(duration.get<std::string>());
    }
    if (!seconds || !std::isfinite(*seconds)) {
        throw ParseError(
            fmt::format("ffprobe gave no duration for the written file {}", output_path.string()));
    }
    const auto actual_ms = static_cast<std::int64_t>(*seconds * 1000.0);
    const std::int64_t drift = std::llabs(actual_ms - expected_ms);
    const std::int64_t tolerance = config::OUTPUT_DURATION_TOLERANCE_MS;
    if (drift > tolerance) {
        throw RuntimeFailure(fmt::format(
            "Output duration drift ({}ms) exceeds tolerance ({}ms). Expected {}ms, got {}ms.",
            drift, tolerance, expected_ms, actual_ms));
    }
    report(progress, fmt::format("Duration verified: {}ms (drift: {}ms, tolerance: {}ms)",
                                 actual_ms, drift, tolerance));
}

namespace {

// The track a writer writes: the caller's own when it is long enough (never copied: a long
// track is over a gigabyte), else a padded copy, else one mixed here.
struct TrackToWrite {
    std::optional<audio::AudioTrack> owned;
    const audio::AudioTrack* track = nullptr;
};

TrackToWrite track_to_write(const std::string& input_path, const std::vector<Clip>& clips,
                            std::int64_t expected_duration_ms, const ProgressCallback& progress,
                            const std::optional<audio::AudioTrack>& mixed) {
    TrackToWrite result;
    if (mixed &&
        expected_duration_ms - audio::length_ms(*mixed) <= config::OUTPUT_DURATION_TOLERANCE_MS) {
        result.track = &*mixed;
        return result;
    }
    if (mixed) {
        result.owned = _pad_to_duration(*mixed, expected_duration_ms, progress);
    } else {
        auto made = mix_standard_track(input_path, clips, progress, expected_duration_ms);
        if (!made)
            return result;
        result.owned = _pad_to_duration(std::move(*made), expected_duration_ms, progress);
    }
    result.track = &*result.owned;
    return result;
}

}  // namespace

std::optional<std::string> subtitle_codec_for(const std::string& extension) {
    const std::string ext = ascii_lower(extension);
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov")
        return "mov_text";
    if (ext == ".mkv" || ext == ".webm")
        return "webvtt";
    return std::nullopt;
}

namespace {

// The described soundtrack's encoder: one the output's container takes.
std::vector<std::string> described_audio_codec(const fs::path& output_path,
                                               const std::string& stream) {
    const std::string ext = ascii_lower(output_path.extension().string());
    const char* codec = ext == ".webm" ? "libopus" : ext == ".avi" ? "libmp3lame" : "aac";
    return {"-c:" + stream, codec, "-b:" + stream, "192k"};
}

// The streams of the standard video and how each is written and labelled.
std::vector<std::string> standard_video_streams(const fs::path& output_path,
                                                const StandardVideoOptions& options,
                                                const ProgressCallback& progress) {
    std::vector<std::string> args = {"-c:v", "copy", "-map", "0:v:0"};
    const auto described =
        described_audio_codec(output_path, options.keep_original_audio ? "a:1" : "a");
    args.insert(args.end(), described.begin(), described.end());
    if (options.keep_original_audio) {
        // MP4 and QuickTime keep a track's title as its handler name, so both are set.
        args.insert(args.end(),
                    {"-map", "0:a:0", "-map", "1:a:0", "-c:a:0", "copy", "-metadata:s:a:0",
                     "title=Original", "-metadata:s:a:0", "handler_name=Original",
                     "-disposition:a:0", "default", "-metadata:s:a:1", "title=Audio description",
                     "-metadata:s:a:1", "handler_name=Audio description", "-metadata:s:a:1",
                     "language=eng", "-disposition:a:1", "visual_impaired"});
    } else {
        args.insert(args.end(), {"-map", "1:a:0"});
    }
    if (options.captions_vtt) {
        const auto codec = subtitle_codec_for(output_path.extension().string());
        if (codec) {
            args.insert(args.end(), {"-map", "2:s:0", "-c:s", *codec, "-metadata:s:s:0",
                                     "language=eng", "-metadata:s:s:0", "title=Captions"});
        } else {
            report(progress, fmt::format("Captions not carried in the video: Elvora writes "
                                         "caption tracks into MP4, MOV, MKV and WebM, not {}.",
                                         output_path.extension().string()));
        }
    }
    return args;
}

}  // namespace

void mix_standard(const std::string& input_path, const std::vector<Clip>& clips,
                  const fs::path& output_path, std::int64_t expected_duration_ms,
                  const ProgressCallback& progress, const std::optional<audio::AudioTrack>& mixed,
                  const StandardVideoOptions& options) {
    auto track = track_to_write(input_path, clips, expected_duration_ms, progress, mixed);
    if (track.track == nullptr)
        return;
    {
        workspace::ScopedWorkspace folder;
        const fs::path wav = folder.path() / "mixed_audio.wav";
        if (track.track->sample_width == 2) {
            audio::write_wav(*track.track, wav);
        } else {
            audio::write_wav(audio::with_sample_width(*track.track, 2), wav);
        }
        track = {};  // the WAV holds it now
        std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
        command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                       media_tools::GUARD_USER_INPUT.end());
        command.insert(command.end(), {"-i", input_path, "-i", wav.string()});
        if (options.captions_vtt)
            command.insert(command.end(), {"-i", options.captions_vtt->string()});
        const auto streams = standard_video_streams(output_path, options, progress);
        command.insert(command.end(), streams.begin(), streams.end());
        command.insert(command.end(), {"-y", output_path.string()});
        subprocess_tracker::run_tracked(
            command, subprocess_tracker::checked_capture(
                         media_tools::media_timeout(static_cast<double>(expected_duration_ms))));
    }
    _verify_duration(output_path, expected_duration_ms, progress);
}

void mix_standard_audio(const std::string& input_path, const std::vector<Clip>& clips,
                        const fs::path& output_path, std::int64_t expected_duration_ms,
                        const ProgressCallback& progress,
                        const std::optional<audio::AudioTrack>& mixed) {
    auto track = track_to_write(input_path, clips, expected_duration_ms, progress, mixed);
    if (track.track == nullptr)
        return;
    // Tracked, with the time-out of an FFmpeg job over this much media, like every other run.
    audio::write_mp3(*track.track, output_path, "192k",
                     media_tools::media_timeout(static_cast<double>(expected_duration_ms)));
    _verify_duration(output_path, expected_duration_ms, progress);
}

}  // namespace elvora::mixer
