// Today's mixes as they were made before the tracks were streamed: every track whole in
// memory. Kept only as the tests' oracle: the streamed tracks must equal these byte for byte.
#include "support/in_memory_mix.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <span>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "core/config.hpp"
#include "render/audio_stream.hpp"
#include "render/extended_audio.hpp"
#include "system/workspace.hpp"

namespace elvora::oracle {

using audio::AudioTrack;
using Json = mixer::Json;

namespace {

// mix_into is handed raw bytes and a single sample width, so a clip has to share the track's
// channels, rate and width before it goes in. The width is converted only when it differs, which
// spares an already matching clip a needless pass.
AudioTrack in_track_format(AudioTrack clip, const AudioTrack& track) {
    clip = audio::in_channels_and_rate_of(std::move(clip), track);
    if (clip.sample_width != track.sample_width)
        clip = audio::with_sample_width(clip, track.sample_width);
    return clip;
}

}  // namespace

void overlay_clips_in_place(audio::AudioTrack& track,
                            const std::vector<mixer::Placement>& placements,
                            const ProgressCallback& progress) {
    // Mixing and ducking change bytes but not the length, so the length taken here holds for the
    // whole run.
    const std::int64_t track_ms = audio::length_ms(track);
    // Every neighbourhood is measured before anything is mixed in, so each clip is matched to
    // the original around it, never to a clip or a ducked stretch placed before it.
    std::vector<double> neighbourhoods;
    for (const auto& placement : placements) {
        const std::int64_t position = placement.position_ms;
        // The window reaches 5 s to each side and is cut at the ends of the track: a placement at
        // 2000 ms in a 60000 ms track is measured from 0 to 7000 ms.
        neighbourhoods.push_back(
            audio::dbfs(audio::slice(track, std::max<std::int64_t>(0, position - 5000),
                                     std::min(track_ms, position + 5000))));
    }
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const mixer::Placement& placement = placements[i];
        audio::AudioTrack clip = in_track_format(audio::read_wav(placement.tts.wav_path), track);
        const std::int64_t clip_ms = audio::length_ms(clip);
        const std::int64_t position = placement.position_ms;

        const double clip_level = audio::dbfs(clip);
        // A neighbourhood at or below -60 dBFS gives no useful level to match, and a silent clip
        // has no finite level to raise, so in both cases the clip keeps its own loudness.
        // Otherwise the gain is the target minus the clip's level: with surroundings at -20 dBFS
        // and a ratio of 0.5 (about -6 dB), a clip at -30 dBFS is raised by about 4 dB.
        if (neighbourhoods[i] > -60.0 && std::isfinite(clip_level)) {
            audio::apply_gain(
                clip, (neighbourhoods[i] + 20.0 * std::log10(config::DESCRIPTION_VOLUME_RATIO)) -
                          clip_level);
        }

        // Ducking comes before the mixing, or the clip would be lowered together with the sound
        // under it. As the track is changed in place, a later clip that overlaps an earlier one
        // ducks that one too, so the order of the placements matters.
        if (placement.description.duck_audio) {
            const std::size_t from =
                mixer::_frame_offset(std::max<std::int64_t>(0, position), track);
            const std::size_t to =
                mixer::_frame_offset(std::min(track_ms, position + clip_ms), track);
            // The two ends are limited to the track, so a clip that lies beyond its end gives an
            // empty or reversed range; without this test the unsigned length would wrap round.
            if (to > from) {
                audio::apply_gain(std::span(track.bytes).subspan(from, to - from),
                                  track.sample_width, -12.0);
            }
        }

        const std::size_t at = mixer::_frame_offset(position, track);
        // A clip that starts at or after the end of the track adds no sound, but its progress line
        // is still reported.
        if (at < track.bytes.size())
            audio::mix_into(std::span(track.bytes).subspan(at), clip.bytes, track.sample_width);
        report(progress,
               fmt::format("  Overlaid description at {}ms ({}ms clip)", position, clip_ms));
    }
}

audio::AudioTrack overlay_clips(const audio::AudioTrack& original,
                                const std::vector<mixer::Placement>& placements,
                                const ProgressCallback& progress) {
    audio::AudioTrack mixed = original;
    overlay_clips_in_place(mixed, placements, progress);
    return mixed;
}

namespace {

using audio::AudioTrack;

// A stretch of bytes of a track held elsewhere (the original, or one of the inserts), so that
// the original is never copied piece by piece before the one join.
struct Piece {
    // Not owned: the track must outlive the piece and stay at the same address. The offsets count
    // bytes, with `to` exclusive, and must fall on frame boundaries.
    const AudioTrack* track;
    std::size_t from;
    std::size_t to;
};

// The frame at a position, never past the last one: slices of the original stop at its end.
std::size_t frame_index(const AudioTrack& track, std::int64_t position_ms) {
    // The result may equal frame_count(), one past the last frame, which makes it usable as an
    // exclusive end.
    const std::int64_t frame = std::max<std::int64_t>(0, audio::frame_at(track, position_ms));
    return static_cast<std::size_t>(std::min(frame, track.frame_count()));
}

bool same_format(const AudioTrack& a, const AudioTrack& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.sample_width == b.sample_width;
}

// Copies the bytes out, for callers that need a track of their own to change or to convert.
AudioTrack piece_track(const Piece& piece) {
    AudioTrack track{
        piece.track->channels, piece.track->sample_rate, piece.track->sample_width, {}};
    track.bytes.assign(piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.from),
                       piece.track->bytes.begin() + static_cast<std::ptrdiff_t>(piece.to));
    return track;
}

// Needs at least one piece, since the first one sets the format that the others are compared with.
AudioTrack concat_pieces(const std::vector<Piece>& pieces) {
    const AudioTrack& first = *pieces.front().track;
    const bool one_format = std::all_of(pieces.begin(), pieces.end(), [&](const Piece& piece) {
        return same_format(*piece.track, first);
    });
    // Raw bytes of different formats cannot be put side by side, so audio::join settles the format
    // pair by pair from the left. This is the slow way, as each step builds a new track.
    if (!one_format) {
        AudioTrack joined = piece_track(pieces.front());
        for (std::size_t i = 1; i < pieces.size(); ++i)
            joined = audio::join(joined, piece_track(pieces[i]));
        return joined;
    }
    AudioTrack joined{first.channels, first.sample_rate, first.sample_width, {}};
    // The sizes are added up first, so that the joined bytes are allocated once.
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

AudioTrack concat(const std::vector<AudioTrack>& tracks) {
    std::vector<Piece> pieces;
    for (const auto& track : tracks)
        pieces.push_back({&track, 0, track.bytes.size()});
    return concat_pieces(pieces);
}

// Lowers the original's stretch and lays the clip over it from its start. The result is as long as
// the longer of the two: a 2000 ms stretch under a 2600 ms clip gains 600 ms of silence, so the
// end of the speech is not cut off.
AudioTrack ducked(AudioTrack stretch, const AudioTrack& clip) {
    audio::apply_gain(stretch, extended::DUCK_GAIN_DB);
    if (stretch.frame_count() < clip.frame_count()) {
        // The clip's frame count is multiplied by the stretch's own frame width, so the padding is
        // right even when the sample widths differ.
        stretch.bytes.resize(static_cast<std::size_t>(clip.frame_count()) * stretch.frame_width(),
                             0);
    }
    // The caller has matched channels and rate but not the sample width, so a clip may still
    // differ here and then takes the general overlay.
    if (same_format(stretch, clip)) {
        audio::mix_into(stretch.bytes, clip.bytes, stretch.sample_width);
        return stretch;
    }
    return audio::overlay(stretch, clip, 0);
}

std::optional<AudioTrack> build_extended_audio(const AudioTrack& original,
                                               const std::vector<mixer::Clip>& clips,
                                               const ProgressCallback& progress) {
    // Pointers are sorted instead of clips, which leaves the caller's list as it was. The stable
    // sort keeps clips with the same gap start in their given order.
    std::vector<const mixer::Clip*> sorted;
    for (const auto& clip : clips)
        sorted.push_back(&clip);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return a->first.gap_start_ms < b->first.gap_start_ms;
    });

    const std::size_t frame_width = original.frame_width();
    std::deque<AudioTrack> inserts;  // a deque: pieces point into it while it grows
    std::vector<Piece> pieces;
    // The cursor into the original, held in milliseconds and in frames; the two must move
    // together. What lies before it has already been put into the pieces.
    std::int64_t current_ms = 0;
    std::size_t current_frame = 0;
    auto add_original_until = [&](std::size_t frame) {
        if (frame > current_frame)
            pieces.push_back({&original, current_frame * frame_width, frame * frame_width});
    };

    for (const mixer::Clip* clip : sorted) {
        const auto& entry = clip->first;
        const std::int64_t length = clip->second.duration_ms;
        // A clip whose place falls before the cursor is moved up to it, so no part of the original
        // is heard twice. After a ducked stretch that ended at 9000 ms, a clip meant for 8000 ms
        // goes in at 9000 ms.
        const std::int64_t point = std::max(mixer::placement_ms(entry, length), current_ms);
        const std::size_t point_frame =
            point == current_ms ? current_frame : frame_index(original, point);
        add_original_until(point_frame);
        AudioTrack spoken =
            audio::in_channels_and_rate_of(audio::read_wav(clip->second.wav_path), original);

        // Without ducking the original stands still while the clip is heard: the cursor stays at
        // the insertion point, the original goes on from that frame, and the result grows by the
        // clip's length.
        if (!entry.duck_audio) {
            inserts.push_back(std::move(spoken));
            pieces.push_back({&inserts.back(), 0, inserts.back().bytes.size()});
            report(progress, fmt::format("  Inserted description at {}ms ({}ms)", point, length));
            current_ms = point;
            current_frame = point_frame;
            continue;
        }
        // The ducked stretch runs to the end of the gap or, when none is given, for the length of
        // the clip: from 3000 ms with a clip of 1800 ms it ends at 4800 ms. The outer max covers a
        // gap that ends before the point.
        const std::int64_t end_ms =
            std::max(point, entry.gap_end_ms.value_or(point + audio::length_ms(spoken)));
        const std::size_t end_frame = frame_index(original, end_ms);
        AudioTrack stretch = piece_track(
            {&original, point_frame * frame_width, std::max(point_frame, end_frame) * frame_width});
        inserts.push_back(ducked(std::move(stretch), spoken));
        pieces.push_back({&inserts.back(), 0, inserts.back().bytes.size()});
        report(progress, fmt::format("  Ducked audio + description at {}ms", point));
        // The ducked copy takes the place of this part of the original, so the cursor jumps over
        // it.
        current_ms = end_ms;
        current_frame = std::max(point_frame, end_frame);
    }
    add_original_until(static_cast<std::size_t>(original.frame_count()));

    // Empty inserts are dropped first, so they neither count as sound nor influence the choice of
    // format; if nothing is left there is no track to return.
    std::erase_if(pieces, [](const Piece& piece) { return piece.to == piece.from; });
    if (pieces.empty())
        return std::nullopt;
    return concat_pieces(pieces);
}

audio::AudioTrack descriptions_only_track(const std::vector<script_export::Heard>& heard,
                                          std::int64_t duration_ms) {
    // Made when the first clip is read, because that clip sets the rate; the later ones are
    // converted to it. Clips that overlap are mixed together. With an empty list the result is
    // plain silence at the configured speech rate.
    std::optional<audio::AudioTrack> track;
    for (const auto& description : heard) {
        audio::AudioTrack sound = audio::read_wav(description.tts.wav_path);
        if (!track)
            track = audio::silence(duration_ms, sound.sample_rate);  // at the clips' rate
        sound = audio::in_channels_and_rate_of(std::move(sound), *track);
        if (sound.sample_width != track->sample_width)
            sound = audio::with_sample_width(sound, track->sample_width);
        const std::size_t at = mixer::_frame_offset(description.start_ms, *track);
        if (at < track->bytes.size())
            audio::mix_into(std::span(track->bytes).subspan(at), sound.bytes, track->sample_width);
    }
    return track ? std::move(*track) : audio::silence(duration_ms, config::TTS_SAMPLE_RATE);
}

AudioTrack decode_soundtrack(const std::string& input_path, std::int64_t duration_ms) {
    // The WAV is read whole into memory before this folder goes out of scope, so the returned
    // track does not depend on the file.
    workspace::ScopedWorkspace folder;
    const auto wav = folder.path() / "original_audio.wav";
    audio::decode_soundtrack_file(input_path, duration_ms, wav);
    return audio::read_wav(wav);
}

}  // namespace elvora::oracle
