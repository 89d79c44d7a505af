// The standard, extended and descriptions-only tracks made block by block equal, byte for byte,
// the same tracks made whole in memory, on a real stereo soundtrack with real speech: clips at
// the very start, within each other's ±5 s, at the end and past it, a ducked one, and block
// sizes that cut clips and neighbourhoods anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/audio_stream.hpp"
#include "render/extended_audio.hpp"
#include "render/mix_run.hpp"
#include "render/mixer.hpp"
#include "speech/tts.hpp"
#include "support/in_memory_mix.hpp"
#include "support/test_support.hpp"

namespace elvora {
namespace {

namespace fs = std::filesystem;
using audio::AudioTrack;
using Json = mixer::Json;

// Frame counts that put block edges in every kind of place, the product's own among them.
const std::vector<std::int64_t> BLOCK_SIZES = {997, 48000, audio::BLOCK_FRAMES};

class StreamedTracksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // speech.mkv (12 s, tone with pauses) made stereo with two different channels.
        input = dir / "talk.mkv";
        auto made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                       test::media("speech.mkv").string(), "-map", "0", "-c:v",
                                       "copy", "-af", "pan=stereo|c0=c0|c1=0.5*c0", "-c:a", "flac",
                                       input.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        decoded = dir / "decoded.wav";
        audio::decode_soundtrack_file(input.string(), 12000, decoded);
        original = audio::read_wav(decoded);
        ASSERT_EQ(original.channels, 2);

        // Each text once; each entry a pause, a frame time and whether it ducks.
        struct Entry {
            const char* text;
            std::int64_t gap_start, gap_end, frame;
            bool duck;
        };
        const std::vector<Entry> entries = {
            {"Title slide.", 0, 1800, 0, true},                 // the very start, ducked
            {"Vote board.", 2000, 4500, 2100, false},           // 2 s on: in its ±5 s
            {"Slide titled Budget.", 5200, 7000, 5200, false},  // in both neighbours' ±5 s
            {"Chart of spending.", 8000, 9000, 8000, false},    // longer than its pause
            {"Closing credits.", 11500, 12000, 11500, true},    // runs past the end, ducked
            {"Thank you.", 12600, 13000, 12600, false},         // wholly past the end
        };
        int n = 0;
        for (const auto& e : entries) {
            const std::string name = "clip" + std::to_string(n++) + ".wav";
            auto spoken = tts::synthesize(e.text, dir.path(), name);
            Json entry{{"id", n},
                       {"gap_start_ms", e.gap_start},
                       {"gap_end_ms", e.gap_end},
                       {"timestamp_ms", e.frame},
                       {"standard_description", e.text},
                       {"duck_audio", e.duck}};
            clips.emplace_back(orchestrator::describe(entry), spoken);
        }
    }

    AudioTrack through_files(const std::function<void(audio::FrameSource&, audio::FrameSink&)>& run,
                             const AudioTrack& format) {
        const fs::path out = dir / "streamed.wav";
        {
            audio::WavFileSource source(decoded);
            audio::WavFileSink sink(out, format);
            run(source, sink);
            sink.finish();
        }
        return audio::read_wav(out);
    }

    test::SettingsGuard settings;
    test::TempDir dir;
    fs::path input;
    fs::path decoded;
    AudioTrack original;
    std::vector<mixer::Clip> clips;
};

TEST_F(StreamedTracksTest, TheStandardTrackEqualsTheInMemoryMix) {
    const auto placements = mixer::plan_standard_placements(clips);
    ASSERT_GE(placements.size(), 5u);
    const AudioTrack expected = oracle::overlay_clips(original, placements);
    ASSERT_NE(expected.bytes, original.bytes);
    for (const auto block : BLOCK_SIZES) {
        const AudioTrack streamed = through_files(
            [&](audio::FrameSource& source, audio::FrameSink& sink) {
                mixer::overlay_clips_streamed(source, placements, sink, std::nullopt, nullptr,
                                              block);
            },
            original);
        EXPECT_EQ(streamed.channels, 2);
        EXPECT_TRUE(streamed.bytes == expected.bytes) << "blocks of " << block;
    }

    // The whole step from the input: decoded here, mixed, and padded to the video's length.
    test::TempDir folder;
    const auto wav =
        mixer::mix_standard_track(input.string(), clips, folder.path(), nullptr, 15000);
    ASSERT_TRUE(wav.has_value());
    const AudioTrack padded = mixer::_pad_to_duration(expected, 15000);
    ASSERT_GT(padded.bytes.size(), expected.bytes.size());
    EXPECT_TRUE(audio::read_wav(*wav).bytes == padded.bytes);
}

TEST_F(StreamedTracksTest, TheExtendedTrackEqualsTheInMemoryOne) {
    const auto expected = oracle::build_extended_audio(original, clips);
    ASSERT_TRUE(expected.has_value());
    const auto timeline = extended_timeline::make_timeline(clips, 12000);
    for (const auto block : BLOCK_SIZES) {
        std::int64_t frames = 0;
        const AudioTrack streamed = through_files(
            [&](audio::FrameSource& source, audio::FrameSink& sink) {
                frames = extended::extend_streamed(source, timeline, sink, nullptr, block);
            },
            original);
        EXPECT_EQ(frames, expected->frame_count()) << "blocks of " << block;
        EXPECT_TRUE(streamed.bytes == expected->bytes) << "blocks of " << block;
    }

    test::TempDir folder;
    const auto track = extended::extended_track(input.string(), timeline, folder.path());
    ASSERT_TRUE(track.has_value());
    EXPECT_TRUE(audio::read_wav(track->wav).bytes == expected->bytes);
    EXPECT_EQ(track->original_ms, audio::length_ms(original));
    EXPECT_EQ(track->extended_ms, audio::length_ms(*expected));
    EXPECT_EQ(test::listing(folder.path()), std::vector<std::string>{"extended_audio.wav"});
}

TEST_F(StreamedTracksTest, TheDescriptionsOnlyTrackEqualsTheInMemoryOne) {
    // Two clips on top of each other add up; the last two are cut at and past the end.
    std::vector<script_export::Heard> overlapping;
    for (const auto* clip : mixer::by_pause_start(clips))
        overlapping.push_back({clip->second, clip->first.gap_start_ms});
    overlapping.insert(overlapping.begin() + 2, {clips[1].second, 2300});
    const AudioTrack expected = oracle::descriptions_only_track(overlapping, 12000);
    for (const auto block : BLOCK_SIZES) {
        const AudioTrack streamed =
            orchestrator::_descriptions_only_track(overlapping, 12000, block);
        EXPECT_EQ(streamed.channels, 1);
        EXPECT_EQ(streamed.sample_rate, expected.sample_rate);
        EXPECT_TRUE(streamed.bytes == expected.bytes) << "blocks of " << block;
    }
}

}  // namespace
}  // namespace elvora
