// The audio track model of the rendering subsystem: PCM audio held in memory as one buffer of
// interleaved frames, and the operations the mixes are made of (length and positions in
// milliseconds, slices, level, gain, clamped mixing, overlay, joining, silence, format
// changes, WAV files and MP3 encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace elvora::audio {

// Signed little-endian PCM, `sample_width` bytes a sample (1 to 4), frames interleaved.
struct AudioTrack {
    int channels = 1;
    int sample_rate = 48000;
    int sample_width = 2;
    std::vector<std::uint8_t> bytes;

    std::size_t frame_width() const {
        return static_cast<std::size_t>(channels) * static_cast<std::size_t>(sample_width);
    }
    std::int64_t frame_count() const {
        return static_cast<std::int64_t>(bytes.size() / frame_width());
    }
};

// One sample at `at`, `width` bytes, little-endian and signed.
std::int64_t read_sample(const std::uint8_t* at, int width);
// Writes the value clamped to the sample's range.
void write_sample(std::uint8_t* at, int width, std::int64_t value);

// frames ÷ rate × 1000, to the nearest whole number (halves to the even neighbour).
std::int64_t length_ms(const AudioTrack& track);
std::int64_t length_ms(std::int64_t frames, int sample_rate);

// The frame at a position: the position clamped to at most the track's length in ms, times
// rate ÷ 1000, truncated.
std::int64_t frame_at(const AudioTrack& track, std::int64_t position_ms);
// The same in a track of `frames` frames at the rate.
std::int64_t frame_at(std::int64_t frames, int sample_rate, std::int64_t position_ms);

// The frames from frame_at(start) up to, not including, frame_at(end); frames past the last
// one (the length was rounded up) are silence, so the slice has its full length.
AudioTrack slice(const AudioTrack& track, std::int64_t start_ms, std::int64_t end_ms);

// 20 × log10(rms ÷ full scale), rms over all samples truncated to an integer; minus infinity
// for silence or nothing.
double dbfs(const AudioTrack& track);

// Every sample times 10^(gain/20), rounded toward minus infinity and clamped to the range.
void apply_gain(std::span<std::uint8_t> samples, int sample_width, double gain_db);
void apply_gain(AudioTrack& track, double gain_db);

// Adds source onto target sample by sample (as many samples as both hold), clamping each sum.
void mix_into(std::span<std::uint8_t> target, std::span<const std::uint8_t> source,
              int sample_width);

// Format changes: a mono track widened by copying its channel; several channels narrowed to
// mono by their mean (rounded down); the rate changed by linear interpolation; the sample width
// changed by rescaling (shifting).
AudioTrack with_channels(const AudioTrack& track, int channels);
AudioTrack with_sample_rate(const AudioTrack& track, int sample_rate);
AudioTrack with_sample_width(const AudioTrack& track, int sample_width);

// A clip made to sound in a track: widened to the track's channels (or narrowed to mono for a
// mono track) and brought to its sample rate. The sample width is left alone.
AudioTrack in_channels_and_rate_of(AudioTrack clip, const AudioTrack& track);

// Both tracks in the larger channel count, sample rate and sample width of the two.
void to_common_format(AudioTrack& a, AudioTrack& b);

// The clip mixed onto the track from the position on, in the common format; the result keeps
// the track's length (what runs past its end is dropped).
AudioTrack overlay(const AudioTrack& track, const AudioTrack& clip, std::int64_t position_ms);

// The tracks end to end, in their common format.
AudioTrack join(const AudioTrack& first, const AudioTrack& second);

// int(rate × duration ÷ 1000) frames of zero, mono, 16-bit.
AudioTrack silence(std::int64_t duration_ms, int sample_rate);
// How many frames that is.
std::int64_t silence_frames(std::int64_t duration_ms, int sample_rate);

// ---- Files (with the streamed files in audio_stream.cpp) ----------------------------------

// Reads a PCM WAV file (8 to 32 bits). Throws RuntimeFailure naming the file.
AudioTrack read_wav(const std::filesystem::path& path);

// Writes the track as a PCM WAV file in its own format. Throws FileSystemError.
void write_wav(const AudioTrack& track, const std::filesystem::path& path);

// Encodes the track as an MP3 file at the bit rate (e.g. "192k") with ffmpeg, one tracked
// process with the given time-out; the WAV it reads lives in a private workspace that is
// removed however the call ends.
void write_mp3(const AudioTrack& track, const std::filesystem::path& path,
               const std::string& bit_rate, double timeout_seconds);

}  // namespace elvora::audio
