// The extended soundtrack: the insertion rule and ducked stretches on synthetic tracks whose
// every frame is distinct (a misplaced cut shows), the joins, and the MP3 from a real
// soundtrack and real speech, where taking the clips out gives back the original exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "analysis/soundtrack/silence.hpp"
#include "core/errors.hpp"
#include "render/extended_audio.hpp"
#include "speech/tts.hpp"
#include "support/in_memory_mix.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::extended {
namespace {

namespace fs = std::filesystem;
using audio::AudioTrack;
using ::testing::ElementsAre;
using Json = mixer::Json;

// Mono 16-bit 48 kHz: frame i holds (i % 30000) - 15000 + offset, so no two nearby frames
// are alike.
AudioTrack ramp(std::int64_t ms, std::int64_t offset = 0, int channels = 1) {
    // The 2 is the sample width in bytes. Samples are stored low byte first, and the cast to
    // unsigned keeps the two's complement bits of negative values so that they can be split by
    // mask and shift.
    AudioTrack track{channels, 48000, 2, {}};
    // At 48 kHz one millisecond is 48 frames: ramp(1) holds the values -15000 to -14953. The
    // offset must keep the sum within 16 bits.
    for (std::int64_t i = 0; i < ms * 48; ++i) {
        const auto value = static_cast<std::uint16_t>((i % 30000) - 15000 + offset);
        for (int c = 0; c < channels; ++c) {
            track.bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
            track.bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        }
    }
    return track;
}

// The count is worked out from left to right, multiplying by the rate before dividing, so frames
// come first and channels last: 1000 ms at 24000 Hz in mono gives 24000 samples.
AudioTrack constant(std::int16_t value, std::int64_t ms, int channels = 1, int rate = 48000) {
    AudioTrack track{channels, rate, 2, {}};
    for (std::int64_t i = 0; i < ms * rate / 1000 * channels; ++i) {
        track.bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        track.bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    return track;
}

AudioTrack cut(const AudioTrack& track, std::int64_t from_ms, std::int64_t to_ms) {
    return audio::slice(track, from_ms, to_ms);
}

AudioTrack joined(const std::vector<AudioTrack>& parts) {
    return oracle::concat(parts);
}

// Supplies clips in the form the builder takes, a description entry paired with a speech result
// that names a WAV file, and collects the progress messages. Tests that build several tracks must
// clear the log between runs, because record only appends.
class ExtendedAudioTest : public ::testing::Test {
  protected:
    // A clip file and its entry; gap_end defaults to leave room, frame time to the gap start.
    mixer::Clip clip(const AudioTrack& sound, std::int64_t gap_start,
                     std::optional<std::int64_t> gap_end = std::nullopt, bool duck = false) {
        // The running number gives each clip its own file, so clips made for the same case do not
        // overwrite one another in the shared directory.
        const fs::path path = dir / ("clip" + std::to_string(count++) + ".wav");
        audio::write_wav(sound, path);
        const std::int64_t ms = audio::length_ms(sound);
        Json entry{{"gap_start_ms", gap_start}, {"timestamp_ms", gap_start}};
        // The key is left out altogether when no end is given, which lets a test reach the path
        // where the stretch length has to come from the clip.
        if (gap_end)
            entry["gap_end_ms"] = *gap_end;
        if (duck)
            entry["duck_audio"] = true;
        return {orchestrator::describe(entry), tts::TTSResult{path.string(), ms, "Text.", false}};
    }
    test::SettingsGuard settings;
    test::TempDir dir;
    int count = 0;
    std::vector<std::string> log;
    ProgressCallback record = [this](const std::string& m) { log.push_back(m); };
};

// Expected tracks are put together from slices of the original and the clips, then compared byte
// for byte. The logged points are positions in the original, not in the result: after a 5 s clip
// at 10000 the second one is still reported at 12000, though it is heard at 17000.
TEST_F(ExtendedAudioTest, TheOriginalHaltsForEachClipAndResumesWhereItStopped) {
    const AudioTrack original = ramp(60000);
    const AudioTrack first = constant(1000, 5000);
    const AudioTrack second = constant(2000, 1000);
    auto late = clip(second, 30000, 32000);
    // The frame lies at 31500, but a 1000 ms clip has to finish 300 ms before its pause ends at
    // 32000, so the latest start is 30700. The clip at 20000 has a pause no longer than itself and
    // stays at the pause start.
    late.first.timestamp_ms = 31500;
    struct Case {
        const char* name;
        std::vector<mixer::Clip> clips;
        AudioTrack expected;
        std::vector<std::string> log;
    };
    // The late clip is listed first and must still come second in the result. For equal points the
    // order given is kept, and a point beyond the 60 s original is pulled back to its end, so
    // 70000 is logged as 60000.
    const std::vector<Case> cases = {
        {"one 4 s clip at 10 s",
         {clip(constant(1000, 4000), 10000, 60000)},
         joined({cut(original, 0, 10000), constant(1000, 4000), cut(original, 10000, 60000)}),
         {"  Inserted description at 10000ms (4000ms)"}},
        {"two clips 2 s apart, the first 5 s long",
         {clip(first, 10000, 60000), clip(second, 12000, 60000)},
         joined({cut(original, 0, 10000), first, cut(original, 10000, 12000), second,
                 cut(original, 12000, 60000)}),
         {"  Inserted description at 10000ms (5000ms)",
          "  Inserted description at 12000ms (1000ms)"}},
        {"late in its pause: as late as the buffer allows, order by pause start",
         {late, clip(second, 20000, 21000)},
         joined({cut(original, 0, 20000), second, cut(original, 20000, 30700), second,
                 cut(original, 30700, 60000)}),
         {"  Inserted description at 20000ms (1000ms)",
          "  Inserted description at 30700ms (1000ms)"}},
        {"a point that coincides with the last one plays after it",
         {clip(first, 0, 60000), clip(second, 0, 60000)},
         joined({first, second, original}),
         {"  Inserted description at 0ms (5000ms)", "  Inserted description at 0ms (1000ms)"}},
        {"past the end: appended after the original",
         {clip(second, 70000, 80000)},
         joined({original, second}),
         {"  Inserted description at 60000ms (1000ms)"}},
    };
    for (const auto& c : cases) {
        log.clear();
        auto result = build_extended_audio(original, c.clips, record);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(audio::length_ms(*result), audio::length_ms(c.expected)) << c.name;
        EXPECT_TRUE(result->bytes == c.expected.bytes) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
    }
}

// A ducked clip is mixed over the lowered original instead of halting it, so the result grows only
// by what does not fit. A 5 s clip over the stretch 5000-8000 plays its last 2 s alone, adding
// 2000 ms to 20000, and the original goes on at 10000 from where it stopped at 8000.
TEST_F(ExtendedAudioTest, DuckedStretchesLowerTheOriginalAndWaitForALongerClip) {
    const AudioTrack original = constant(8000, 20000);
    const std::int16_t lowered = 2009;  // 8000 × 10^(−12/20) = 2009.5, rounded down
    struct Case {
        const char* name;
        std::int64_t clip_ms;
        std::int64_t gap_end;
        std::int64_t length_ms;            // of the result
        std::int64_t original_resumes_ms;  // first frame back at full level
    };
    const std::vector<Case> cases = {
        {"3 s clip in a 5 s stretch", 3000, 10000, 20000, 10000},
        {"5 s clip over a 3 s stretch", 5000, 8000, 22000, 10000},
    };
    for (const auto& c : cases) {
        log.clear();
        auto result = build_extended_audio(
            original, {clip(constant(100, c.clip_ms), 5000, c.gap_end, true)}, record);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(audio::length_ms(*result), c.length_ms) << c.name;
        EXPECT_EQ(log, std::vector<std::string>{"  Ducked audio + description at 5000ms"});
        // Reads the first frame of a millisecond: 48 mono frames of 2 bytes each, low byte first.
        auto value_at = [&](std::int64_t ms) {
            const auto* at = result->bytes.data() + ms * 48 * 2;
            return static_cast<std::int16_t>(at[0] | (at[1] << 8));
        };
        EXPECT_EQ(value_at(4999), 8000) << c.name;
        EXPECT_EQ(value_at(5000), lowered + 100) << c.name;
        const std::int64_t stretch_end = c.gap_end;
        // The last millisecond in which both can be heard ends with the clip or the stretch,
        // whichever is first. That is 7999 in both cases, where the sum is 2009 + 100.
        EXPECT_EQ(value_at(std::min(5000 + c.clip_ms, stretch_end) - 1), lowered + 100) << c.name;
        // At 8000 the short clip is over and the original is still lowered, 2009. With the long
        // clip the stretch is over and the clip is left on its own, 100.
        if (c.clip_ms < stretch_end - 5000)
            EXPECT_EQ(value_at(5000 + c.clip_ms), lowered) << c.name << ": under no clip";
        else
            EXPECT_EQ(value_at(stretch_end), 100) << c.name << ": the clip over silence";
        EXPECT_EQ(value_at(c.original_resumes_ms), 8000) << c.name;
    }

    // A clip whose point lies inside the previous ducked stretch starts at its end.
    log.clear();
    // The second clip asks for 2000, inside the stretch 0-4000, and is moved to 4000. Cutting in
    // earlier would break up audio already used. The ducked clip adds nothing and the inserted one
    // adds 1000 ms, hence 21000.
    auto result = build_extended_audio(
        original,
        {clip(constant(100, 1000), 0, 4000, true), clip(constant(100, 1000), 2000, 20000)}, record);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(log, ElementsAre("  Ducked audio + description at 0ms",
                                 "  Inserted description at 4000ms (1000ms)"));
    EXPECT_EQ(audio::length_ms(*result), 21000);

    // Without gap_end_ms the stretch is as long as the clip.
    auto no_end = build_extended_audio(original, {clip(constant(100, 1500), 3000, {}, true)});
    // The stretch runs from 3000 to 4500, exactly the clip's 1500 ms, so there is no overhang and
    // the length stays at 20000.
    EXPECT_EQ(audio::length_ms(*no_end), 20000);
}

// A mono clip at 24 kHz goes into a stereo track at 48 kHz. Were its bytes inserted unconverted,
// it would take up a quarter of its proper length; the total of 4000 ms shows that it keeps its
// full second.
TEST_F(ExtendedAudioTest, ClipsAreBroughtToTheOriginalsChannelsAndRate) {
    const AudioTrack original = ramp(3000, 0, 2);
    auto result = build_extended_audio(original, {clip(constant(300, 1000, 1, 24000), 1000, 3000)});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->channels, 2);
    EXPECT_EQ(result->sample_rate, 48000);
    EXPECT_EQ(audio::length_ms(*result), 4000);
    // 1500 ms is the middle of the clip, which plays from 1000 to 2000, well away from any effect
    // of resampling at its edges. A stereo frame has 4 bytes, left sample first, and both sides
    // must carry the mono value.
    const auto* at = result->bytes.data() + 1500 * 48 * 4;
    EXPECT_EQ(static_cast<std::int16_t>(at[0] | (at[1] << 8)), 300);
    EXPECT_EQ(static_cast<std::int16_t>(at[2] | (at[3] << 8)), 300);

    // Nothing at all: no track.
    EXPECT_FALSE(build_extended_audio(AudioTrack{}, {}).has_value());
    // No clips: the original itself.
    EXPECT_TRUE(build_extended_audio(original, {})->bytes == original.bytes);
}

TEST_F(ExtendedAudioTest, TheMp3FromARealSoundtrackKeepsEveryOriginalSample) {
    // speech.mkv: 12 s of tone with pauses from 2.0 to 4.5 s and from 8.0 to 9.0 s.
    const auto input = test::media("speech.mkv");
    auto vote = tts::synthesize("Vote board.", dir.path(), "vote.wav");
    auto slide = tts::synthesize("Slide titled Budget.", dir.path(), "slide.wav");
    // Listed with the later pause first, so the order of the log below also shows that clips are
    // sorted by pause start.
    const std::vector<mixer::Clip> clips = {
        {orchestrator::describe(
             {{"gap_start_ms", 8000}, {"gap_end_ms", 9000}, {"timestamp_ms", 8000}}),
         slide},
        {orchestrator::describe(
             {{"gap_start_ms", 2000}, {"gap_end_ms", 4500}, {"timestamp_ms", 2000}}),
         vote},
    };
    const AudioTrack original = oracle::decode_soundtrack(input.string(), 12000);
    auto extended = build_extended_audio(original, clips, record);
    ASSERT_TRUE(extended.has_value());
    // Take the clips out at the reported points: the original remains, sample for sample.
    AudioTrack vote_clip = audio::in_channels_and_rate_of(audio::read_wav(vote.wav_path), original);
    // Converted with the same function for both clips, because the sizes cut out below must be
    // those of the clips in the original's format, not of the WAV files.
    AudioTrack slide_clip =
        audio::in_channels_and_rate_of(audio::read_wav(slide.wav_path), original);
    ASSERT_THAT(log, ElementsAre(::testing::StartsWith("  Inserted description at 2000ms"),
                                 ::testing::StartsWith("  Inserted description at 8000ms")));
    // Offsets are whole frames times this width, at 48 frames per millisecond. With 16-bit stereo,
    // 2000 ms would be 2000 × 48 × 4 = 384000 bytes.
    const std::size_t fw = original.frame_width();
    std::vector<std::uint8_t> remains(extended->bytes.begin(),
                                      extended->bytes.begin() + 2000 * 48 * fw);
    // Skips the first 2000 ms of the original and then the clip. The 6000 ms copied next are the
    // original from 2000 to 8000, up to the second insertion point.
    const std::size_t after_vote = (2000 * 48) * fw + vote_clip.bytes.size();
    remains.insert(remains.end(), extended->bytes.begin() + after_vote,
                   extended->bytes.begin() + after_vote + 6000 * 48 * fw);
    // Counts from the end of the first clip, so its length is already included. What follows the
    // second clip is copied to the end, and any surplus or missing byte makes the comparison fail.
    const std::size_t after_slide = after_vote + 6000 * 48 * fw + slide_clip.bytes.size();
    remains.insert(remains.end(), extended->bytes.begin() + after_slide, extended->bytes.end());
    EXPECT_TRUE(remains == original.bytes);

    const fs::path mp3 = dir / "talk_extended.mp3";
    log.clear();
    // Goes from the media file to the MP3 in one call, decoding the soundtrack itself. The log was
    // emptied first, so its last entry is the closing summary of this run.
    assemble_extended(input.string(), clips, mp3, record, 12000);
    // Added time is measured on the converted clips, since those are what lengthen the track.
    const std::int64_t added = audio::length_ms(vote_clip) + audio::length_ms(slide_clip);
    EXPECT_EQ(log.back(),
              fmt::format("Extended output: {}ms (original: {}ms, added: {}ms)",
                          audio::length_ms(original) + added, audio::length_ms(original), added));
    const double seconds = silence::_media_duration_seconds(mp3.string());
    // MP3 stores whole frames and encoders add padding, so the file's duration can only be
    // compared within a tolerance, here 100 ms.
    EXPECT_NEAR(seconds * 1000.0, static_cast<double>(12000 + added), 100.0);
    // Child processes started along the way must have ended and been taken off the tracker by the
    // time the call returns.
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
}

TEST_F(ExtendedAudioTest, AnInputWithoutSoundtrackFailsAndWritesNothing) {
    const fs::path out = dir / "out.mp3";
    // The clip is valid, so the failure has to come from the input, and it must surface as a
    // failed process instead of a track made of the clip alone.
    EXPECT_THROW(assemble_extended(test::media("ntsc.mp4").string(),
                                   {clip(constant(1, 100), 0, 1000)}, out, record, 1000),
                 ProcessFailure);
    // Checked after the throw: a failed run must not leave an output file that could pass for a
    // finished one.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace elvora::extended
