// The extended video of a one-hour meeting: picture and sound still end together after many
// holds spread over the hour (each hold rounds to whole frames; the rounding must not add up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/extended_video.hpp"
#include "support/test_support.hpp"

namespace elvora::extended_video {
namespace {

namespace fs = std::filesystem;
using Json = mixer::Json;

// Seconds of the picture and of the sound, as the file's streams state them.
std::pair<double, double> stream_seconds(const fs::path& video) {
    double picture = 0;
    double sound = 0;
    const auto probe = test::ffprobe(video, {"-show_entries", "stream=codec_type,duration"});
    for (const auto& stream : probe.value("streams", nlohmann::json::array())) {
        const double seconds = std::stod(stream.value("duration", "0"));
        (stream["codec_type"] == "video" ? picture : sound) = seconds;
    }
    return {picture, sound};
}

TEST(ExtendedVideoLong, AnHourWithManyHoldsEndsInStep) {
    test::SettingsGuard settings;
    test::TempDir dir;
    const fs::path input = dir / "hour.mp4";
    auto made = test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=3600",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3600", "-c:v",
         "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k", "-shortest", "-y",
         input.string()},
        1200);
    ASSERT_EQ(made.status, 0) << made.err;

    // 60 holds of 1.13 s, one a minute: 67.8 s added, 0.13 s past a whole frame each time.
    const std::int64_t clip_ms = 1130;
    const fs::path wav = dir / "clip.wav";
    auto tone = test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=660:sample_rate=48000:duration=1.13", "-y",
                                   wav.string()});
    ASSERT_EQ(tone.status, 0) << tone.err;
    std::vector<mixer::Clip> clips;
    for (int minute = 0; minute < 60; ++minute) {
        const std::int64_t at = minute * 60000 + 30000;
        clips.push_back({orchestrator::describe(
                             {{"gap_start_ms", at}, {"gap_end_ms", at + 3000}, {"timestamp_ms", at}}),
                         tts::TTSResult{wav.string(), clip_ms, "Text.", false}});
    }
    const fs::path output = dir / "hour_extended.mp4";
    std::vector<std::string> log;
    assemble_extended_video(input.string(), clips, output,
                            [&](const std::string& m) { log.push_back(m); });

    const double expected = 3600.0 + 60 * 1.13;
    const double frame = 1.0 / 5;
    const auto [picture, sound] = stream_seconds(output);
    EXPECT_NEAR(picture, expected, frame);
    EXPECT_NEAR(sound, expected, frame);
    EXPECT_NEAR(picture, sound, frame) << "picture and sound drift apart over the hour";
    // The encode shows its progress as it goes, not only at the end.
    EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("  Extended video: 50% ")));
}

}  // namespace
}  // namespace elvora::extended_video
