/*
 * Looks up the ffmpeg programs and turns ffprobe's report on a file into video facts or a precise
 * error. The lookup tests fill temporary folders with small scripts, while the probe tests run
 * either the real ffprobe on sample media or a script on PATH that returns a fixed answer. The
 * file's size is judged before ffprobe starts; dimensions and duration are judged from its output.
 * Limits and time-outs are global settings, so a test that changes one first takes a
 * SettingsGuard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"

namespace elvora::media_tools {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using test::TempDir;

// ---- Program lookup ---------------------------------------------------------------------

class ProgramLookup : public ::testing::Test {
  protected:
    // The folders start without a program, so each test decides through place() where one can be
    // found.
    void SetUp() override {
        fs::create_directories(bundle / "");
        fs::create_directories(root / "bin");
        fs::create_directories(on_path);
    }
    fs::path place(const fs::path& folder) {
        test::write_script(folder / "ffmpeg", "exit 0");
        return folder / "ffmpeg";
    }
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    TempDir dir;
    fs::path bundle = dir / "libexec";
    fs::path root = dir / "source";
    fs::path on_path = dir / "path-bin";
};

// Programs are added from the lowest rank to the highest, so each new one has to win over those
// already there.
TEST_F(ProgramLookup, PrefersBundleThenDevelopmentRootThenPath) {
    test::PathGuard path(on_path.string());
    auto from_path = place(on_path);
    EXPECT_EQ(find_program("ffmpeg", bundle, root), from_path);
    auto from_root = place(root / "bin");
    EXPECT_EQ(find_program("ffmpeg", bundle, root), from_root);
    auto from_bundle = place(bundle);
    EXPECT_EQ(find_program("ffmpeg", bundle, root), from_bundle);
    // Passing std::nullopt takes a place out of the lookup although its program still exists, and
    // the next rank answers again.
    EXPECT_EQ(find_program("ffmpeg", std::nullopt, root), from_root);
    EXPECT_EQ(find_program("ffmpeg", std::nullopt, std::nullopt), from_path);
}

TEST_F(ProgramLookup, SkipsADirectoryAndAcceptsALinkToARegularFile) {
    test::PathGuard path(on_path.string());
    // A folder with the program's name sits in the place of highest rank; the lookup has to pass
    // over it and go on.
    fs::create_directory(bundle / "ffmpeg");
    // The target lies in a folder that is not searched, so it can be reached only through the
    // link. The result is the link's own path, not the target's.
    auto target = place(dir.path());
    fs::create_symlink(target, root / "bin" / "ffmpeg");
    EXPECT_EQ(find_program("ffmpeg", bundle, root), root / "bin" / "ffmpeg");
}

TEST_F(ProgramLookup, OnPathOnlyExecutableFilesCount) {
    fs::path first = dir / "first";
    fs::create_directories(first / "ffprobe");  // a folder of that name
    test::write_file(on_path / "ffprobe", "not executable");
    fs::path second = dir / "second";
    fs::create_directory(second);
    test::write_script(second / "ffprobe", "exit 0");
    // The entries are tried in order: a folder named ffprobe, an empty entry made by the double
    // colon, a file without execute permission, and finally the script. None of the first three
    // may end the search.
    test::PathGuard path(first.string() + "::" + on_path.string() + ":" + second.string());
    EXPECT_EQ(find_program("ffprobe", std::nullopt, std::nullopt), second / "ffprobe");
}

TEST_F(ProgramLookup, NotFoundNamesTheProgramAndTheFix) {
    // PATH is narrowed to an empty folder so that an ffprobe installed on the machine is not
    // found.
    test::PathGuard path(on_path.string());
    try {
        find_program("ffprobe", bundle, root);
        FAIL();
    } catch (const NotFoundError& e) {
        EXPECT_STREQ(e.what(),
                     "'ffprobe' not found. It should be bundled inside the app. If running from "
                     "source, install ffmpeg (sudo apt install ffmpeg) or place a static binary in "
                     "the bin/ directory.");
    }
}

// Needs both tools on the machine. Just the file names are compared, since the folder differs
// between machines.
TEST(MediaTools, GetFfmpegAndFfprobeFindTheInstalledTools) {
    EXPECT_EQ(get_ffmpeg().filename(), "ffmpeg");
    EXPECT_EQ(get_ffprobe().filename(), "ffprobe");
    EXPECT_EQ(::access(get_ffprobe().c_str(), X_OK), 0);
}

TEST(MediaTimeout, BasePlusMediaSecondsTimesFactor) {
    test::SettingsGuard guard;
    EXPECT_DOUBLE_EQ(media_timeout(0), 600.0);
    EXPECT_DOUBLE_EQ(media_timeout(-5000), 600.0);
    EXPECT_DOUBLE_EQ(media_timeout(1500), 603.0);
    config::FFMPEG_TIMEOUT_BASE_SECONDS = 10;
    config::FFMPEG_TIMEOUT_FACTOR = 0.5;
    EXPECT_DOUBLE_EQ(media_timeout(60000), 40.0);
}

// ---- probe_video ------------------------------------------------------------------------

template <typename E>
std::string probe_error(const std::string& path) {
    // E is the exception type the caller expects, and the result is its message, so one comparison
    // covers both type and text.
    return test::error_message<E>([&] { probe_video(path); });
}

TEST(ProbeVideo, ReadsTheFactsOfAVideo) {
    auto path = test::media("speech.mkv").string();
    auto info = probe_video(path);
    EXPECT_EQ(info.path, path);
    EXPECT_NEAR(info.duration_ms, 12000, 50);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
    EXPECT_EQ(info.codec, "h264");
    // The container is ffprobe's whole list of format names, not one chosen from it.
    EXPECT_EQ(info.container, "matroska,webm");
    EXPECT_DOUBLE_EQ(info.fps, 10.0);

    auto json = to_json(info).dump();
    // Position 1 is directly after the opening brace, so "path" is the first field. Sorted keys
    // would put "codec" there.
    EXPECT_EQ(json.find("\"path\""), 1u) << json;  // fields in record order
    EXPECT_LT(json.find("\"codec\""), json.find("\"container\""));
}

TEST(ProbeVideo, NtscFrameRateIsAFraction) {
    auto info = probe_video(test::media("ntsc.mp4").string());
    // 30000/1001 is about 29.97003; the tolerance accepts that but not a rate rounded to 30.
    EXPECT_NEAR(info.fps, 29.97, 0.001);
    EXPECT_EQ(info.container, "mov,mp4,m4a,3gp,3g2,mj2");
}

// ffprobe reads this file without complaint. The refusal is the probe's own, hence InputError and
// not ProcessFailure.
TEST(ProbeVideo, AudioOnlyFileHasNoVideoStream) {
    auto path = test::media("tone.wav").string();
    EXPECT_EQ(probe_error<InputError>(path), "No video stream found in " + path);
}

TEST(ProbeVideo, NoDurationAnywhereGivesZeroAndPassesTheCeiling) {
    test::SettingsGuard guard;
    // A ceiling of 0 hours refuses any positive duration. A missing one is taken as 0, which is
    // not above the ceiling.
    config::MAX_INPUT_DURATION_HOURS = 0;
    auto info = probe_video(test::media("no_duration.mkv").string());
    EXPECT_EQ(info.duration_ms, 0);
    EXPECT_EQ(info.codec, "mjpeg");
}

TEST(ProbeVideo, DurationAboveTheCeilingIsRefused) {
    test::SettingsGuard guard;
    // The clip's 12 seconds are about 0.003 hours, which the message rounds to 0.0.
    config::MAX_INPUT_DURATION_HOURS = 0;
    EXPECT_EQ(probe_error<InputError>(test::media("speech.mkv").string()),
              "Video duration 0.0h exceeds the 0h ceiling (MAX_INPUT_DURATION_HOURS in config).");
}

TEST(ProbeVideo, DimensionCeilingAllowsItsBoundAndRefusesOnePast) {
    test::SettingsGuard guard;
    auto path = test::media("square66.mp4").string();
    config::MAX_VIDEO_DIMENSION = 66;
    EXPECT_EQ(probe_video(path).width, 66);
    config::MAX_VIDEO_DIMENSION = 65;
    EXPECT_EQ(probe_error<InputError>(path),
              "Video dimensions 66x66 exceed the 65px ceiling (MAX_VIDEO_DIMENSION in config). "
              "The file may be corrupt or hostile.");
}

TEST(ProbeVideo, SizeCeilingAllowsItsBoundAndRefusesOneByteMore) {
    TempDir dir;
    auto path = (dir / "huge.mp4").string();
    test::write_file(path, "");
    // The ceiling counts 1073741824 bytes to the GB, 53687091200 in all. One byte more is refused,
    // yet still prints as 50.0 after rounding.
    const std::uintmax_t ceiling = 50ull * 1073741824ull;
    fs::resize_file(path, ceiling);  // sparse: no disk space is used
    // At the ceiling the probe goes on to ffprobe, which finds no media in the zeros.
    EXPECT_THROW(probe_video(path), ProcessFailure);
    fs::resize_file(path, ceiling + 1);
    EXPECT_EQ(probe_error<InputError>(path),
              "Input file is 50.0 GB — larger than the 50 GB ceiling (MAX_INPUT_SIZE_GB in "
              "config).");
}

TEST(ProbeVideo, SizeIsCheckedBeforeAnyProgramRuns) {
    test::SettingsGuard guard;
    config::MAX_INPUT_SIZE_GB = 0;
    TempDir dir;
    const std::string video = test::media("speech.mkv").string();  // made by ffmpeg if need be
    // If the program were looked up first, that failure would come out in place of the size
    // message.
    test::PathGuard path(dir.path().string());                     // no ffprobe anywhere
    EXPECT_EQ(probe_error<InputError>(video),
              "Input file is 0.0 GB — larger than the 0 GB ceiling (MAX_INPUT_SIZE_GB in "
              "config).");
}

// The file is examined before ffprobe is involved, so a wrong path is a file system error and not
// a failed process.
TEST(ProbeVideo, MissingFileNamesThePath) {
    EXPECT_THAT(probe_error<FileSystemError>("/nonexistent/talk.mp4"),
                HasSubstr("/nonexistent/talk.mp4"));
}

TEST(ProbeVideo, AFileThatIsNoVideoIsExplainedWithFfprobesOwnReason) {
    TempDir dir;
    const auto empty = (dir / "empty.mp4").string();
    test::write_file(empty, "");
    const auto text = (dir / "notes.mp4").string();
    test::write_file(text, "Agenda: call to order, minutes, public comment.\n");
    // An MP4 cut short before its index (written at the end, as a recorder does).
    const auto truncated = (dir / "cut short.mp4").string();
    fs::copy_file(test::media("speech.mp4"), truncated);
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {empty, "Cannot read " + empty + " as a video: the file is empty."},
        {text, "Cannot read " + text + " as a video: Invalid data found when processing input."},
        {truncated,
         "Cannot read " + truncated + " as a video: Invalid data found when processing input."},
    };
    for (const auto& c : cases) {
        try {
            probe_video(c.path);
            // ADD_FAILURE lets the remaining cases run; FAIL would leave the test at the first
            // one.
            ADD_FAILURE() << c.path << " was read";
        } catch (const ProcessFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The error for the empty file carries a status and the command too, although its
            // wording differs from the others.
            EXPECT_NE(e.status(), 0);
            // The command stays with the error for a log.
            ASSERT_FALSE(e.command().empty());
            EXPECT_THAT(e.command()[0], HasSubstr("ffprobe"));
            // Without the prefix, ffprobe could take a name that begins with a dash as an option,
            // or one with a colon as a protocol.
            EXPECT_EQ(e.command().back(), "file:" + c.path) << "given as a file, never as typed";
        }
    }
}

// The clip is a real video, but its format is not on the list given to ffprobe, so ffprobe itself
// declines to open it.
TEST(ProbeVideo, ContainerOutsideTheGuardIsRefusedByFfprobe) {
    EXPECT_THROW(probe_video(test::media("clip.ogv").string()), ProcessFailure);
}

TEST(ProbeVideo, ProbeThatOutrunsItsTimeOutFails) {
    test::SettingsGuard guard;
    // A limit of 0 seconds has run out at once and does not mean "no limit", so no slow file is
    // needed.
    config::FFPROBE_TIMEOUT_SECONDS = 0;
    EXPECT_THROW(probe_video(test::media("speech.mkv").string()), TimeoutError);
}

// What ffprobe reports is read as the probe says, whatever the file: a recording ffprobe on
// PATH answers with a fixed JSON document and records its arguments.
class ProbeOutput : public ::testing::Test {
  protected:
    // Sets up one answer and returns the input to probe, so it has to be called before each
    // probe_video(). The script writes its arguments one to a line, replacing those of an earlier
    // run, then prints the answer.
    std::string run(const std::string& json) {
        test::write_file(dir / "answer.json", json);
        test::write_script(dir / "ffprobe", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                                "'\ncat '" + (dir / "answer.json").string() + "'");
        // The input has to exist, or probe_video() would fail before it reached the script.
        test::write_file(dir / "input.mp4", "x");
        return (dir / "input.mp4").string();
    }
    TempDir dir;
    // Declared after dir because it uses that folder, and so destroyed before it.
    test::PathGuard path{test::path_with(dir.path())};
};

TEST_F(ProbeOutput, CommandCarriesTheGuardFirst) {
    auto input = run(R"({"streams":[{"codec_type":"video","width":2,"height":2}]})");
    probe_video(input);
    // The whole argument list is compared, so adding, dropping or moving an option fails here. The
    // format list comes first, ahead of the input it restricts.
    EXPECT_EQ(test::read_file(dir / "args"),
              "-format_whitelist\n" + std::string(USER_INPUT_FORMATS) +
                  "\n-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\nfile:" + input +
                  "\n");
}

TEST_F(ProbeOutput, FieldsFallBackAsTheyShould) {
    // The first video stream counts: the audio stream is passed over and the 1x1 stream ignored.
    // With no duration in "format", the stream's 7.5 seconds become 7500 ms; the rate 0/0 becomes
    // 30.
    auto input = run(R"({"format":{},"streams":[{"codec_type":"audio"},
        {"codec_type":"video","width":640,"height":360,"duration":"7.5","r_frame_rate":"0/0"},
        {"codec_type":"video","width":1,"height":1}]})");
    auto info = probe_video(input);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.duration_ms, 7500);
    EXPECT_DOUBLE_EQ(info.fps, 30.0);
    EXPECT_EQ(info.codec, "unknown");
    EXPECT_EQ(info.container, "unknown");
}

TEST_F(ProbeOutput, FrameRateForms) {
    struct Case {
        const char* rate;
        double fps;
    };
    // A rate may be a plain number or a fraction. 0/0 cannot be divided and gives 30, as does a
    // missing rate below.
    for (const Case& c : {Case{"25", 25.0}, Case{"30000/1001", 30000.0 / 1001.0}, Case{"0/0", 30.0},
                          Case{"24/1", 24.0}}) {
        auto input = run(std::string(R"({"streams":[{"codec_type":"video","width":2,"height":2,)") +
                         R"("r_frame_rate":")" + c.rate + R"("}]})");
        EXPECT_DOUBLE_EQ(probe_video(input).fps, c.fps) << c.rate;
    }
    auto input = run(R"({"streams":[{"codec_type":"video","width":2,"height":2}]})");
    EXPECT_DOUBLE_EQ(probe_video(input).fps, 30.0);
}

TEST_F(ProbeOutput, InvalidDimensionsAreRefusedBeforeTheCeiling) {
    // The answer has several faults at once: no width, a very large height and a duration of about
    // 278 hours. The message expected is the one for the zero width, which fixes the order of the
    // checks.
    auto input = run(R"({"format":{"duration":"999999"},
        "streams":[{"codec_type":"video","width":0,"height":99999}]})");
    EXPECT_EQ(probe_error<InputError>(input),
              "Invalid video dimensions (0x99999) in " + input +
                  ". The file may be corrupt or not a supported video format.");
}

TEST_F(ProbeOutput, FormatDurationWinsAndTruncates) {
    // 3.0009 seconds are 3000.9 ms, cut to 3000 where rounding would give 3001. The stream's own 9
    // seconds are not used.
    auto input = run(R"({"format":{"duration":"3.0009","format_name":"mov,mp4"},
        "streams":[{"codec_type":"video","width":2,"height":2,"duration":"9"}]})");
    auto info = probe_video(input);
    EXPECT_EQ(info.duration_ms, 3000);
    EXPECT_EQ(info.container, "mov,mp4");
}

TEST_F(ProbeOutput, UnreadableOutputIsAParseError) {
    EXPECT_THROW(probe_video(run("not json")), ParseError);
    // A value that is present but not a number is an error; the fallbacks serve missing values and
    // the rate 0/0.
    EXPECT_THROW(probe_video(run(R"({"format":{"duration":"soon"},"streams":[{"codec_type":"video",
            "width":2,"height":2}]})")),
                 ParseError);
    EXPECT_THROW(probe_video(run(R"({"streams":[{"codec_type":"video","width":2,"height":2,
            "r_frame_rate":"fast"}]})")),
                 ParseError);
}

}  // namespace
}  // namespace elvora::media_tools
