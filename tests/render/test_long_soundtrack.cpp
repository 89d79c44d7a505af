// A seven-hour meeting: its soundtrack decoded as 16-bit stereo at 48 kHz is 4.8 GB, past what
// a plain WAV file can describe (4 GiB). The standard and the extended MP3 are made from it in
// blocks and must each be read to the end at their full length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "render/mix_run.hpp"
#include "speech/tts.hpp"
#include "support/test_support.hpp"

namespace elvora::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr int SECONDS = 7 * 3600;

// The seconds of the file's one audio stream as its packets, read to the end, state them.
double decoded_seconds(const fs::path& mp3) {
    auto run =
        test::run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "packet=pts_time,duration_time", "-of", "csv=p=0", mp3.string()},
                          600);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    // The last packet's start plus its length ("start,length," a line).
    std::string last;
    for (const auto& line : split_lines(run.out)) {
        if (!strip(line).empty())
            last = line;
    }
    EXPECT_FALSE(last.empty()) << "no packets in " << mp3;
    if (last.empty())
        return 0;
    const auto comma = last.find(',');
    return std::stod(last.substr(0, comma)) + std::stod(last.substr(comma + 1));
}

TEST(LongSoundtrack, SevenHoursOfStereoGiveBothMp3sWholeToTheEnd) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    // A still picture at one frame a second over digital silence in FLAC, so that the input
    // itself stays small.
    const fs::path input = dir / "council.mkv";
    auto made = test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         fmt::format("color=c=gray:s=64x36:r=1:d={}", SECONDS), "-f", "lavfi", "-i",
         "anullsrc=r=48000:cl=stereo", "-t", std::to_string(SECONDS), "-c:v", "libx264",
         "-preset", "ultrafast", "-tune", "stillimage", "-c:a", "flac", "-y", input.string()},
        1200);
    ASSERT_EQ(made.status, 0) << made.err;

    // Three descriptions: at the start, in the middle and an hour before the end.
    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    int id = 0;
    for (std::int64_t at :
         {std::int64_t{0}, std::int64_t{SECONDS} * 500, std::int64_t{6} * 3600000}) {
        ++id;
        descriptions.push_back(
            {{"id", id},
             {"status", "approved"},
             {"timestamp_ms", at},
             {"gap_start_ms", at},
             {"gap_end_ms", at + 4000},
             {"gap_duration_ms", 4000},
             {"standard_description", "Slide " + std::to_string(id) + "."},
             {"extended_description", "Slide " + std::to_string(id) + " lists the agenda."}});
    }
    const nlohmann::ordered_json review = {{"input_file", input.string()},
                                           {"input_duration_ms", std::int64_t{SECONDS} * 1000},
                                           {"mode", "both"},
                                           {"descriptions", descriptions}};
    const fs::path review_path = dir / "council_elvora_review.json";
    test::write_file(review_path, review.dump(2));

    std::vector<std::string> log;
    MixCallbacks callbacks;
    callbacks.message = [&](const std::string& m) { log.push_back(m); };
    const auto out = dir / "out";
    const auto written = mix(review_path, out, true, callbacks,
                             std::set<std::string>{"standard_audio", "extended_audio"});
    ASSERT_EQ(written.size(), 2u) << fmt::format("{}", fmt::join(log, "\n"));

    const double standard = decoded_seconds(out / "council_elvora_standard.mp3");
    EXPECT_NEAR(standard, SECONDS, 0.1);
    // The extended MP3 is the original and every extended text spoken by the same voice.
    std::int64_t spoken_ms = 0;
    for (const auto& entry : descriptions) {
        spoken_ms += tts::synthesize(entry["extended_description"].get<std::string>(), dir.path(),
                                     "spoken.wav")
                         .duration_ms;
    }
    ASSERT_GT(spoken_ms, 3000);
    const double extended = decoded_seconds(out / "council_elvora_extended.mp3");
    EXPECT_NEAR(extended, SECONDS + static_cast<double>(spoken_ms) / 1000.0, 0.1);
}

}  // namespace
}  // namespace elvora::orchestrator
