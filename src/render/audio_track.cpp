#include "render/audio_track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/errors.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::audio {

namespace fs = std::filesystem;

namespace {

std::int64_t max_sample(int width) {
    return (std::int64_t{1} << (8 * width - 1)) - 1;
}
std::int64_t min_sample(int width) {
    return -(std::int64_t{1} << (8 * width - 1));
}

void check_width(int width) {
    if (width < 1 || width > 4)
        throw RuntimeFailure(fmt::format("Unsupported sample width: {} bytes", width));
}

std::int64_t read_sample(const std::uint8_t* at, int width) {
    std::uint32_t value = 0;
    for (int b = 0; b < width; ++b)
        value |= static_cast<std::uint32_t>(at[b]) << (8 * b);
    // Sign-extend from the top bit of the sample.
    const int shift = 32 - 8 * width;
    return static_cast<std::int64_t>(static_cast<std::int32_t>(value << shift) >> shift);
}

void write_sample(std::uint8_t* at, int width, std::int64_t value) {
    value = std::clamp(value, min_sample(width), max_sample(width));
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (int b = 0; b < width; ++b)
        at[b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

AudioTrack empty_like(const AudioTrack& track) {
    return AudioTrack{track.channels, track.sample_rate, track.sample_width, {}};
}

}  // namespace

std::int64_t length_ms(const AudioTrack& track) {
    if (track.sample_rate <= 0)
        return 0;
    const double ms = static_cast<double>(track.frame_count()) * 1000.0 / track.sample_rate;
    return static_cast<std::int64_t>(std::nearbyint(ms));  // the default mode: halves to even
}

std::int64_t frame_at(const AudioTrack& track, std::int64_t position_ms) {
    const std::int64_t clamped = std::min(position_ms, length_ms(track));
    return clamped * track.sample_rate / 1000;
}

AudioTrack slice(const AudioTrack& track, std::int64_t start_ms, std::int64_t end_ms) {
    AudioTrack out = empty_like(track);
    const std::int64_t first = std::max<std::int64_t>(0, frame_at(track, start_ms));
    const std::int64_t last = std::max(first, frame_at(track, end_ms));
    const std::size_t width = track.frame_width();
    out.bytes.assign(static_cast<std::size_t>(last - first) * width, 0);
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
    const double rms = std::trunc(std::sqrt(sum / static_cast<double>(count)));
    if (rms == 0)
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(rms / static_cast<double>(max_sample(track.sample_width) + 1));
}

void apply_gain(std::span<std::uint8_t> samples, int sample_width, double gain_db) {
    check_width(sample_width);
    const double factor = std::pow(10.0, gain_db / 20.0);
    for (std::size_t i = 0; i + sample_width <= samples.size(); i += sample_width) {
        const double scaled =
            std::floor(static_cast<double>(read_sample(&samples[i], sample_width)) * factor);
        write_sample(&samples[i], sample_width, static_cast<std::int64_t>(scaled));
    }
}

void apply_gain(AudioTrack& track, double gain_db) {
    apply_gain(track.bytes, track.sample_width, gain_db);
}

void mix_into(std::span<std::uint8_t> target, std::span<const std::uint8_t> source,
              int sample_width) {
    check_width(sample_width);
    const std::size_t bytes = std::min(target.size(), source.size());
    for (std::size_t i = 0; i + sample_width <= bytes; i += sample_width) {
        write_sample(&target[i], sample_width,
                     read_sample(&target[i], sample_width) + read_sample(&source[i], sample_width));
    }
}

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
    const std::int64_t out_frames = in_frames * sample_rate / track.sample_rate;
    const int width = track.sample_width;
    const std::size_t frame = track.frame_width();
    out.bytes.resize(static_cast<std::size_t>(out_frames) * frame);
    for (std::int64_t j = 0; j < out_frames; ++j) {
        // Where output frame j falls on the input's time line, between two input frames.
        const double x = static_cast<double>(j) * track.sample_rate / sample_rate;
        const auto i = static_cast<std::int64_t>(x);
        const double t = x - static_cast<double>(i);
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

AudioTrack in_channels_and_rate_of(AudioTrack clip, const AudioTrack& track) {
    if (clip.channels < track.channels)
        clip = with_channels(clip, track.channels);
    else if (clip.channels > track.channels && track.channels == 1)
        clip = with_channels(clip, 1);
    if (clip.sample_rate != track.sample_rate)
        clip = with_sample_rate(clip, track.sample_rate);
    return clip;
}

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
    const std::size_t from =
        static_cast<std::size_t>(std::max<std::int64_t>(0, frame_at(out, position_ms))) *
        out.frame_width();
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

AudioTrack silence(std::int64_t duration_ms, int sample_rate) {
    AudioTrack out{1, sample_rate, 2, {}};
    const auto frames = static_cast<std::int64_t>(static_cast<double>(sample_rate) *
                                                  static_cast<double>(duration_ms) / 1000.0);
    out.bytes.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, frames)) * 2, 0);
    return out;
}

// ---- Files -------------------------------------------------------------------------------

namespace {

// Frames converted at a time between libsndfile's 32-bit samples and the track's bytes.
constexpr sf_count_t WAV_BLOCK_FRAMES = 65536;

int width_of_format(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
            return 4;
        default:
            return 0;
    }
}

int format_of_width(int width) {
    switch (width) {
        case 1:
            return SF_FORMAT_PCM_U8;  // WAV keeps 8-bit samples unsigned
        case 2:
            return SF_FORMAT_PCM_16;
        case 3:
            return SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_PCM_32;
    }
}

}  // namespace

AudioTrack read_wav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw RuntimeFailure(
            fmt::format("Cannot read the audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    const int width = width_of_format(info.format);
    if (width == 0 || info.channels <= 0) {
        sf_close(file);
        throw RuntimeFailure(
            fmt::format("The audio file {} is not PCM audio of 8 to 32 bits", path.string()));
    }
    AudioTrack track{info.channels, info.samplerate, width, {}};
    track.bytes.reserve(static_cast<std::size_t>(info.frames) *
                        static_cast<std::size_t>(info.channels) * static_cast<std::size_t>(width));
    // In blocks, so that a long track never sits in memory twice. libsndfile gives every
    // sample at full 32-bit scale; the top bytes are the sample.
    const int shift = 32 - 8 * width;
    std::vector<int> block(static_cast<std::size_t>(WAV_BLOCK_FRAMES) *
                           static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t read = sf_readf_int(file, block.data(), WAV_BLOCK_FRAMES);
        if (read <= 0)
            break;
        const std::size_t count =
            static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels);
        const std::size_t at = track.bytes.size();
        track.bytes.resize(at + count * static_cast<std::size_t>(width));
        for (std::size_t i = 0; i < count; ++i)
            write_sample(track.bytes.data() + at + i * width, width, block[i] >> shift);
    }
    sf_close(file);
    return track;
}

void write_wav(const AudioTrack& track, const fs::path& path) {
    check_width(track.sample_width);
    SF_INFO info{};
    info.samplerate = track.sample_rate;
    info.channels = track.channels;
    info.format = SF_FORMAT_WAV | format_of_width(track.sample_width);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw FileSystemError(
            fmt::format("Cannot write the audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    const std::size_t width = static_cast<std::size_t>(track.sample_width);
    const std::size_t channels = static_cast<std::size_t>(track.channels);
    const int shift = 32 - 8 * track.sample_width;
    std::vector<int> block(static_cast<std::size_t>(WAV_BLOCK_FRAMES) * channels);
    bool complete = true;
    for (sf_count_t done = 0; done < track.frame_count() && complete;) {
        const sf_count_t frames = std::min<sf_count_t>(WAV_BLOCK_FRAMES, track.frame_count() - done);
        const std::uint8_t* source =
            track.bytes.data() + static_cast<std::size_t>(done) * channels * width;
        const std::size_t count = static_cast<std::size_t>(frames) * channels;
        for (std::size_t i = 0; i < count; ++i) {
            block[i] = static_cast<int>(
                static_cast<std::uint32_t>(read_sample(source + i * width, track.sample_width))
                << shift);
        }
        complete = sf_writef_int(file, block.data(), frames) == frames;
        done += frames;
    }
    const int close_error = sf_close(file);
    if (!complete || close_error != 0)
        throw FileSystemError(fmt::format("Cannot write the audio file {}", path.string()));
}

void write_mp3(const AudioTrack& track, const fs::path& path, const std::string& bit_rate,
               double timeout_seconds) {
    workspace::ScopedWorkspace folder;
    const fs::path wav = folder.path() / "track.wav";
    write_wav(track, wav);
    subprocess_tracker::run_tracked(
        {media_tools::get_ffmpeg().string(), "-nostdin", "-v", "error", "-i", wav.string(),
         "-codec:a", "libmp3lame", "-b:a", bit_rate, "-f", "mp3", "-y", path.string()},
        subprocess_tracker::checked_capture(timeout_seconds));
}

}  // namespace elvora::audio
