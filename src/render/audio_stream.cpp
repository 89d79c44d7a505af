/*
 * Moves PCM audio in blocks between memory, WAV files and ffmpeg. A source answers a range of
 * frames through FrameSource::read, which fits the range to what exists and leaves the fetching to
 * read_existing, from a track or a WAV file. The WAV classes convert between packed samples of 1
 * to 4 bytes and the full-scale 32-bit integers of libsndfile. A WAV sink remembers a failed write
 * and reports it only from finish(), so a writer must end with that call. MP3 output goes through
 * a temporary WAV file that ffmpeg then encodes.
 */
#include "render/audio_stream.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::audio {

namespace fs = std::filesystem;

namespace {

// Bytes per sample of a libsndfile format; the mask drops the container bits. Zero stands for
// encodings such as float, which WavFileSource refuses.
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

// The default serves width 4 alone, as WavFileSink rejects widths outside 1 to 4 before it asks.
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

// Copies the layout without the samples, so that keeping a format does not keep a second copy of
// the audio.
AudioTrack format_of(const AudioTrack& track) {
    return AudioTrack{track.channels, track.sample_rate, track.sample_width, {}};
}

}  // namespace

// ---- Sources and sinks ---------------------------------------------------------------------

AudioTrack FrameSource::read(std::int64_t first, std::int64_t count) {
    AudioTrack block = format_of(format());
    count = std::max<std::int64_t>(0, count);
    const std::size_t width = block.frame_width();
    // The block has the full requested length from the start; frames the source lacks stay zero
    // bytes.
    block.bytes.assign(static_cast<std::size_t>(count) * width, 0);
    // With 100 frames, first -10 and count 30 give from 0 and existing 20, placed 10 frames into
    // the block. First 90 and count 30 give existing 10, and the last 20 frames stay zero.
    const std::int64_t from = std::max<std::int64_t>(0, first);
    const std::int64_t existing = std::clamp<std::int64_t>(frame_count() - from, 0, first + count - from);
    // read_existing is called only for a positive count that lies inside the source, so its
    // implementations need no range checks of their own.
    if (existing > 0)
        read_existing(from, existing, block.bytes.data() + static_cast<std::size_t>(from - first) * width);
    return block;
}

TrackSource::TrackSource(const AudioTrack& track) : track_(track), format_(format_of(track)) {}

void TrackSource::read_existing(std::int64_t first, std::int64_t count, std::uint8_t* out) {
    // Positions are in frames, the vector is in bytes: at 4 bytes a frame, frame 10 starts at byte
    // 40.
    const std::size_t width = track_.frame_width();
    std::copy_n(track_.bytes.begin() + static_cast<std::ptrdiff_t>(first * width),
                static_cast<std::ptrdiff_t>(count * width), out);
}

void TrackSink::write(std::span<const std::uint8_t> bytes) {
    track_.bytes.insert(track_.bytes.end(), bytes.begin(), bytes.end());
}

WavFileSource::WavFileSource(const fs::path& path) : path_(path) {
    // libsndfile expects a zeroed format when it opens a file for reading, and fills the structure
    // in itself.
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        throw RuntimeFailure(
            fmt::format("Cannot read the audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    const int width = width_of_format(info.format);
    if (width == 0 || info.channels <= 0) {
        // The destructor does not run when a constructor throws, so the file is closed here by
        // hand.
        sf_close(file_);
        throw RuntimeFailure(
            fmt::format("The audio file {} is not PCM audio of 8 to 32 bits", path.string()));
    }
    format_ = AudioTrack{info.channels, info.samplerate, width, {}};
    frames_ = info.frames;
}

WavFileSource::~WavFileSource() {
    sf_close(file_);
}

void WavFileSource::read_existing(std::int64_t first, std::int64_t count, std::uint8_t* out) {
    // Reads that follow one another go on without a seek; position_ is the frame where the file
    // stands.
    if (first != position_ && sf_seek(file_, first, SEEK_SET) < 0)
        throw RuntimeFailure(fmt::format("Cannot read the audio file {}", path_.string()));
    const int width = format_.sample_width;
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    // libsndfile gives every sample at full 32-bit scale; the top bytes are the sample.
    const int shift = 32 - 8 * width;
    // One block is reused for the whole range, so the extra memory stays within BLOCK_FRAMES
    // frames however long the read is.
    std::vector<int> block(static_cast<std::size_t>(std::min(count, BLOCK_FRAMES)) * channels);
    for (std::int64_t done = 0; done < count;) {
        const sf_count_t wanted = std::min<sf_count_t>(BLOCK_FRAMES, count - done);
        const sf_count_t got = sf_readf_int(file_, block.data(), wanted);
        // A short read is an error and is not padded, because the range was already limited to the
        // frame count from the header.
        if (got != wanted) {
            position_ = -1;  // unknown: the next read seeks
            throw RuntimeFailure(fmt::format("The audio file {} ends early", path_.string()));
        }
        const std::size_t samples = static_cast<std::size_t>(got) * channels;
        // At width 2 the shift is 16: 0x12340000 becomes 0x1234, and the right shift keeps the
        // sign of negative samples.
        for (std::size_t i = 0; i < samples; ++i)
            write_sample(out + i * width, width, block[i] >> shift);
        out += samples * static_cast<std::size_t>(width);
        done += got;
    }
    position_ = first + count;
}

WavFileSink::WavFileSink(const fs::path& path, const AudioTrack& format)
    : path_(path), format_(format_of(format)) {
    if (format.sample_width < 1 || format.sample_width > 4)
        throw RuntimeFailure(fmt::format("Unsupported sample width: {} bytes", format.sample_width));
    SF_INFO info{};
    info.samplerate = format.sample_rate;
    info.channels = format.channels;
    // RF64 has 64-bit sizes, so a recording beyond the 4 GB limit of plain WAV can still be
    // written.
    info.format = SF_FORMAT_RF64 | format_of_width(format.sample_width);
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        throw FileSystemError(
            fmt::format("Cannot write the audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    // A plain WAV whenever it fits, which every player reads.
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

// Closes a sink that was dropped before finish(), for instance by an exception, and reports no
// error. After finish() the pointer is null and nothing is closed twice.
WavFileSink::~WavFileSink() {
    if (file_ != nullptr)
        sf_close(file_);
}

void WavFileSink::write(std::span<const std::uint8_t> bytes) {
    // After a failure or after finish() further writes do nothing; the caller learns of a failure
    // from finish().
    if (file_ == nullptr || failed_)
        return;
    const int width = format_.sample_width;
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    const int shift = 32 - 8 * width;
    const std::size_t frame = format_.frame_width();
    std::vector<int> block;
    // Only whole frames are written. At 4 bytes a frame, 10 bytes give 2 frames, and the last 2
    // bytes are not carried over to the next call.
    for (std::size_t at = 0; at + frame <= bytes.size() && !failed_;) {
        const std::size_t frames =
            std::min<std::size_t>(static_cast<std::size_t>(BLOCK_FRAMES), (bytes.size() - at) / frame);
        const std::size_t samples = frames * channels;
        block.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            // Moves the sample to the top of the 32 bits, the reverse of the shift in
            // read_existing: a 16-bit -1 becomes 0xFFFF0000. The shift is done unsigned so that it
            // acts on the bit pattern.
            block[i] = static_cast<int>(
                static_cast<std::uint32_t>(read_sample(bytes.data() + at + i * width, width))
                << shift);
        }
        const auto count = static_cast<sf_count_t>(frames);
        failed_ = sf_writef_int(file_, block.data(), count) != count;
        frames_ += count;
        at += frames * frame;
    }
}

void WavFileSink::finish() {
    if (file_ == nullptr)
        return;
    // Closing can fail too, as the last data and the header sizes are written then. The pointer is
    // cleared before the throw, so the destructor does not close again.
    const int close_error = sf_close(file_);
    file_ = nullptr;
    if (failed_ || close_error != 0)
        throw FileSystemError(fmt::format("Cannot write the audio file {}", path_.string()));
}

// ---- Whole files -----------------------------------------------------------------------------

AudioTrack read_wav(const fs::path& path) {
    WavFileSource source(path);
    return source.read(0, source.frame_count());
}

void write_wav(const AudioTrack& track, const fs::path& path) {
    WavFileSink sink(path, track);
    sink.write(track.bytes);
    // Without this call a failed write would go unnoticed.
    sink.finish();
}

void decode_soundtrack_file(const std::string& input_path, std::int64_t duration_ms,
                            const fs::path& wav_path) {
    // ffmpeg applies options to the file named after them, so the guard options must come before
    // "-i". No channel count is given, so the input's channels are kept, and "-rf64 auto" changes
    // the header only when plain WAV is too small.
    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(),
                   {"-i", media_tools::media_url(input_path), "-vn", "-acodec", "pcm_s16le", "-ar",
                    std::to_string(config::TTS_SAMPLE_RATE), "-f", "wav", "-rf64", "auto", "-y",
                    wav_path.string()});
    subprocess_tracker::run_tracked(
        command, subprocess_tracker::checked_capture(
                     media_tools::media_timeout(static_cast<double>(duration_ms))));
}

void encode_mp3(const fs::path& wav_path, const fs::path& path, const std::string& bit_rate,
                double timeout_seconds) {
    // "-nostdin" keeps ffmpeg from reading the terminal, and "-f mp3" sets the format whatever the
    // extension of path is.
    subprocess_tracker::run_tracked(
        {media_tools::get_ffmpeg().string(), "-nostdin", "-v", "error", "-i", media_tools::media_url(wav_path),
         "-codec:a", "libmp3lame", "-b:a", bit_rate, "-f", "mp3", "-y", path.string()},
        subprocess_tracker::checked_capture(timeout_seconds));
}

void write_mp3(const AudioTrack& track, const fs::path& path, const std::string& bit_rate,
               double timeout_seconds) {
    // Declared first so that the folder outlives both steps; write_wav has closed the file, with
    // its header complete, before ffmpeg opens it.
    workspace::ScopedWorkspace folder;
    const fs::path wav = folder.path() / "track.wav";
    write_wav(track, wav);
    encode_mp3(wav, path, bit_rate, timeout_seconds);
}

}  // namespace elvora::audio
