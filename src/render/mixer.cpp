/*
 * Lays spoken description clips over a film's soundtrack and writes the result as a video or an
 * MP3. A clip first gets a start time inside its pause, then the plan drops clips that collide or
 * start too late, and the streaming overlay walks the original block by block, ducking it and
 * adding the clips. The two writers at the end take a mixed WAV from the caller or have one made
 * in a temporary workspace, encode it, and check the length of what was written. No state is kept
 * between calls; what passes from step to step is the list of placements and the WAV path.
 */
#include "render/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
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
    // The overlay later cuts clip and soundtrack with one frame width and adds them sample by
    // sample, so a clip left in another width would be sliced at the wrong bytes.
    if (clip.sample_width != track.sample_width)
        clip = audio::with_sample_width(clip, track.sample_width);
    return clip;
}

}  // namespace

// The pointers lead into the caller's vector, which must outlive the result and must not be
// resized meanwhile. The sort is stable, so clips that share a pause start keep the order they
// were given in, and the planner then favours the first of them.
std::vector<const Clip*> by_pause_start(const std::vector<Clip>& clips) {
    std::vector<const Clip*> sorted;
    sorted.reserve(clips.size());
    for (const auto& clip : clips)
        sorted.push_back(&clip);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Clip* a, const Clip* b) {
        return a->first.gap_start_ms < b->first.gap_start_ms;
    });
    return sorted;
}

// Aims for the moment the description belongs to, but pulls the clip forward so that it ends
// before the pause does, less the buffer. With a pause of 10000 to 16000, a moment at 15000 and a
// clip of 3000 ms, the latest start is 13000 less the buffer, and that wins over 15000. The outer
// maximum comes last, so a clip too long for its pause starts at the pause's beginning and
// overruns its end. Without a pause end or a timestamp the result is also the pause's start.
std::int64_t placement_ms(const orchestrator::Description& description, std::int64_t clip_ms) {
    const std::int64_t gap_start = description.gap_start_ms;
    const std::int64_t gap_end = description.gap_end_ms.value_or(gap_start);
    const std::int64_t frame_time = description.timestamp_ms.value_or(gap_start);
    return std::max(gap_start,
                    std::min(frame_time, gap_end - clip_ms - config::PLACEMENT_BUFFER_MS));
}

// Greedy and in order of pause start: a clip that would begin before the last accepted one ends is
// dropped, not moved. Entries whose standard text is blank are left out beforehand and without a
// message. Without end_ms no clip is refused for starting late.
std::vector<Placement> plan_standard_placements(const std::vector<Clip>& clips,
                                                const ProgressCallback& progress,
                                                std::optional<std::int64_t> end_ms) {
    std::vector<const Clip*> kept;
    for (const Clip* clip : by_pause_start(clips)) {
        if (!strip(clip->first.standard_text).empty())
            kept.push_back(clip);
    }
    std::vector<Placement> placements;
    // Below any valid position, so a first clip at 0 is accepted.
    std::int64_t last_end_ms = -1;
    for (const Clip* clip : kept) {
        const std::int64_t length = clip->second.duration_ms;
        const std::int64_t position = placement_ms(clip->first, length);
        // Touching is allowed, since only an earlier start counts as overlap. If one clip runs
        // from 1000 to 4000, a second at 3500 is skipped and a third at 4000 is kept, because a
        // skipped clip does not move last_end_ms.
        if (position < last_end_ms) {
            report(progress, fmt::format("  Skipped description at {}ms: overlap-with-previous "
                                         "(previous ends at {}ms)",
                                         position, last_end_ms));
            continue;
        }
        // Only the start is tested: a clip that begins before the end and runs past it stays in
        // the plan, and the overlay cuts its tail.
        if (end_ms && position >= *end_ms) {
            report(progress, fmt::format("  Skipped description at {}ms: past-the-end "
                                         "(the input ends at {}ms)",
                                         position, *end_ms));
            continue;
        }
        placements.push_back({clip->first, clip->second, position});
        last_end_ms = position + length;
    }
    return placements;
}

// Goes through a whole frame number before multiplying by the frame width, so the offset falls on
// a frame boundary and channels are not swapped. At 48000 Hz with 4-byte frames, 500 ms is frame
// 24000 and byte 96000. A negative position gives 0.
std::size_t _frame_offset(std::int64_t position_ms, const audio::AudioTrack& track) {
    return static_cast<std::size_t>(
               std::max<std::int64_t>(0, audio::frame_at(track, position_ms))) *
           track.frame_width();
}

namespace {

// A placed clip while the stream passes it: its sound in the track's format at its level, and
// the frames it ducks and sounds over.
struct ActiveClip {
    audio::AudioTrack sound;
    std::int64_t duck_from = 0;
    std::int64_t duck_to = 0;  // empty unless the entry ducks
    std::int64_t at = 0;       // where the sound starts
    // The ducked range is worked out from milliseconds and the sound from its own frame count, so
    // the two ends can differ by rounding; the clip must stay active until the later one.
    std::int64_t end() const { return std::max(duck_to, at + sound.frame_count()); }
};

// The clip read and matched to the original's level around its position (never to anything
// mixed in), in the original's format, with the frames it touches.
ActiveClip prepare_clip(audio::FrameSource& original, const Placement& placement,
                        const ProgressCallback& progress) {
    const audio::AudioTrack& format = original.format();
    const std::int64_t frames = original.frame_count();
    const int rate = format.sample_rate;
    const std::int64_t track_ms = audio::length_ms(frames, rate);
    const std::int64_t position = placement.position_ms;
    // All times here become frames of the original and are floored at 0, so they compare directly
    // with the block bounds in apply_to_block.
    auto frame_of = [&](std::int64_t ms) {
        return std::max<std::int64_t>(0, audio::frame_at(frames, rate, ms));
    };

    // Loudness is taken from five seconds either side of the position, cut to the track. The
    // maximum on the second bound keeps the range empty instead of negative when the position lies
    // beyond the end. This reads the source away from the block being streamed, so the source has
    // to allow reads at arbitrary frames.
    const std::int64_t near_first = frame_of(std::max<std::int64_t>(0, position - 5000));
    const std::int64_t near_last =
        std::max(near_first, frame_of(std::min(track_ms, position + 5000)));
    const double neighbourhood = audio::dbfs(original.read(near_first, near_last - near_first));

    ActiveClip active;
    active.sound = in_track_format(audio::read_wav(placement.tts.wav_path), format);
    const std::int64_t clip_ms = audio::length_ms(active.sound);
    const double clip_level = audio::dbfs(active.sound);
    // Around a nearly silent passage the clip keeps its own level, as matching would turn it down
    // to inaudible. A clip of pure silence has an infinite negative level and would ask for an
    // infinite gain. Otherwise the gain is the wanted level less the present one: at a ratio of 1,
    // surroundings at -20 dB and a clip at -26 dB give +6 dB, and a ratio of 2 would add about 6
    // dB more.
    if (neighbourhood > -60.0 && std::isfinite(clip_level)) {
        audio::apply_gain(
            active.sound,
            (neighbourhood + 20.0 * std::log10(config::DESCRIPTION_VOLUME_RATIO)) - clip_level);
    }
    if (placement.description.duck_audio) {
        active.duck_from = frame_of(std::max<std::int64_t>(0, position));
        // The end is cut to the track's frames; for a clip placed past the end the range comes out
        // empty or reversed, which apply_to_block takes as no ducking.
        active.duck_to = std::min(frames, frame_of(std::min(track_ms, position + clip_ms)));
    }
    active.at = frame_of(position);
    report(progress, fmt::format("  Overlaid description at {}ms ({}ms clip)", position, clip_ms));
    return active;
}

// The clip's ducking and sound over the block of frames that starts at `first`.
void apply_to_block(const ActiveClip& clip, audio::AudioTrack& block, std::int64_t first) {
    const std::int64_t last = first + block.frame_count();
    const std::size_t width = block.frame_width();
    // Turns frame numbers counted from the start of the track into bytes of this block. Both
    // bounds must already be clamped to the block, as the callers below do; a start before `first`
    // would wrap round to a huge offset.
    auto bytes_of = [&](std::int64_t from, std::int64_t to) {
        return std::span(block.bytes)
            .subspan(static_cast<std::size_t>(from - first) * width,
                     static_cast<std::size_t>(to - from) * width);
    };
    const std::int64_t duck_from = std::max(first, clip.duck_from);
    const std::int64_t duck_to = std::min(last, clip.duck_to);
    // Ducking comes before mixing, so the clip's own sound is not lowered by the 12 dB, which
    // leave the original about a quarter of its amplitude.
    if (duck_to > duck_from)
        audio::apply_gain(bytes_of(duck_from, duck_to), block.sample_width, -12.0);
    const std::int64_t sound_from = std::max(first, clip.at);
    const std::int64_t sound_to = std::min(last, clip.at + clip.sound.frame_count());
    // A clip may span several blocks, and the offset into its sound carries it on. With blocks of
    // 1000 frames and a clip of 2000 frames at frame 1500, the block at 1000 takes sound frames 0
    // to 499, the block at 2000 takes 500 to 1499, and the block at 3000 takes the last 500.
    if (sound_to > sound_from) {
        audio::mix_into(bytes_of(sound_from, sound_to),
                        std::span(clip.sound.bytes)
                            .subspan(static_cast<std::size_t>(sound_from - clip.at) * width),
                        block.sample_width);
    }
}

}  // namespace

// Writes exactly the original's frames, then silence if pad_to_ms asks for it, so the mix never
// grows because of a clip. block_frames must be positive, or the loop would not advance; it bounds
// how much sound is held at once beside the active clips.
void overlay_clips_streamed(audio::FrameSource& original, const std::vector<Placement>& placements,
                            audio::FrameSink& out, std::optional<std::int64_t> pad_to_ms,
                            const ProgressCallback& progress, std::int64_t block_frames) {
    const std::int64_t frames = original.frame_count();
    const int rate = original.format().sample_rate;
    // A clip is read when the stream reaches it and let go once the stream has passed it; each
    // sample sees the clips in the plan's order, as if each were mixed over the whole track.
    std::vector<std::size_t> waiting(placements.size());
    std::iota(waiting.begin(), waiting.end(), std::size_t{0});
    // An ordered map, because a block must apply its clips in plan order: where two overlap, the
    // later one's ducking also lowers the earlier one's sound, and another order would change the
    // result.
    std::map<std::size_t, ActiveClip> active;  // by place in the plan
    for (std::int64_t first = 0; first < frames; first += block_frames) {
        const std::int64_t count = std::min(block_frames, frames - first);
        // The predicate does the work as well as the test: a clip that starts before this block
        // ends is prepared, moved to `active` and removed from the waiting list, so it is read
        // once. With blocks of 1000 frames, a clip at frame 1000 waits for the second block.
        std::erase_if(waiting, [&](std::size_t i) {
            if (audio::frame_at(frames, rate, placements[i].position_ms) >= first + count)
                return false;
            active.emplace(i, prepare_clip(original, placements[i], progress));
            return true;
        });
        audio::AudioTrack block = original.read(first, count);
        for (const auto& [index, clip] : active)
            apply_to_block(clip, block, first);
        out.write(block.bytes);
        // The end is exclusive, so a clip that finishes exactly at the block's edge has nothing
        // left for the next block and is released now.
        std::erase_if(active, [&](const auto& item) { return item.second.end() <= first + count; });
    }
    // An original without frames never enters the loop above, so all its placements come here. The
    // prepared clip is discarded.
    for (std::size_t i : waiting)  // past the end: read and logged, but cut
        prepare_clip(original, placements[i], progress);
    if (pad_to_ms) {
        const audio::AudioTrack& format = original.format();
        const std::int64_t pad = _padding_frames(frames, format.sample_rate, *pad_to_ms, progress);
        // One buffer of zeros serves all the writes, no larger than a block. A padding of 2500
        // frames with blocks of 1000 goes out as 1000, 1000 and 500.
        const std::vector<std::uint8_t> silence(
            static_cast<std::size_t>(std::min(pad, block_frames)) * format.frame_width(), 0);
        for (std::int64_t done = 0; done < pad; done += block_frames) {
            const auto count = static_cast<std::size_t>(std::min(block_frames, pad - done));
            out.write(std::span(silence).first(count * format.frame_width()));
        }
    }
}

// Runs the streamed overlay with both ends in memory. No padding is asked for, so the result has
// as many frames as the original.
audio::AudioTrack _overlay_clips(const audio::AudioTrack& original,
                                 const std::vector<Placement>& placements,
                                 const ProgressCallback& progress, std::int64_t block_frames) {
    audio::TrackSource source(original);
    audio::AudioTrack mixed{original.channels, original.sample_rate, original.sample_width, {}};
    audio::TrackSink sink(mixed);
    overlay_clips_streamed(source, placements, sink, std::nullopt, progress, block_frames);
    return mixed;
}

// Returns nothing when no clip survives the plan, which is an outcome and not a failure; callers
// then write no output. The returned WAV lies in `folder`, so that folder has to be kept until the
// file has been read. A soundtrack passed in `decoded` is used as it is and left in place for its
// owner.
std::optional<fs::path> mix_standard_track(const std::string& input_path,
                                           const std::vector<Clip>& clips, const fs::path& folder,
                                           const ProgressCallback& progress,
                                           std::optional<std::int64_t> input_duration_ms,
                                           const std::optional<fs::path>& decoded) {
    const std::int64_t duration_ms = input_duration_ms.value_or(
        static_cast<std::int64_t>(silence::_media_duration_seconds(input_path) * 1000.0));
    // Planned before decoding, so that an input with nothing to mix costs no decode.
    auto placements = plan_standard_placements(clips, progress, duration_ms);
    if (placements.empty()) {
        report(progress, "No valid standard descriptions to mix.");
        return std::nullopt;
    }
    const fs::path original_wav = decoded ? *decoded : folder / "original_audio.wav";
    if (!decoded)
        audio::decode_soundtrack_file(input_path, duration_ms, original_wav);
    const fs::path mixed_wav = folder / "standard_audio.wav";
    {
        // The inner block closes both files before the original is removed, since Windows refuses
        // to delete a file that is still open. finish() is called explicitly so the sink completes
        // the WAV before anything reads it.
        audio::WavFileSource original(original_wav);
        audio::WavFileSink sink(mixed_wav, original.format());
        overlay_clips_streamed(original, placements, sink, duration_ms, progress);
        sink.finish();
    }
    if (!decoded)
        fs::remove(original_wav);  // only the mix is kept
    return mixed_wav;
}

// A shortfall within the tolerance, or a track longer than expected, gives 0: tracks are
// lengthened here but never cut. Beyond the tolerance the whole shortfall is filled, not just the
// excess: a track of 50 s for a video of 60 s gets 10 s, which is 480000 frames at 48000 Hz.
std::int64_t _padding_frames(std::int64_t track_frames, int sample_rate,
                             std::int64_t expected_duration_ms, const ProgressCallback& progress) {
    const std::int64_t short_ms =
        expected_duration_ms - audio::length_ms(track_frames, sample_rate);
    if (short_ms <= config::OUTPUT_DURATION_TOLERANCE_MS)
        return 0;
    report(progress,
           fmt::format("  Audio track is {}ms shorter than the video; padding with silence",
                       short_ms));
    return audio::silence_frames(short_ms, sample_rate);
}

// Applies the same tolerance rule to a track in memory; with a padding of 0 the bytes come back
// unchanged.
audio::AudioTrack _pad_to_duration(audio::AudioTrack track, std::int64_t expected_duration_ms,
                                   const ProgressCallback& progress) {
    const std::int64_t pad =
        _padding_frames(track.frame_count(), track.sample_rate, expected_duration_ms, progress);
    track.bytes.resize(track.bytes.size() + static_cast<std::size_t>(pad) * track.frame_width(), 0);
    return track;
}

// Asks ffprobe for the container's duration and throws if it is missing or too far from the
// expected one, in either direction. A drift equal to the tolerance still passes. The file is left
// on disk when this throws.
void _verify_duration(const fs::path& output_path, std::int64_t expected_ms,
                      const ProgressCallback& progress) {
    std::vector<std::string> command = {media_tools::get_ffprobe().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(),
                   {"-v", "quiet", "-print_format", "json", "-show_format",
                    media_tools::media_url(output_path)});
    auto result = subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(
                     static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS), true));
    // Parsing with exceptions off turns malformed output into a value that is not an object, so it
    // ends in the same ParseError as a missing duration.
    const Json probe = Json::parse(*result.stdout_text, nullptr, false);
    std::optional<double> seconds;
    if (probe.is_object() && probe.contains("format") && probe["format"].is_object()) {
        const auto& duration = probe["format"].value("duration", Json());
        // ffprobe writes the duration as a JSON string, such as "12.3456", which becomes 12345 ms
        // below, the fraction being dropped. A duration of another JSON type is treated as absent.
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

// The mixed track a writer reads: the caller's, else one mixed here into the workspace.
std::optional<fs::path> track_to_write(const std::string& input_path,
                                       const std::vector<Clip>& clips,
                                       std::int64_t expected_duration_ms,
                                       const ProgressCallback& progress,
                                       const std::optional<fs::path>& mixed,
                                       const workspace::ScopedWorkspace& folder) {
    // A track mixed here lives in the workspace, so the caller must hold `folder` open until its
    // encoder has finished.
    if (mixed)
        return mixed;
    return mix_standard_track(input_path, clips, folder.path(), progress, expected_duration_ms);
}

}  // namespace

// Expects the extension with its dot, in either case: ".MP4" gives mov_text, while "mp4" gives
// nothing. No value means that captions are not written into that container.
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
    // WebM does not accept AAC, hence Opus there. `stream` is an FFmpeg stream specifier: "a:1"
    // yields "-c:a:1" and "-b:a:1", which leave the first audio track free to be copied.
    const std::string ext = ascii_lower(output_path.extension().string());
    const char* codec = ext == ".webm" ? "libopus" : ext == ".avi" ? "libmp3lame" : "aac";
    return {"-c:" + stream, codec, "-b:" + stream, "192k"};
}

// The streams of the standard video and how each is written and labelled.
std::vector<std::string> standard_video_streams(const fs::path& output_path,
                                                const StandardVideoOptions& options,
                                                const ProgressCallback& progress) {
    // The input numbers are fixed by mix_standard: 0 is the film, 1 the mixed WAV, 2 the captions.
    // The picture is copied without re-encoding.
    std::vector<std::string> args = {"-c:v", "copy", "-map", "0:v:0"};
    const auto described =
        described_audio_codec(output_path, options.keep_original_audio ? "a:1" : "a");
    args.insert(args.end(), described.begin(), described.end());
    // The order of the maps decides the output numbering, so the original must be mapped first for
    // a:0 and a:1 in the options to reach the right tracks. The original stays the default track.
    // The map of 0:a:0 requires an input that has audio.
    if (options.keep_original_audio) {
        // MP4 and QuickTime keep a track's title as its handler name, so both are set.
        args.insert(args.end(), {"-map",
                                 "0:a:0",
                                 "-map",
                                 "1:a:0",
                                 "-c:a:0",
                                 "copy",
                                 "-metadata:s:a:0",
                                 "title=Original",
                                 "-metadata:s:a:0",
                                 "handler_name=Original",
                                 "-disposition:a:0",
                                 "default",
                                 "-metadata:s:a:1",
                                 "title=Audio description",
                                 "-metadata:s:a:1",
                                 "handler_name=Audio description",
                                 "-metadata:s:a:1",
                                 "language=eng",
                                 "-disposition:a:1",
                                 "visual_impaired"});
    } else {
        args.insert(args.end(), {"-map", "1:a:0"});
    }
    if (options.captions_vtt) {
        const auto codec = subtitle_codec_for(output_path.extension().string());
        // Without a codec the captions input is simply not mapped, and the video is still written,
        // with a message.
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

// When there is nothing to mix it returns without creating output_path, so a normal return does
// not prove that the file exists. An existing file at that path is overwritten.
void mix_standard(const std::string& input_path, const std::vector<Clip>& clips,
                  const fs::path& output_path, std::int64_t expected_duration_ms,
                  const ProgressCallback& progress, const std::optional<fs::path>& mixed,
                  const StandardVideoOptions& options) {
    {
        workspace::ScopedWorkspace folder;
        const auto wav =
            track_to_write(input_path, clips, expected_duration_ms, progress, mixed, folder);
        if (!wav)
            return;
        std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
        command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                       media_tools::GUARD_USER_INPUT.end());
        // The order of the inputs must match the numbers used in standard_video_streams. The
        // stream options follow the inputs and precede the output path, because FFmpeg applies
        // them to the next file named.
        command.insert(command.end(), {"-i", media_tools::media_url(input_path), "-i",
                                        media_tools::media_url(*wav)});
        if (options.captions_vtt)
            command.insert(command.end(), {"-i", media_tools::media_url(*options.captions_vtt)});
        const auto streams = standard_video_streams(output_path, options, progress);
        command.insert(command.end(), streams.begin(), streams.end());
        command.insert(command.end(), {"-y", output_path.string()});
        subprocess_tracker::run_tracked(
            command, subprocess_tracker::checked_capture(
                         media_tools::media_timeout(static_cast<double>(expected_duration_ms))));
    }
    // Runs after the workspace has gone out of scope, as the check needs only the finished output.
    _verify_duration(output_path, expected_duration_ms, progress);
}

// Follows the same path as mix_standard, with an MP3 encode in place of the muxing: no file when
// nothing was placed, and a throw when the written length drifts too far.
void mix_standard_audio(const std::string& input_path, const std::vector<Clip>& clips,
                        const fs::path& output_path, std::int64_t expected_duration_ms,
                        const ProgressCallback& progress, const std::optional<fs::path>& mixed) {
    {
        workspace::ScopedWorkspace folder;
        const auto wav =
            track_to_write(input_path, clips, expected_duration_ms, progress, mixed, folder);
        if (!wav)
            return;
        // Tracked, with the time-out of an FFmpeg job over this much media, like every other run.
        audio::encode_mp3(*wav, output_path, "192k",
                          media_tools::media_timeout(static_cast<double>(expected_duration_ms)));
    }
    _verify_duration(output_path, expected_duration_ms, progress);
}

}  // namespace elvora::mixer
