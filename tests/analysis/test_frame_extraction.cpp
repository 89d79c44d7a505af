/*
 * Runs extract_frames on sample videos, and on short shell scripts that take ffmpeg's place on the
 * PATH where the command line or the collecting of files is under test. A fixture supplies a
 * guarded home and a fresh frames workspace, and the tests read back the candidates, their files
 * or the error text. The refusal tests first bring a folder into a bad state and then expect an
 * exact message. One test chains extraction with hashing, deduplication, grouping, thinning and
 * cleanup, in the order these steps depend on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/image.hpp"
#include "analysis/frames/phash.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"
#include "system/workspace.hpp"

namespace elvora::frames {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::vector<std::int64_t> timestamps(const Candidates& candidates) {
    std::vector<std::int64_t> times;
    for (const auto& c : candidates)
        times.push_back(c->timestamp_ms);
    return times;
}

std::vector<std::int64_t> next_timestamps(const Candidates& candidates) {
    std::vector<std::int64_t> times;
    for (const auto& c : candidates)
        times.push_back(c->next_timestamp_ms.value_or(-1));
    return times;
}

// The order of members matters: home must be in place before create_frames_workspace runs in the
// initialiser of workspace. A name before :: is looked up among namespaces and types only, so the
// member called workspace doesn't hide the namespace.
class Extraction : public ::testing::Test {
  protected:
    fs::path frames() const { return workspace::workspace_frames_dir(workspace); }
    test::HomeGuard home;
    fs::path workspace = workspace::create_frames_workspace();
    std::string video = test::media("speech.mkv").string();
};

TEST_F(Extraction, EveryThreeSecondsOfTheWholeVideo) {
    std::vector<std::string> messages;
    auto candidates = extract_frames(video, workspace, 3.0, 0, std::nullopt,
                                     [&](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(timestamps(candidates), (std::vector<std::int64_t>{0, 3000, 6000, 9000}));
    // Each frame's next time is the time of the frame after it, and the last one's is the end of
    // the range. phash and is_duplicate are still unset at this point; the selection steps fill
    // them in.
    EXPECT_EQ(next_timestamps(candidates), (std::vector<std::int64_t>{3000, 6000, 9000, 12000}));
    EXPECT_EQ(candidates[0]->frame_path, (frames() / "frame_00000001.jpg").string());
    EXPECT_FALSE(candidates[0]->phash.has_value());
    EXPECT_FALSE(candidates[0]->is_duplicate);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Extracting frames (single pass, 1 frame every 3s)...",
                                        "Extracted 4 frames"}));
    // Every frame is scaled to FRAME_MAX_WIDTH, here up from 160 pixels wide.
    auto frame = image::decode_jpeg(candidates[0]->frame_path);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 960);
    EXPECT_EQ(test::read_file(frames() / ".elvora_frames"),
              "Created by Elvora. Files in this folder are deleted automatically.\n");
    struct stat marker {};
    ::lstat((frames() / ".elvora_frames").c_str(), &marker);
    EXPECT_EQ(marker.st_mode & 07777, 0644u);
}

TEST_F(Extraction, IntervalAndWidthComeFromTheSettings) {
    test::SettingsGuard guard;
    config::FRAME_INTERVAL_SECONDS = 2.5;
    config::FRAME_MAX_WIDTH = 320;
    std::vector<std::string> messages;
    auto candidates = extract_frames(video, workspace, std::nullopt, 0, 8000,
                                     [&](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(timestamps(candidates).front(), 0);
    EXPECT_EQ(timestamps(candidates)[1], 2500);
    // Frames every 2500 ms fall at 0, 2500, 5000 and 7500; the last is cut off at the end of the
    // range, 8000, and doesn't run on to 10000.
    EXPECT_EQ(candidates.back()->next_timestamp_ms, 8000);
    EXPECT_EQ(messages.front(), "Extracting frames (single pass, 1 frame every 2.5s)...");
    EXPECT_EQ(image::decode_jpeg(candidates[0]->frame_path).width, 320);
}

// Times stay those of the whole video while file numbers count from the start of the range.
// Turning a file number into a time without adding the start would be a minute off here.
TEST_F(Extraction, AStartPastOneMinuteNumbersFilesFromOne) {
    auto candidates =
        extract_frames(test::media("long.mkv").string(), workspace, 3.0, 60000, 66000);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0]->timestamp_ms, 60000);
    EXPECT_EQ(fs::path(candidates[0]->frame_path).filename(), "frame_00000001.jpg");
    EXPECT_EQ(candidates.back()->next_timestamp_ms, 66000);
}

TEST_F(Extraction, AFrameFolderOfOursWithOldFramesIsReused) {
    fs::create_directories(frames());
    test::write_file(frames() / ".elvora_frames", std::string(workspace::FRAMES_MARKER_TEXT));
    test::write_file(frames() / "frame_00000001.jpg", "old");
    auto candidates = extract_frames(video, workspace, 3.0, 0, 3000);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_NE(test::read_file(candidates[0]->frame_path), "old");
}

TEST_F(Extraction, AnEmptyFolderGetsAMarker) {
    fs::create_directories(frames());
    EXPECT_EQ(extract_frames(video, workspace, 3.0, 0, 3000).size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(frames() / ".elvora_frames"));
}

TEST_F(Extraction, FfmpegCommandIsExactlyTheSinglePass) {
    test::TempDir bin;
    // The script writes its arguments to a file, one per line, and makes no frames. The
    // redirection starts the file anew each time, so the second check sees the second command
    // alone.
    test::write_script(bin / "ffmpeg", "printf '%s\\n' \"$@\" > '" + (bin / "args").string() + "'");
    test::PathGuard path(test::path_with(bin.path()));
    extract_frames(video, workspace, 3.0, 0, 3723456);
    // Times go from milliseconds to seconds, 3723456 to 3723.456, and the rate is one over the
    // interval, 1 / 3 here and 1 / 5 = 0.2 below. The file: prefix keeps ffmpeg from reading a
    // path with a colon as a protocol, and scale=1280:-2 keeps the proportions with an even
    // height.
    EXPECT_EQ(test::read_file(bin / "args"),
              "-format_whitelist\n" + std::string(media_tools::USER_INPUT_FORMATS) +
                  "\n-ss\n0.0\n-to\n3723.456\n-i\nfile:" + video +
                  "\n-vf\nfps=fps=0.3333333333333333:round=up:start_time=0,scale=1280:-2\n-q:v\n3\n-y\n" +
                  (frames() / "frame_%08d.jpg").string() + "\n");
    extract_frames(video, workspace, 5.0, 60000, 61000);
    EXPECT_THAT(test::read_file(bin / "args"),
                HasSubstr("-ss\n60.0\n-to\n61.0\n-i\nfile:" + video + "\n-vf\nfps=fps=0.2:round=up:start_time=0,scale=1280:-2"));
}

// A stand-in ffmpeg that writes a given set of frame files, to see how they are collected.
class WrittenFiles : public Extraction {
  protected:
    // The script's loop leaves the last argument in out, which is the output pattern, and takes
    // its folder as dir for the shell lines passed in. The PathGuard is local, so the changed PATH
    // covers this one call. The range is fixed at 10 s with a frame every 3 s.
    Candidates run_with(const std::string& writes) {
        test::write_file(bin / "frame.jpg", "jpeg data");
        test::write_script(bin / "ffmpeg",
                           "out=\"\"; for a in \"$@\"; do out=\"$a\"; done\n"
                           "dir=$(dirname \"$out\")\n" +
                               writes);
        test::PathGuard path(test::path_with(bin.path()));
        return extract_frames(video, workspace, 3.0, 0, 10000);
    }
    std::string copy(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%08d.jpg", n);
        return "cp '" + (bin / "frame.jpg").string() + "' \"$dir/" + name + "\"\n";
    }
    test::TempDir bin;
};

TEST_F(WrittenFiles, TenSecondsEveryThreeGivesFourFramesAndIgnoresTheRest) {
    // Starts at 0, 3, 6 and 9 s lie inside the 10 s range; a fifth file would stand for 12 s and
    // is left out although it exists.
    auto candidates = run_with(copy(1) + copy(2) + copy(3) + copy(4) + copy(5));
    EXPECT_EQ(timestamps(candidates), (std::vector<std::int64_t>{0, 3000, 6000, 9000}));
    EXPECT_EQ(next_timestamps(candidates), (std::vector<std::int64_t>{3000, 6000, 9000, 10000}));
}

TEST_F(WrittenFiles, AnEmptyOrMissingFileEndsTheList) {
    // Files are taken in number order up to the first that is empty or absent, so the good fourth
    // file is not used. The last frame taken then lasts to the end of the range, 10000, and not to
    // 6000.
    auto empty_third = run_with(copy(1) + copy(2) + ": > \"$dir/frame_00000003.jpg\"\n" + copy(4));
    EXPECT_EQ(timestamps(empty_third), (std::vector<std::int64_t>{0, 3000}));
    EXPECT_EQ(empty_third.back()->next_timestamp_ms, 10000);
    // Clears the first run's frames, or its frame 2 could fill the gap that the second run is
    // meant to have.
    fs::remove_all(frames());
    auto gap = run_with(copy(1) + copy(3));
    EXPECT_EQ(timestamps(gap), (std::vector<std::int64_t>{0}));
}

TEST_F(WrittenFiles, AFailingFfmpegEndsTheOperation) {
    EXPECT_THROW(run_with("echo broken >&2; exit 1"), ProcessFailure);
}

// ---- Folders that are not ours ----------------------------------------------------------

TEST_F(Extraction, LinkedFramesFolderIsRefused) {
    fs::create_directories(home.home() / "elsewhere");
    fs::create_directory_symlink(home.home() / "elsewhere", frames());
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "The frames folder is a symlink and cannot be used: " + frames().string() +
            ". Remove it or choose a different output folder.");
}

TEST_F(Extraction, HostileAncestorIsRefused) {
    // The open folder is the parent of the workspace and not the workspace itself, so the check
    // has to look further up the path; the message names the ancestor that needs the chmod.
    fs::path shared = home.home() / "shared";
    fs::create_directories(shared / "project");
    fs::permissions(shared, fs::perms::all);
    EXPECT_EQ(
        test::error_message<InputError>(
            [&] { extract_frames(video, shared / "project", 3.0, 0, 3000); }),
        "The folder " + shared.string() +
            " can be changed by other accounts on this computer, so anything written below it "
            "can be swapped while Elvora is working. Choose an output folder somewhere "
            "else, or run: chmod go-w '" +
            shared.string() + "'");
}

// Two checks in turn on one folder. The mode is put back to 0755 before the owner changes, or the
// message about write access could come again in place of the one about ownership. Without root
// the test ends after the first half.
TEST_F(Extraction, ForeignOrOpenFramesFolderIsRefused) {
    fs::create_directories(frames());
    ::chmod(frames().c_str(), 0775);
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "The frames folder can be written to by other accounts on this computer, so what lands "
        "in it cannot be trusted: " +
            frames().string() + ". Choose a different output folder, or run: chmod go-w '" +
            frames().string() + "'");
    ::chmod(frames().c_str(), 0755);
    if (!test::give_to_nobody(frames()))
        GTEST_SKIP() << "changing a folder's owner needs root";
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "The frames folder belongs to another user account and cannot be used: " +
            frames().string() +
            ". Elvora writes and deletes files in there, so it only ever uses a folder it "
            "owns. Choose a different output folder, or move that one aside.");
}

TEST_F(Extraction, UsersFolderWithoutMarkerIsRefused) {
    fs::create_directories(frames());
    test::write_file(frames() / "notes.txt", "mine");
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "The output location already contains a non-empty 'frames' folder not created by "
        "Elvora: " +
            frames().string() + ". Choose a different output folder or move that folder aside.");
    EXPECT_EQ(test::read_file(frames() / "notes.txt"), "mine");
}

TEST_F(Extraction, PlantedMarkerIsRefused) {
    fs::create_directories(frames());
    // The text behind the link is exactly right, so the refusal rests on the marker being a link
    // and not on what it says.
    test::write_file(home.home() / "marker", std::string(workspace::FRAMES_MARKER_TEXT));
    fs::create_symlink(home.home() / "marker", frames() / ".elvora_frames");
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "The frames folder's ownership marker is not a regular file (symlink or special "
        "file planted?): " +
            (frames() / ".elvora_frames").string() +
            ". Choose a different output folder or move that folder aside.");
}

TEST_F(Extraction, PlantedFrameNamesAreRefusedBeforeFfmpegRuns) {
    fs::create_directories(frames());
    test::write_file(frames() / ".elvora_frames", std::string(workspace::FRAMES_MARKER_TEXT));
    test::write_file(home.home() / "precious", "keep");
    // A range of 3 s needs frame 1 only, yet a link under the name of frame 2 is enough to refuse:
    // the names already in the folder count, not just those about to be written.
    fs::create_symlink(home.home() / "precious", frames() / "frame_00000002.jpg");
    const std::string tail =
        "). Elvora never writes those, so something else put them there and writing frames "
        "would write through them. Choose a different output folder, or delete that 'frames' "
        "folder and try again.";
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "Some frame files in " + frames().string() +
            " are symlinks or special files rather than images (frame_00000002.jpg" + tail);
    // The links are created out of order, so the message below shows that names are sorted and
    // that after three of them an ellipsis stands for the rest.
    for (const char* name : {"frame_00000004.jpg", "frame_00000001.jpg", "frame_00000003.jpg"}) {
        fs::create_symlink(home.home() / "precious", frames() / name);
    }
    EXPECT_EQ(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, 3000); }),
        "Some frame files in " + frames().string() +
            " are symlinks or special files rather than images (frame_00000001.jpg, "
            "frame_00000002.jpg, frame_00000003.jpg…" +
            tail);
    EXPECT_EQ(test::read_file(home.home() / "precious"), "keep");
}

TEST_F(Extraction, NotEnoughSpaceIsRefusedBeforeFfmpegRuns) {
    // A range of 30 years: far more frames than any disk holds.
    const std::int64_t end_ms = 1000LL * 3600 * 24 * 365 * 30;
    // 946,080,000,000 ms at one frame per 3000 ms makes 315,360,000 frames. The count comes from
    // the range asked for, not from the length of the video, and the sizes are matched as patterns
    // because they depend on the disk.
    EXPECT_THAT(
        test::error_message<InputError>([&] { extract_frames(video, workspace, 3.0, 0, end_ms); }),
        MatchesRegex("Not enough free disk space for frame extraction: about "
                     "[0-9]+\\.[0-9] GB is needed for ~315360000 frames, but only "
                     "[0-9]+\\.[0-9] GB is available at .*/frames\\."));
    EXPECT_FALSE(fs::exists(frames() / "frame_00000001.jpg"));
}

// The order of calls matters: hashes must exist before anything is compared, grouping and thinning
// work on the survivors of the step before, and cleanup comes last because thinning still opens
// the files. The lists share their records, so marks set through unique can be read back through
// all.
TEST_F(Extraction, SelectionOnASlideshowKeepsEachNewSlideAndThinsThePan) {
    auto all = extract_frames(test::media("slideshow.mp4").string(), workspace, 1.0);
    ASSERT_EQ(all.size(), 24u);
    compute_hashes(all);
    deduplicate(all);
    auto unique = get_unique_candidates(all);
    group_similar_runs(unique);
    unique = get_unique_candidates(unique);
    thin_scene_frames(unique);
    cleanup_duplicate_frames(all);
    auto reason = [&](std::size_t second) { return all[second]->skip_reason.value_or("-"); };
    // The static slide: only its first frame.
    EXPECT_EQ(reason(0), "-");
    for (std::size_t s = 1; s < 6; ++s)
        EXPECT_EQ(reason(s), "duplicate-hash") << s;
    // Each state of the built-up slide once.
    for (std::size_t s : {6, 8, 10})
        EXPECT_EQ(reason(s), "-") << s;
    for (std::size_t s : {7, 9, 11})
        EXPECT_EQ(reason(s), "duplicate-hash") << s;
    // The pan drifts a little each second: its first frame is kept, some are dropped as
    // earlier versions of a drifting run, and what is dropped has lost its file.
    EXPECT_EQ(reason(12), "-");
    std::size_t grouped = 0, kept = 0;
    for (std::size_t s = 12; s < 24; ++s) {
        grouped += reason(s) == "grouped-earlier-version";
        kept += reason(s) == "-";
        EXPECT_EQ(all[s]->frame_path.empty(), all[s]->is_duplicate) << s;
    }
    EXPECT_GE(grouped, 1u);
    EXPECT_LT(kept, 12u);
}

// ---- Each frame is the picture on screen at its time ---------------------------------------

// The time a clock video's frame shows (see its recipe): 16 binary digits of milliseconds,
// lowest first, each a block one sixteenth of the width.
std::int64_t time_shown(const std::string& frame_path) {
    const auto frame = image::to_grey(image::decode_jpeg(frame_path));
    // At 1280 pixels a block is 80 wide, and bit 3 is read at x = 3 × 80 + 40 = 280. The middle of
    // a block is the part least touched by the blur that scaling and JPEG leave at its edges.
    // Sixteen bits reach 65535 ms, so later times can't be told apart.
    const int block = frame.width / 16;
    std::int64_t ms = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (frame.at(bit * block + block / 2, frame.height / 2) > 128)
            ms |= std::int64_t{1} << bit;
    }
    return ms;
}

struct ClockCase {
    const char* video;
    double interval;
    std::int64_t start_ms;
    std::int64_t frame_ms;  // the longest time one frame stays on screen
};

class FrameTimes : public Extraction, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(FrameTimes, EachFrameIsThePictureOnScreenAtItsTime) {
    const ClockCase& c = GetParam();
    auto candidates = extract_frames(test::media(c.video).string(), workspace, c.interval,
                                     c.start_ms, std::nullopt);
    ASSERT_GE(candidates.size(), 5u);
    for (const auto& candidate : candidates) {
        const std::int64_t shown = time_shown(candidate->frame_path);
        // The frame on screen at that time, or where the range starts between two frames,
        // the first one after it: either way less than one frame's length away.
        EXPECT_LT(std::abs(shown - candidate->timestamp_ms), c.frame_ms)
            << c.video << " at " << candidate->timestamp_ms << " shows " << shown;
    }
}

// The last number of each case is the tolerance: 40 ms is one frame at 25 per second, and 34 is
// the 33.4 ms of 29.97 per second rounded up.
INSTANTIATE_TEST_SUITE_P(
    ClockVideos, FrameTimes,
    ::testing::Values(ClockCase{"clock25.mp4", 3.0, 0, 40}, ClockCase{"clock25.mp4", 2.5, 4000, 40},
                      ClockCase{"clock2997.mp4", 3.0, 0, 34},
                      ClockCase{"clock2997.mp4", 1.0, 7000, 34},
                      ClockCase{"clock_vfr.mkv", 1.5, 0, 101},
                      ClockCase{"clock_vfr.mkv", 0.7, 8000, 101}),
    [](const ::testing::TestParamInfo<ClockCase>& tested) {
        // Test names may hold letters, digits and underscores only, so the dot of the file name is
        // replaced: clock25_mp4_every_3000ms_from_0ms. Interval and start belong in the name
        // because it must be unique and each video is used twice.
        std::string name = fmt::format("{}_every_{}ms_from_{}ms", tested.param.video,
                                       std::llround(tested.param.interval * 1000),
                                       tested.param.start_ms);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

// 10 s at one frame every 3 s counts as 3, while extraction returns 4 frames for that range, so
// the result serves as an estimate and not as the number of files to expect. The floor of 1 covers
// an empty range.
TEST(EstimatedFrames, AtLeastOneEvenForAShortRange) {
    EXPECT_EQ(_estimated_frame_count(0, 1000, 3.0), 1);
    EXPECT_EQ(_estimated_frame_count(0, 0, 3.0), 1);
    EXPECT_EQ(_estimated_frame_count(0, 10000, 3.0), 3);
    EXPECT_EQ(_estimated_frame_count(60000, 3660000, 5.0), 720);
}

TEST_F(Extraction, ProbeFailuresEndTheOperation) {
    EXPECT_THROW(extract_frames(test::media("tone.wav").string(), workspace, 3.0), InputError);
    EXPECT_THROW(extract_frames(video, workspace, 0.0), ValidationError);
}

}  // namespace
}  // namespace elvora::frames
