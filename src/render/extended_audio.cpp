#include "render/extended_audio.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "system/media_tools.hpp"

namespace elvora::extended {

namespace {

using audio::AudioTrack;
using Json = mixer::Json;

// A stretch of bytes of a track held elsewhere (the original, or one of the inserts), so that
// the original is never copied piece by piece before the one join.
struct Piece {
    const AudioTrack* track;
    std::size_t from;
    std::size_t to;
};

// The frame at a position, never past the last one: slices of the original stop at its end.
std::size_t frame_index(const AudioTrack& track, std::int64_t position_ms) {
    const std::int64_t frame = std::max<std::int64_t>(0, audio::frame_at(track, position_ms));
    return static_cast<std::size_t>(std::min(frame, track.frame_count()));
}

bool same_format(const AudioTrack& a, const AudioTrack& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.sample_width == b.sample_width;
}

AudioTrack piece_track(const Piece& piece) {
    AudioTrack track{piece.track->channels, piece.track->sample_rate, piece.track->sample_width,
                     {}};
    track.bytes.assign(piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.from),
                       piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.to));
    return track;
}

AudioTrack concat_pieces(const std::vector<Piece>& pieces) {
    const AudioTrack& first = *pieces.front().track;
    const bool one_format = std::all_of(pieces.begin(), pieces.end(), [&](const Piece& piece) {
        return same_format(*piece.track, first);
    });
    if (!one_format) {
        AudioTrack joined = piece_track(pieces.front());
        for (std::size_t i = 1; i < pieces.size(); ++i)
            joined = audio::join(joined, piece_track(pieces[i]));
        return joined;
    }
    AudioTrack joined{first.channels, first.sample_rate, first.sample_width, {}};
    std::size_t total = 0;
    for (const auto& piece : pieces)
        total += piece.to - piece.from;
    joined.bytes.reserve(total);
    for (const auto& piece : pieces) {
        joined.bytes.insert(joined.bytes.end(),
                            piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.from),
                            piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.to));
    }
    return joined;
}

}  // namespace

AudioTrack _concat(const std::vector<AudioTrack>& tracks) {
    std::vector<Piece> pieces;
    for (const auto& track : tracks)
        pieces.push_back({&track, 0, track.bytes.size()});
    return concat_pieces(pieces);
}

AudioTrack _ducked(AudioTrack stretch, const AudioTrack& clip) {
    audio::apply_gain(stretch, DUCK_GAIN_DB);
    if (stretch.frame_count() < clip.frame_count()) {
        stretch.bytes.resize(static_cast<std::size_t>(clip.frame_count()) * stretch.frame_width(),
                             0);
    }
    if (same_format(stretch, clip)) {
        audio::mix_into(stretch.bytes, clip.bytes, stretch.sample_width);
        return stretch;
    }
    return audio::overlay(stretch, clip, 0);
}

std::optional<AudioTrack> build_extended_audio(const AudioTrack& original,
                                               const std::vector<mixer::Clip>& clips,
                                               const ProgressCallback& progress) {
    std::vector<const mixer::Clip*> sorted;
    for (const auto& clip : clips)
        sorted.push_back(&clip);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return orchestrator::entry_integer(a->first, "gap_start_ms") <
               orchestrator::entry_integer(b->first, "gap_start_ms");
    });

    const std::size_t frame_width = original.frame_width();
    std::deque<AudioTrack> inserts;  // a deque: pieces point into it while it grows
    std::vector<Piece> pieces;
    std::int64_t current_ms = 0;
    std::size_t current_frame = 0;
    auto add_original_until = [&](std::size_t frame) {
        if (frame > current_frame)
            pieces.push_back({&original, current_frame * frame_width, frame * frame_width});
    };

    for (const mixer::Clip* clip : sorted) {
        const Json& entry = clip->first;
        const std::int64_t length = clip->second.duration_ms;
        const std::int64_t point = std::max(mixer::placement_ms(entry, length), current_ms);
        const std::size_t point_frame =
            point == current_ms ? current_frame : frame_index(original, point);
        add_original_until(point_frame);
        AudioTrack spoken =
            audio::in_channels_and_rate_of(audio::read_wav(clip->second.wav_path), original);

        if (!orchestrator::entry_flag(entry, "duck_audio")) {
            inserts.push_back(std::move(spoken));
            pieces.push_back({&inserts.back(), 0, inserts.back().bytes.size()});
            report(progress,
                   fmt::format("  Inserted description at {}ms ({}ms)", point, length));
            current_ms = point;
            current_frame = point_frame;
            continue;
        }
        const std::int64_t end_ms =
            std::max(point, orchestrator::entry_integer_or(entry, "gap_end_ms",
                                                           point + audio::length_ms(spoken)));
        const std::size_t end_frame = frame_index(original, end_ms);
        AudioTrack stretch =
            piece_track({&original, point_frame * frame_width,
                         std::max(point_frame, end_frame) * frame_width});
        inserts.push_back(_ducked(std::move(stretch), spoken));
        pieces.push_back({&inserts.back(), 0, inserts.back().bytes.size()});
        report(progress, fmt::format("  Ducked audio + description at {}ms", point));
        current_ms = end_ms;
        current_frame = std::max(point_frame, end_frame);
    }
    add_original_until(static_cast<std::size_t>(original.frame_count()));

    std::erase_if(pieces, [](const Piece& piece) { return piece.to == piece.from; });
    if (pieces.empty())
        return std::nullopt;
    return concat_pieces(pieces);
}

std::optional<ExtendedTrack> extended_track(const std::string& input_path,
                                            const std::vector<mixer::Clip>& clips,
                                            std::int64_t input_duration_ms,
                                            const ProgressCallback& progress) {
    const AudioTrack original = mixer::decode_soundtrack(input_path, input_duration_ms);
    auto extended = build_extended_audio(original, clips, progress);
    if (!extended)
        return std::nullopt;
    return ExtendedTrack{std::move(*extended), audio::length_ms(original)};
}

void write_extended_mp3(const ExtendedTrack& extended, const std::filesystem::path& output_path,
                        const ProgressCallback& progress) {
    const std::int64_t extended_ms = audio::length_ms(extended.track);
    // Tracked like every other run, with the time-out of an FFmpeg job over this much media.
    audio::write_mp3(extended.track, output_path, "192k",
                     media_tools::media_timeout(static_cast<double>(extended_ms)));
    report(progress, fmt::format("Extended output: {}ms (original: {}ms, added: {}ms)",
                                 extended_ms, extended.original_ms,
                                 extended_ms - extended.original_ms));
}

void assemble_extended(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                       const std::filesystem::path& output_path, const ProgressCallback& progress,
                       std::optional<std::int64_t> input_duration_ms) {
    const std::int64_t duration_ms = input_duration_ms.value_or(
        static_cast<std::int64_t>(silence::_media_duration_seconds(input_path) * 1000.0));
    const auto extended = extended_track(input_path, clips, duration_ms, progress);
    if (!extended) {
        report(progress, "No segments to concatenate.");
        return;
    }
    write_extended_mp3(*extended, output_path, progress);
}

}  // namespace elvora::extended
