/*
 * Builds the extended soundtrack in one forward pass over the original: frames are copied up to
 * each stop, then the clip is either written alone or mixed over a lowered stretch, and a frame
 * cursor carries on from where that stop left the original. The same loop serves tracks in memory
 * and WAV files through the source and sink interfaces. For an input file the soundtrack is
 * decoded if none is handed in, extended into a WAV, measured by its frames and then encoded as
 * MP3.
 */
#include "render/extended_audio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "system/media_tools.hpp"
#include "system/workspace.hpp"

namespace elvora::extended {

namespace {

using audio::AudioTrack;

// The sink, counting the frames that went in.
struct Output {
    audio::FrameSink& sink;
    std::size_t frame_width;
    std::int64_t frames = 0;
    void write(std::span<const std::uint8_t> bytes) {
        sink.write(bytes);
        // Whole frames are counted by integer division, so each buffer handed in must end on a
        // frame boundary.
        frames += static_cast<std::int64_t>(bytes.size() / frame_width);
    }
};

// The original's frames from `from` up to `to`, block by block.
void copy_original(audio::FrameSource& original, std::int64_t from, std::int64_t to, Output& out,
                   std::int64_t block_frames) {
    // The last block shrinks to what is left: 2500 frames in blocks of 1000 are read as 1000, 1000
    // and 500. An empty range writes nothing.
    for (std::int64_t first = from; first < to; first += block_frames)
        out.write(original.read(first, std::min(block_frames, to - first)).bytes);
}

// A ducked stretch: the original's frames from `from` up to `to` lowered by DUCK_GAIN_DB,
// lengthened with silence when the clip is longer, and the clip mixed in from its start.
void write_ducked(audio::FrameSource& original, std::int64_t from, std::int64_t to,
                  const AudioTrack& clip, Output& out, std::int64_t block_frames) {
    const std::int64_t stretch = to - from;
    // The longer of the two decides: a 3000-frame stretch under a 5000-frame clip writes 5000
    // frames, the last 2000 without any of the original.
    const std::int64_t total = std::max(stretch, clip.frame_count());
    const std::size_t width = clip.frame_width();
    for (std::int64_t done = 0; done < total; done += block_frames) {
        const std::int64_t count = std::min(block_frames, total - done);
        // Once the stretch is used up the clamp asks for zero frames, and the resize below fills
        // the whole piece.
        AudioTrack piece =
            original.read(from + done, std::clamp<std::int64_t>(stretch - done, 0, count));
        // Lowered before the clip is mixed in, so that only the original gets quieter.
        audio::apply_gain(piece, DUCK_GAIN_DB);
        piece.bytes.resize(static_cast<std::size_t>(count) * width, 0);
        // The clip's share of this block. It drops to zero when the clip ends before the stretch,
        // and the lowered original then runs on alone.
        const std::int64_t spoken = std::clamp<std::int64_t>(clip.frame_count() - done, 0, count);
        if (spoken > 0) {
            audio::mix_into(piece.bytes,
                            std::span(clip.bytes)
                                .subspan(static_cast<std::size_t>(done) * width,
                                         static_cast<std::size_t>(spoken) * width),
                            piece.sample_width);
        }
        out.write(piece.bytes);
    }
}

// The spoken clip in the original's format (the synthesizer's clips are 16-bit like the
// decoded soundtrack, so the width rarely changes).
AudioTrack spoken_clip(const mixer::Clip& clip, const AudioTrack& format) {
    // Clips are written and mixed as raw bytes, so channels, rate and sample width must all match
    // the original's first.
    AudioTrack spoken =
        audio::in_channels_and_rate_of(audio::read_wav(clip.second.wav_path), format);
    if (spoken.sample_width != format.sample_width)
        spoken = audio::with_sample_width(spoken, format.sample_width);
    return spoken;
}

}  // namespace

std::int64_t extend_streamed(audio::FrameSource& original,
                             const extended_timeline::Timeline& timeline, audio::FrameSink& sink,
                             const ProgressCallback& progress, std::int64_t block_frames) {
    const AudioTrack& format = original.format();
    const std::int64_t frames = original.frame_count();
    // The frame at a position, never past the last one: the original stops at its end.
    auto frame_index = [&](std::int64_t position_ms) {
        // A position beyond the end gives the frame count itself, which is one past the last
        // frame: the clip then follows the whole original.
        const std::int64_t frame =
            std::max<std::int64_t>(0, audio::frame_at(frames, format.sample_rate, position_ms));
        return std::min(frame, frames);
    };
    Output out{sink, format.frame_width()};
    std::int64_t current_frame = 0;
    for (const extended_timeline::Stop& stop : timeline.stops) {
        // Never behind the cursor, so no frame of the original is written twice, even when two
        // stops round to the same frame.
        const std::int64_t point_frame = std::max(current_frame, frame_index(stop.at_ms));
        copy_original(original, current_frame, point_frame, out, block_frames);
        const AudioTrack spoken = spoken_clip(*stop.clip, format);
        if (!stop.ducked) {
            out.write(spoken.bytes);
            report(progress, fmt::format("  Inserted description at {}ms ({}ms)", stop.at_ms,
                                         stop.clip->second.duration_ms));
            // A halting clip uses up none of the original.
            current_frame = point_frame;
            continue;
        }
        // The stretch can be empty, for instance at the input's end; write_ducked then writes just
        // the clip's length.
        const std::int64_t end_frame = std::max(point_frame, frame_index(stop.resume_ms));
        write_ducked(original, point_frame, end_frame, spoken, out, block_frames);
        report(progress, fmt::format("  Ducked audio + description at {}ms", stop.at_ms));
        // The lowered stretch has already been written, so the cursor moves past it.
        current_frame = end_frame;
    }
    // The rest after the last stop, or the whole original when there are no stops.
    copy_original(original, current_frame, frames, out, block_frames);
    return out.frames;
}

std::optional<AudioTrack> build_extended_audio(const AudioTrack& original,
                                               const std::vector<mixer::Clip>& clips,
                                               const ProgressCallback& progress,
                                               std::int64_t block_frames) {
    audio::TrackSource source(original);
    AudioTrack extended{original.channels, original.sample_rate, original.sample_width, {}};
    audio::TrackSink sink(extended);
    const auto timeline = extended_timeline::make_timeline(clips, audio::length_ms(original));
    if (extend_streamed(source, timeline, sink, progress, block_frames) == 0)
        return std::nullopt;
    return extended;
}

std::optional<ExtendedTrack> extended_track(const std::string& input_path,
                                            const extended_timeline::Timeline& timeline,
                                            const std::filesystem::path& folder,
                                            const ProgressCallback& progress,
                                            const std::optional<std::filesystem::path>& decoded) {
    // A decoded file handed in belongs to the caller and stays where it is; one made here is
    // removed after use.
    const std::filesystem::path original_wav = decoded ? *decoded : folder / "original_audio.wav";
    if (!decoded)
        audio::decode_soundtrack_file(input_path, timeline.input_ms, original_wav);
    ExtendedTrack extended{folder / "extended_audio.wav", 0, 0};
    std::int64_t frames = 0;
    {
        // The inner scope destroys the source and the sink before their files may be removed
        // below.
        audio::WavFileSource original(original_wav);
        audio::WavFileSink sink(extended.wav, original.format());
        frames = extend_streamed(original, timeline, sink, progress);
        sink.finish();
        // Both lengths come from counted frames at the original's rate, not from the timeline, so
        // they state what was really read and written.
        extended.original_ms =
            audio::length_ms(original.frame_count(), original.format().sample_rate);
        extended.extended_ms = audio::length_ms(frames, original.format().sample_rate);
    }
    if (!decoded)
        std::filesystem::remove(original_wav);  // only the extended track is kept
    if (frames == 0) {
        std::filesystem::remove(extended.wav);
        return std::nullopt;
    }
    return extended;
}

void write_extended_mp3(const ExtendedTrack& extended, const std::filesystem::path& output_path,
                        const ProgressCallback& progress) {
    const std::int64_t extended_ms = extended.extended_ms;
    // Tracked like every other run, with the time-out of an FFmpeg job over this much media.
    audio::encode_mp3(extended.wav, output_path, "192k",
                      media_tools::media_timeout(static_cast<double>(extended_ms)));
    report(progress, fmt::format("Extended output: {}ms (original: {}ms, added: {}ms)", extended_ms,
                                 extended.original_ms, extended_ms - extended.original_ms));
}

void assemble_extended(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                       const std::filesystem::path& output_path, const ProgressCallback& progress,
                       std::optional<std::int64_t> input_duration_ms) {
    // The duration also bounds the timeline: a stop beyond it is pulled back to it.
    const std::int64_t duration_ms = input_duration_ms.value_or(
        static_cast<std::int64_t>(silence::_media_duration_seconds(input_path) * 1000.0));
    // The WAV lives in this folder, so the folder object has to outlive the MP3 encoding.
    workspace::ScopedWorkspace folder;
    const auto timeline = extended_timeline::make_timeline(clips, duration_ms);
    const auto extended = extended_track(input_path, timeline, folder.path(), progress);
    if (!extended) {
        report(progress, "No segments to concatenate.");
        return;
    }
    write_extended_mp3(*extended, output_path, progress);
}

}  // namespace elvora::extended
