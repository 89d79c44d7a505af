// PCM in blocks: where a long track's frames come from (a track in memory or a WAV file on disk)
// and where they go (a track in memory or a WAV file written block by block), so that no step
// of a mix holds a whole soundtrack. WAV files are written as RF64 once they pass 4 GiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "render/audio_track.hpp"

typedef struct sf_private_tag SNDFILE;

namespace elvora::audio {

// Frames handled at a time by the streamed mixes: 1.4 s at 48 kHz.
inline constexpr std::int64_t BLOCK_FRAMES = 65536;

// Frames read by position. The channels, rate and sample width are those of `format()`.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // A track with no frames, carrying the source's channels, rate and sample width.
    virtual const AudioTrack& format() const = 0;
    virtual std::int64_t frame_count() const = 0;
    // The frames from `first` on, `count` of them; frames past the last one read as silence.
    AudioTrack read(std::int64_t first, std::int64_t count);

  protected:
    // Fills `out` with the existing frames from `first` (never past the last one).
    virtual void read_existing(std::int64_t first, std::int64_t count, std::uint8_t* out) = 0;
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Whole frames in the sink's format.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

class TrackSource : public FrameSource {
  public:
    explicit TrackSource(const AudioTrack& track);
    const AudioTrack& format() const override { return format_; }
    std::int64_t frame_count() const override { return track_.frame_count(); }

  private:
    void read_existing(std::int64_t first, std::int64_t count, std::uint8_t* out) override;
    const AudioTrack& track_;
    AudioTrack format_;
};

class TrackSink : public FrameSink {
  public:
    explicit TrackSink(AudioTrack& track) : track_(track) {}
    void write(std::span<const std::uint8_t> bytes) override;

  private:
    AudioTrack& track_;
};

// A PCM WAV or RF64 file of 8 to 32 bits. Throws RuntimeFailure naming the file.
class WavFileSource : public FrameSource {
  public:
    explicit WavFileSource(const std::filesystem::path& path);
    ~WavFileSource() override;
    WavFileSource(const WavFileSource&) = delete;
    WavFileSource& operator=(const WavFileSource&) = delete;
    const AudioTrack& format() const override { return format_; }
    std::int64_t frame_count() const override { return frames_; }

  private:
    void read_existing(std::int64_t first, std::int64_t count, std::uint8_t* out) override;
    std::filesystem::path path_;
    SNDFILE* file_ = nullptr;
    AudioTrack format_;
    std::int64_t frames_ = 0;
    std::int64_t position_ = 0;
};

// A WAV file in the given format, RF64 when it grows past what a plain WAV can describe.
// `finish()` completes it and throws FileSystemError when any write failed.
class WavFileSink : public FrameSink {
  public:
    WavFileSink(const std::filesystem::path& path, const AudioTrack& format);
    ~WavFileSink() override;
    WavFileSink(const WavFileSink&) = delete;
    WavFileSink& operator=(const WavFileSink&) = delete;
    void write(std::span<const std::uint8_t> bytes) override;
    void finish();
    std::int64_t frames_written() const { return frames_; }

  private:
    std::filesystem::path path_;
    SNDFILE* file_ = nullptr;
    AudioTrack format_;
    std::int64_t frames_ = 0;
    bool failed_ = false;
};

// The input's soundtrack decoded by ffmpeg into a WAV file (RF64 past 4 GiB), 16-bit at
// TTS_SAMPLE_RATE in its own channels, with the time-out of an FFmpeg job over that much
// media. Throws ProcessFailure for an input without sound.
void decode_soundtrack_file(const std::string& input_path, std::int64_t duration_ms,
                            const std::filesystem::path& wav_path);

// The WAV file encoded as an MP3 at the bit rate (e.g. "192k") by one tracked ffmpeg run.
void encode_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& path,
                const std::string& bit_rate, double timeout_seconds);

}  // namespace elvora::audio
