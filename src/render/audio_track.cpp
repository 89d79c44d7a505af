/*
 * Changes, measures and combines PCM sample by sample. Gain, mixing and the rate and width changes
 * read samples as signed 64-bit numbers, compute on them and store them through one clamping
 * writer, so an overshoot stops at the end of the range instead of wrapping. Overlaying and
 * joining work on copies brought to one format first, because the size and index of a frame depend
 * on it. Millisecond positions pass through a rounded length, so a computed frame can lie just
 * past the stored data.
 */
#include "render/audio_track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace elvora::audio {

namespace {

// Shifting in 64 bits lets width 4 work too, giving 2147483647; width 2 gives 32767.
std::int64_t max_sample(int width) {
    return (std::int64_t{1} << (8 * width - 1)) - 1;
}
std::int64_t min_sample(int width) {
    return -(std::int64_t{1} << (8 * width - 1));
}

// Outside 1 to 4 the shifts used on samples leave the 32-bit range (width 0 would shift by 32,
// width 5 by -8), so gain, mixing and the width change check before touching a byte.
void check_width(int width) {
    if (width < 1 || width > 4)
        throw RuntimeFailure(fmt::format("Unsupported sample width: {} bytes", width));
}

AudioTrack empty_like(const AudioTrack& track) {
    return AudioTrack{track.channels, track.sample_rate, track.sample_width, {}};
}

}  // namespace

std::int64_t read_sample(const std::uint8_t* at, int width) {
    std::uint32_t value = 0;
    for (int b = 0; b < width; ++b)
        value |= static_cast<std::uint32_t>(at[b]) << (8 * b);
    // Sign-extend from the top bit of the sample.
    const int shift = 32 - 8 * width;
    // At width 2 the bytes FE FF assemble to 0xFFFE. Shifting left by 16 brings the sign to bit 31
    // and the arithmetic shift back gives -2; without this the sample would read as 65534.
    return static_cast<std::int64_t>(static_cast<std::int32_t>(value << shift) >> shift);
}

void write_sample(std::uint8_t* at, int width, std::int64_t value) {
    // Clamping comes first so that the 32-bit cast loses nothing: 40000 at width 2 is stored as
    // 32767 rather than wrapping to -25536.
    value = std::clamp(value, min_sample(width), max_sample(width));
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (int b = 0; b < width; ++b)
        at[b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

std::int64_t length_ms(std::int64_t frames, int sample_rate) {
    if (sample_rate <= 0)
        return 0;
    const double ms = static_cast<double>(frames) * 1000.0 / sample_rate;
    // 24 frames at 48 kHz are 0.5 ms and give 0; 72 frames are 1.5 ms and give 2.
    return static_cast<std::int64_t>(std::nearbyint(ms));  // the default mode: halves to even
}

std::int64_t length_ms(const AudioTrack& track) {
    return length_ms(track.frame_count(), track.sample_rate);
}

// Only the upper end is clamped, so a negative position can give a negative frame, which slice and
// overlay raise to 0. Rounding can overshoot: 47 frames at 48 kHz count as 1 ms, and position 1 is
// then frame 48.
std::int64_t frame_at(std::int64_t frames, int sample_rate, std::int64_t position_ms) {
    const std::int64_t clamped = std::min(position_ms, length_ms(frames, sample_rate));
    return clamped * sample_rate / 1000;
}

std::int64_t frame_at(const AudioTrack& track, std::int64_t position_ms) {
    return frame_at(track.frame_count(), track.sample_rate, position_ms);
}

AudioTrack slice(const AudioTrack& track, std::int64_t start_ms, std::int64_t end_ms) {
    AudioTrack out = empty_like(track);
    const std::int64_t first = std::max<std::int64_t>(0, frame_at(track, start_ms));
    // An end before the start gives an empty slice instead of a negative length.
    const std::int64_t last = std::max(first, frame_at(track, end_ms));
    const std::size_t width = track.frame_width();
    out.bytes.assign(static_cast<std::size_t>(last - first) * width, 0);
    // The buffer is already zeroed at full length, so only stored frames are copied. Slicing 0 to
    // 1 ms out of 47 frames at 48 kHz copies 47 and leaves the 48th silent.
    const std::int64_t available =
        std::clamp<std::int64_t>(track.frame_count() - first, 0, last - first);
    std::copy_n(track.bytes.begin() + static_cast<std::ptrdiff_t>(first * width),
                static_cast<std::ptrdiff_t>(available * width), out.bytes.begin());
    return out;
}

double dbfs(const AudioTrack& track) {
    const std::size_t count = track.bytes.size() / static_cast<std::size_t>(track.sample_width);
    if (count == 0)
        return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto s = static_cast<double>(
            read_sample(track.bytes.data() + i * track.sample_width, track.sample_width));
        sum += s * s;
    }
    // An rms below 1 truncates to 0 and is reported as silence before the logarithm is taken.
    const double rms = std::trunc(std::sqrt(sum / static_cast<double>(count)));
    if (rms == 0)
        return -std::numeric_limits<double>::infinity();
    // Full scale is the maximum plus one, 32768 at width 2, so an rms of 16384 gives about -6.02
    // dB.
    return 20.0 * std::log10(rms / static_cast<double>(max_sample(track.sample_width) + 1));
}

void apply_gain(std::span<std::uint8_t> samples, int sample_width, double gain_db) {
    check_width(sample_width);
    const double factor = std::pow(10.0, gain_db / 20.0);
    for (std::size_t i = 0; i + sample_width <= samples.size(); i += sample_width) {
        // A plain cast would round negative samples toward zero; floor takes -3 × 0.5 = -1.5 to
        // -2. At +20 dB a 16-bit 5000 scales to 50000, which write_sample holds at 32767.
        const double scaled =
            std::floor(static_cast<double>(read_sample(&samples[i], sample_width)) * factor);
        write_sample(&samples[i], sample_width, static_cast<std::int64_t>(scaled));
    }
}

void apply_gain(AudioTrack& track, double gain_db) {
    apply_gain(track.bytes, track.sample_width, gain_db);
}

// Samples are paired by byte offset alone, so both spans must already share width, channel count
// and rate, and start on a frame boundary.
void mix_into(std::span<std::uint8_t> target, std::span<const std::uint8_t> source,
              int sample_width) {
    check_width(sample_width);
    const std::size_t bytes = std::min(target.size(), source.size());
    for (std::size_t i = 0; i + sample_width <= bytes; i += sample_width) {
        // The 64-bit sum keeps two full-scale 32-bit samples from overflowing before the clamp. At
        // width 2, 30000 + 10000 is stored as 32767, so once a sum clips, the order in which
        // sources are mixed can change the result.
        write_sample(&target[i], sample_width,
                     read_sample(&target[i], sample_width) + read_sample(&source[i], sample_width));
    }
}

// Handles mono to several channels and several to mono. Other changes are refused inside the frame
// loop, so a track without frames simply takes the new channel count.
AudioTrack with_channels(const AudioTrack& track, int channels) {
    if (channels == track.channels)
        return track;
    const int width = track.sample_width;
    AudioTrack out = empty_like(track);
    out.channels = channels;
    const std::int64_t frames = track.frame_count();
    out.bytes.resize(static_cast<std::size_t>(frames) * out.frame_width());
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::uint8_t* in = track.bytes.data() + f * track.frame_width();
        std::uint8_t* to = out.bytes.data() + f * out.frame_width();
        if (track.channels == 1) {
            for (int c = 0; c < channels; ++c)
                std::copy_n(in, width, to + c * width);
        } else if (channels == 1) {
            std::int64_t sum = 0;
            for (int c = 0; c < track.channels; ++c)
                sum += read_sample(in + c * width, width);
            // The mean, rounded down as an integer division toward minus infinity.
            std::int64_t mean = sum / track.channels;
            // Integer division truncates toward zero: samples -1 and -2 sum to -3, which divides
            // to -1, and this step makes it -2.
            if (sum % track.channels != 0 && sum < 0)
                --mean;
            write_sample(to, width, mean);
        } else {
            throw RuntimeFailure(
                fmt::format("Cannot change {} channels into {}", track.channels, channels));
        }
    }
    return out;
}

AudioTrack with_sample_rate(const AudioTrack& track, int sample_rate) {
    if (sample_rate == track.sample_rate)
        return track;
    AudioTrack out = empty_like(track);
    out.sample_rate = sample_rate;
    const std::int64_t in_frames = track.frame_count();
    // Truncating keeps every output frame's place inside the input: 3 frames taken from 24 to 48
    // kHz become 6, and the last, j = 5, falls at 2.5.
    const std::int64_t out_frames = in_frames * sample_rate / track.sample_rate;
    const int width = track.sample_width;
    const std::size_t frame = track.frame_width();
    out.bytes.resize(static_cast<std::size_t>(out_frames) * frame);
    for (std::int64_t j = 0; j < out_frames; ++j) {
        // Where output frame j falls on the input's time line, between two input frames.
        const double x = static_cast<double>(j) * track.sample_rate / sample_rate;
        const auto i = static_cast<std::int64_t>(x);
        const double t = x - static_cast<double>(i);
        // The last input frame has no successor and serves as its own, so output past it holds its
        // value.
        const std::int64_t next = std::min(i + 1, in_frames - 1);
        for (int c = 0; c < track.channels; ++c) {
            const double a =
                static_cast<double>(read_sample(track.bytes.data() + i * frame + c * width, width));
            const double b = static_cast<double>(
                read_sample(track.bytes.data() + next * frame + c * width, width));
            write_sample(out.bytes.data() + j * frame + c * width, width,
                         static_cast<std::int64_t>(std::lround(a + (b - a) * t)));
        }
    }
    return out;
}

AudioTrack with_sample_width(const AudioTrack& track, int sample_width) {
    check_width(sample_width);
    if (sample_width == track.sample_width)
        return track;
    AudioTrack out = empty_like(track);
    out.sample_width = sample_width;
    const std::size_t count = track.bytes.size() / static_cast<std::size_t>(track.sample_width);
    out.bytes.resize(count * static_cast<std::size_t>(sample_width));
    // In bits: 2 to 3 bytes gives 8, so a sample of 1 becomes 256; 3 to 2 bytes gives -8, so 300
    // becomes 1 and -1 stays -1.
    const int shift = 8 * (sample_width - track.sample_width);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t s =
            read_sample(track.bytes.data() + i * track.sample_width, track.sample_width);
        // Widening moves the sample to the top bits; narrowing drops the low bits (rounding
        // down, as an arithmetic shift does).
        const std::int64_t scaled = shift >= 0 ? s * (std::int64_t{1} << shift) : s >> (-shift);
        write_sample(out.bytes.data() + i * sample_width, sample_width, scaled);
    }
    return out;
}

// A clip with more channels than a multi-channel track keeps them all. One with fewer must be
// mono, or with_channels refuses it as soon as it holds a frame.
AudioTrack in_channels_and_rate_of(AudioTrack clip, const AudioTrack& track) {
    if (clip.channels < track.channels)
        clip = with_channels(clip, track.channels);
    else if (clip.channels > track.channels && track.channels == 1)
        clip = with_channels(clip, 1);
    if (clip.sample_rate != track.sample_rate)
        clip = with_sample_rate(clip, track.sample_rate);
    return clip;
}

// Each maximum is taken separately, so both tracks may change: mono 44.1 kHz 16-bit and stereo 24
// kHz 24-bit meet at stereo 44.1 kHz 24-bit.
void to_common_format(AudioTrack& a, AudioTrack& b) {
    const int channels = std::max(a.channels, b.channels);
    const int rate = std::max(a.sample_rate, b.sample_rate);
    const int width = std::max(a.sample_width, b.sample_width);
    for (AudioTrack* track : {&a, &b}) {
        if (track->channels != channels)
            *track = with_channels(*track, channels);
        if (track->sample_rate != rate)
            *track = with_sample_rate(*track, rate);
        if (track->sample_width != width)
            *track = with_sample_width(*track, width);
    }
}

AudioTrack overlay(const AudioTrack& track, const AudioTrack& clip, std::int64_t position_ms) {
    AudioTrack out = track;
    AudioTrack placed = clip;
    to_common_format(out, placed);
    // The offset is worked out after the conversion, in the final rate and frame width. A negative
    // position starts the clip at frame 0 with nothing cut from its head.
    const std::size_t from =
        static_cast<std::size_t>(std::max<std::int64_t>(0, frame_at(out, position_ms))) *
        out.frame_width();
    // subspan requires an offset within the buffer, and the rounded length can put it beyond.
    if (from < out.bytes.size()) {
        mix_into(std::span(out.bytes).subspan(from), placed.bytes, out.sample_width);
    }
    return out;
}

AudioTrack join(const AudioTrack& first, const AudioTrack& second) {
    AudioTrack out = first;
    AudioTrack tail = second;
    to_common_format(out, tail);
    out.bytes.insert(out.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    return out;
}

// Truncated, so 1 ms at 44.1 kHz gives 44 frames; a negative duration gives none.
std::int64_t silence_frames(std::int64_t duration_ms, int sample_rate) {
    const auto frames = static_cast<std::int64_t>(static_cast<double>(sample_rate) *
                                                  static_cast<double>(duration_ms) / 1000.0);
    return std::max<std::int64_t>(0, frames);
}

AudioTrack silence(std::int64_t duration_ms, int sample_rate) {
    AudioTrack out{1, sample_rate, 2, {}};
    out.bytes.assign(static_cast<std::size_t>(silence_frames(duration_ms, sample_rate)) * 2, 0);
    return out;
}

}  // namespace elvora::audio
