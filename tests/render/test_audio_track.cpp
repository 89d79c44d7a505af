// The audio track model: hand-computed tables for positions, levels, gains, mixing and format
// changes, and real WAV and MP3 files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "render/audio_track.hpp"
#include "support/test_support.hpp"

namespace elvora::audio {
namespace {

namespace fs = std::filesystem;

// A track from sample values (interleaved), written in the given width.
AudioTrack track_of(const std::vector<std::int64_t>& samples, int channels = 1, int rate = 48000,
                    int width = 2) {
    // Starts with no bytes; the loop appends each sample with its lowest byte first.
    AudioTrack track{channels, rate, width, {}};
    for (std::int64_t s : samples) {
        // Going through 32 bits keeps the two's complement pattern of negative values, and the
        // loop then takes the low bytes. In two bytes, -2 is FFFFFFFE and is stored as FE FF.
        const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
        for (int b = 0; b < width; ++b)
            track.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return track;
}

// The inverse of track_of, for any width from one to four bytes, so expected values can be written
// as plain numbers.
std::vector<std::int64_t> samples_of(const AudioTrack& track) {
    std::vector<std::int64_t> out;
    const int w = track.sample_width;
    // Bytes at the end that do not fill a whole sample are left out.
    for (std::size_t i = 0; i + w <= track.bytes.size(); i += w) {
        std::uint32_t v = 0;
        for (int b = 0; b < w; ++b)
            v |= static_cast<std::uint32_t>(track.bytes[i + b]) << (8 * b);
        // Moves the sample's sign bit to the top and back down to extend the sign. For two bytes
        // the shift is 16: FFFE becomes FFFE0000 and then -2. For four bytes it is 0.
        const int shift = 32 - 8 * w;
        out.push_back(static_cast<std::int32_t>(v << shift) >> shift);
    }
    return out;
}

// Length is given in frames, so the sample count is multiplied by the channels: 480 stereo frames
// are 960 zeros. The width is the two bytes track_of uses by default.
AudioTrack frames_of_silence(std::int64_t frames, int channels, int rate) {
    return track_of(std::vector<std::int64_t>(static_cast<std::size_t>(frames * channels), 0),
                    channels, rate);
}

TEST(AudioTrack, LengthAndPositionsAtBothRates) {
    struct Case {
        int rate;
        std::int64_t frames;
        std::int64_t length_ms;
    };
    // Lengths go to the nearest millisecond: 22 frames at 44.1 kHz are 0.499 ms and give 0, and 66
    // are 1.497 ms and give 1. Exact halves go to the even number, so 0.5 gives 0 and 1.5 gives 2.
    for (const auto& c : std::vector<Case>{{48000, 48, 1},
                                           {48000, 24, 0},  // 0.5 ms: halves go to even
                                           {48000, 72, 2},  // 1.5 ms
                                           {48000, 0, 0},
                                           {44100, 44, 1},
                                           {44100, 22, 0},
                                           {44100, 66, 1},
                                           {44100, 441, 10},
                                           {44100, 44100, 1000}}) {
        EXPECT_EQ(length_ms(frames_of_silence(c.frames, 1, c.rate)), c.length_ms)
            << c.frames << " frames at " << c.rate;
    }
    struct Position {
        int rate;
        std::int64_t ms;
        std::int64_t frame;
    };
    const auto second_44 = frames_of_silence(44100, 1, 44100);
    const auto second_48 = frames_of_silence(48000, 2, 48000);
    // Unlike lengths, positions drop the fraction: 999 ms at 44.1 kHz is 44055.9 and gives frame
    // 44055. The 48 kHz track is stereo, which shows that the result counts frames and not
    // samples.
    for (const auto& p : std::vector<Position>{{44100, 0, 0},
                                               {44100, 1, 44},
                                               {44100, 10, 441},
                                               {44100, 999, 44055},
                                               {44100, 2000, 44100},  // clamped to the length
                                               {48000, 1, 48},
                                               {48000, 7, 336},
                                               {48000, 1000, 48000},
                                               {48000, 5000, 48000}}) {
        EXPECT_EQ(frame_at(p.rate == 44100 ? second_44 : second_48, p.ms), p.frame)
            << p.ms << " ms at " << p.rate;
    }
}

TEST(AudioTrack, ASliceHasItsFullLengthEvenPastTheLastFrame) {
    // 30 frames at 44.1 kHz round up to 1 ms, which is frame 44: 14 frames of silence.
    std::vector<std::int64_t> values(30, 7);
    auto track = track_of(values, 1, 44100);
    ASSERT_EQ(length_ms(track), 1);
    auto whole = slice(track, 0, 1);
    // The slice takes its length from the requested times, not from the frames available, so
    // silence fills the gap.
    ASSERT_EQ(whole.frame_count(), 44);
    EXPECT_EQ(samples_of(whole)[29], 7);
    EXPECT_EQ(samples_of(whole)[30], 0);
    EXPECT_EQ(samples_of(whole)[43], 0);

    auto stereo = track_of({1, 2, 3, 4, 5, 6}, 2, 1000);  // 3 frames of 1 ms
    // The end is exclusive: 1 to 3 ms are the second and third frames, each with both of its
    // channels.
    EXPECT_EQ(samples_of(slice(stereo, 1, 3)), (std::vector<std::int64_t>{3, 4, 5, 6}));
    // An end before the start gives an empty track, not an error or a negative length.
    EXPECT_EQ(slice(stereo, 2, 1).frame_count(), 0);
}

TEST(AudioTrack, LevelInDbfs) {
    const double minus_infinity = -std::numeric_limits<double>::infinity();
    // No samples and all-zero samples both give minus infinity, so callers need not treat an empty
    // track as a special case.
    EXPECT_EQ(dbfs(track_of({})), minus_infinity);
    EXPECT_EQ(dbfs(track_of({0, 0, 0})), minus_infinity);
    // Full scale for two bytes is 32768, so 16384 is half of it, about -6.02 dB.
    EXPECT_NEAR(dbfs(track_of({16384, -16384})), 20 * std::log10(0.5), 1e-9);
    // rms of 3 and 4 is 3.54, truncated to 3.
    EXPECT_NEAR(dbfs(track_of({3, 4})), 20 * std::log10(3.0 / 32768), 1e-9);
    // The same level across channels and widths.
    EXPECT_NEAR(dbfs(track_of({1 << 30, -(1 << 30)}, 2, 48000, 4)), 20 * std::log10(0.5), 1e-9);
}

TEST(AudioTrack, GainRoundsDownAndClamps) {
    const double half = 20 * std::log10(0.5);
    struct Case {
        double gain_db;
        std::vector<std::int64_t> in;
        std::vector<std::int64_t> out;
    };
    // Results go down, not towards zero: -3 halved is -1.5 and becomes -2, while 3 becomes 1.
    // Doubling 20000 would give 40000, which is held at 32767. At -12 dB, 10000 becomes 2511.9 and
    // then 2511.
    for (const auto& c : std::vector<Case>{
             {half, {3, -3, 32767, -32768, 0}, {1, -2, 16383, -16384, 0}},
             {-half, {20000, -20000, 5}, {32767, -32768, 10}},
             {0, {123, -123}, {123, -123}},
             {-12, {10000}, {2511}},  // 0.2512 of the sample
         }) {
        auto track = track_of(c.in);
        apply_gain(track, c.gain_db);
        EXPECT_EQ(samples_of(track), c.out) << c.gain_db << " dB";
    }
}

TEST(AudioTrack, MixingClampsEachSumAndStopsAtTheShorter) {
    auto target = track_of({30000, -30000, 5, 9});
    auto source = track_of({10000, -10000, -7});
    // Works on raw bytes and changes the target in place, so both sides must have the sample width
    // passed here. 30000 + 10000 is held at 32767, 5 - 7 gives -2, and the fourth sample has no
    // partner and stays 9.
    mix_into(target.bytes, source.bytes, 2);
    EXPECT_EQ(samples_of(target), (std::vector<std::int64_t>{32767, -32768, -2, 9}));
}

TEST(AudioTrack, FormatChanges) {
    EXPECT_EQ(samples_of(with_channels(track_of({1, -2}), 2)),
              (std::vector<std::int64_t>{1, 1, -2, -2}));
    // The mean of the channels, rounded down.
    EXPECT_EQ(samples_of(with_channels(track_of({3, 4, -3, -4}, 2), 1)),
              (std::vector<std::int64_t>{3, -4}));
    // Linear interpolation, the last frame held.
    auto up = with_sample_rate(track_of({0, 100}, 1, 2), 4);
    EXPECT_EQ(up.sample_rate, 4);
    // Going from 2 to 4 frames a second reads the source at 0, 0.5, 1 and 1.5. The last position
    // has no following frame to blend with, so it repeats 100.
    EXPECT_EQ(samples_of(up), (std::vector<std::int64_t>{0, 50, 100, 100}));
    // Halving the rate picks the frames at positions 0 and 2. Neighbours are not averaged, or the
    // first value would be 5.
    EXPECT_EQ(samples_of(with_sample_rate(track_of({0, 10, 20, 30}, 1, 4), 2)),
              (std::vector<std::int64_t>{0, 20}));
    EXPECT_EQ(with_sample_rate(frames_of_silence(44100, 2, 44100), 48000).frame_count(), 48000);
    struct Width {
        int from;
        int to;
        std::vector<std::int64_t> in;
        std::vector<std::int64_t> out;
    };
    // Widening multiplies by 256 for each added byte, so 32767 becomes 2147418112 and not the
    // four-byte maximum. Narrowing drops the low bytes and rounds down: 65535 gives 0, but -1
    // stays -1.
    for (const auto& w : std::vector<Width>{{2, 4, {1, -1, 32767}, {65536, -65536, 2147418112}},
                                            {4, 2, {65535, -1, 65536}, {0, -1, 1}},
                                            {2, 1, {256, -1, 32767}, {1, -1, 127}},
                                            {1, 2, {-128, 127}, {-32768, 32512}}}) {
        auto changed = with_sample_width(track_of(w.in, 1, 48000, w.from), w.to);
        EXPECT_EQ(changed.sample_width, w.to);
        EXPECT_EQ(samples_of(changed), w.out) << w.from << " to " << w.to;
    }
}

TEST(AudioTrack, OverlayKeepsTheTracksLengthInTheCommonFormat) {
    // 10 ms of stereo silence; a 5 ms mono clip at 8 ms: only 2 ms of it fit.
    auto track = frames_of_silence(480, 2, 48000);
    // 240 frames at 48 kHz are 5 ms. The overlay starts at 8 ms, frame 384, so 96 of them fit
    // before the track ends at frame 480.
    auto clip = track_of(std::vector<std::int64_t>(240, 1000));
    auto mixed = overlay(track, clip, 8);
    ASSERT_EQ(mixed.frame_count(), 480);
    ASSERT_EQ(mixed.channels, 2);
    auto values = samples_of(mixed);
    // Indexes count interleaved samples, so 2 * 383 is the first channel of the last frame before
    // the clip. The mono clip must then appear in both channels.
    EXPECT_EQ(values[2 * 383], 0);
    EXPECT_EQ(values[2 * 384], 1000);
    EXPECT_EQ(values[2 * 384 + 1], 1000);
    EXPECT_EQ(values[2 * 479 + 1], 1000);
    EXPECT_EQ(samples_of(track), std::vector<std::int64_t>(960, 0)) << "the track is unchanged";
    // A position past the end adds nothing.
    EXPECT_EQ(samples_of(overlay(track, clip, 20)), std::vector<std::int64_t>(960, 0));
    // A clip at a higher rate brings the track up to it.
    auto slow = frames_of_silence(160, 1, 16000);
    auto fast = overlay(slow, track_of({5, 5}, 1, 48000), 0);
    EXPECT_EQ(fast.sample_rate, 48000);
    // The duration is kept while the rate changes: 160 frames at 16 kHz and 480 at 48 kHz are both
    // 10 ms.
    EXPECT_EQ(fast.frame_count(), 480);
}

TEST(AudioTrack, JoiningAndSilence) {
    // The mono part is raised to the stereo part's channel count before joining, so its samples
    // are doubled and nothing is mixed down.
    auto joined = join(track_of({1, 2}), track_of({3, 4}, 2));
    EXPECT_EQ(joined.channels, 2);
    EXPECT_EQ(samples_of(joined), (std::vector<std::int64_t>{1, 1, 2, 2, 3, 4}));
    struct Case {
        std::int64_t ms;
        int rate;
        std::int64_t frames;
    };
    for (const auto& c :
         std::vector<Case>{{10, 44100, 441}, {1, 44100, 44}, {0, 48000, 0}, {1500, 48000, 72000}}) {
        auto quiet = silence(c.ms, c.rate);
        EXPECT_EQ(quiet.frame_count(), c.frames) << c.ms << " ms at " << c.rate;
        EXPECT_EQ(quiet.channels, 1);
        EXPECT_EQ(quiet.sample_width, 2);
        // The row of 0 ms is an empty track, and it must give the same level as real silence.
        EXPECT_EQ(dbfs(quiet), -std::numeric_limits<double>::infinity());
    }
}

TEST(AudioTrack, WavFilesKeepEveryWidthAndChannelCount) {
    test::TempDir dir;
    for (int width : {1, 2, 3, 4}) {
        for (int channels : {1, 2}) {
            // The largest value of the width, 127 for one byte and 8388607 for three; -top - 1 is
            // the smallest. The shift is done in 64 bits because the four-byte case would not fit
            // a signed 32-bit number. Six samples make whole frames in mono and in stereo.
            const std::int64_t top = (std::int64_t{1} << (8 * width - 1)) - 1;
            auto track = track_of({0, top, -top - 1, 1, -1, top / 3}, channels, 44100, width);
            const fs::path path =
                dir / ("w" + std::to_string(width) + std::to_string(channels) + ".wav");
            write_wav(track, path);
            auto back = read_wav(path);
            EXPECT_EQ(back.channels, channels);
            EXPECT_EQ(back.sample_rate, 44100);
            EXPECT_EQ(back.sample_width, width);
            EXPECT_EQ(back.bytes, track.bytes) << width << " bytes, " << channels << " channels";
        }
    }
    // Long files are converted in blocks: a ramp over several blocks and a ragged end comes back
    // sample for sample.
    std::vector<std::int64_t> ramp(2 * (3 * 65536 + 17));
    // The values run from -32760 to 32760 and fit two bytes. The pattern repeats after 65521
    // samples, not 65536, so a block written twice or in the wrong place would not match.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int64_t>(i % 65521) - 32760;
    auto long_track = track_of(ramp, 2, 48000, 2);
    write_wav(long_track, dir / "long.wav");
    auto long_back = read_wav(dir / "long.wav");
    EXPECT_EQ(long_back.frame_count(), 3 * 65536 + 17);
    EXPECT_TRUE(long_back.bytes == long_track.bytes);

    test::write_file(dir / "notes.wav", "not a wav");
    // The error must contain the path, so that a user can tell which file could not be read.
    EXPECT_THAT(test::error_message([&] { read_wav(dir / "notes.wav"); }),
                ::testing::HasSubstr((dir / "notes.wav").string()));
}

TEST(AudioTrack, Mp3IsWrittenByFfmpegAtTheBitRate) {
    test::TempDir dir;
    std::vector<std::int64_t> tone;
    for (int f = 0; f < 48000; ++f) {
        const auto s = static_cast<std::int64_t>(8000 * std::sin(f * 2 * M_PI * 440 / 48000));
        // The same value goes into both channels, so one second of tone is 48000 stereo frames.
        tone.insert(tone.end(), {s, s});
    }
    write_mp3(track_of(tone, 2), dir / "tone.mp3", "192k", 60);
    const auto facts = test::ffprobe(dir / "tone.mp3", {"-show_streams", "-show_format"});
    ASSERT_TRUE(facts.contains("streams"));
    EXPECT_EQ(facts["streams"][0]["codec_name"], "mp3");
    EXPECT_EQ(facts["streams"][0]["channels"], 2);
    // ffprobe reports the bit rate as text, in bits per second, but the channel count as a number.
    EXPECT_EQ(facts["streams"][0]["bit_rate"], "192000");
    // MP3 stores whole frames of a fixed size and may add padding, so the duration is only close
    // to one second.
    EXPECT_NEAR(std::stod(facts["format"]["duration"].get<std::string>()), 1.0, 0.1);
    // The finished file must be alone in the folder, so no intermediate file may be left beside
    // it.
    EXPECT_EQ(test::listing(dir.path()), std::vector<std::string>{"tone.mp3"});
}

}  // namespace
}  // namespace elvora::audio
