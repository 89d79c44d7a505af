// Sudden death: elvora mix and elvora analyze killed with SIGKILL at random moments of a short
// meeting. After each kill a user must find every file under a deliverable's name whole (or no
// file), no program of the killed run still working, and a next run that succeeds and leaves
// no unfinished file behind. FAULT_ITERATIONS sets the number of kills (10 by default);
// FAULT_SEED repeats a run's moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "demo/sample_meeting.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

// The processes whose parent is this one (orphans come here: this process is their
// subreaper), zombies reaped on the way; those still running are answered.
std::vector<pid_t> living_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> living;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != "Z")
            living.push_back(std::stoi(name));
    }
    return living;
}

// What a finished file under a deliverable's name must be: JSON that parses, media that
// ffprobe reads to the end with the duration of the complete run's file, text as complete.
struct Reference {
    std::map<std::string, double> seconds;    // media file -> duration
    std::map<std::string, std::string> text;  // WebVTT file -> content
};

double media_seconds(const fs::path& media) {
    const auto probe = test::ffprobe(media, {"-show_entries", "format=duration"});
    if (!probe.contains("format"))
        return -1;
    return std::stod(probe["format"]["duration"].get<std::string>());
}

Reference reference_of(const fs::path& folder) {
    Reference reference;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if (extension == ".mp3" || extension == ".mp4")
            reference.seconds[name] = media_seconds(entry.path());
        else if (extension == ".vtt")
            reference.text[name] = test::read_file(entry.path());
    }
    return reference;
}

// Every file in the folder is whole; the unfinished ones (".elvora-tmp-…") are left aside.
void expect_whole(const fs::path& folder, const Reference& reference, const std::string& when) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".elvora-tmp-") || entry.is_directory())
            continue;
        const std::string extension = entry.path().extension().string();
        if (extension == ".json") {
            EXPECT_FALSE(json::parse(test::read_file(entry.path()), nullptr, false).is_discarded())
                << when << ": " << name << " is not whole JSON";
        } else if (reference.seconds.contains(name)) {
            EXPECT_NEAR(media_seconds(entry.path()), reference.seconds.at(name), 0.1)
                << when << ": " << name;
        } else if (reference.text.contains(name)) {
            EXPECT_EQ(test::read_file(entry.path()), reference.text.at(name)) << when << ": " << name;
        }
    }
}

std::vector<std::string> unfinished_files(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".elvora-tmp-"))
            left.push_back(entry.path().filename().string());
    }
    return left;
}

// A 14 s meeting of two slides, each with a pause in its speech.
fs::path generated_meeting(const fs::path& dir) {
    demo::Slide first;
    first.title = "Budget Hearing";
    first.lines = {"Item 1 of the evening", "Public comment open"};
    demo::Slide second = first;
    second.title = "Budget Vote";
    second.lines = {"Motion carried", "Yes: 4 No: 1"};
    second.dark = true;
    demo::render_slide(first, dir / "first.jpg");
    demo::render_slide(second, dir / "second.jpg");
    const fs::path meeting = dir / "meeting.mp4";
    test::slides_video(meeting, {{dir / "first.jpg", 7}, {dir / "second.jpg", 7}},
                       {{3.5, 7.0}, {10.5, 14.0}});
    return meeting;
}

// Scratch workspaces (a run's speech and decoded sound) that are still there.
int scratch_workspaces() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(workspace::app_workspace_root())) {
        if (fs::exists(entry.path() / std::string(workspace::SCRATCH_MARKER_NAME)))
            ++count;
    }
    return count;
}

TEST(FaultLoop, KilledRunsLeaveWholeFilesOrNoneAndTheNextRunSucceeds) {
    const unsigned seed = static_cast<unsigned>(setting("FAULT_SEED", std::random_device{}()));
    const int iterations = setting("FAULT_ITERATIONS", 10);
    std::printf("fault loop: seed %u, %d kills (FAULT_SEED=%u repeats them)\n", seed, iterations,
                seed);
    std::mt19937 random(seed);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    // The runs' temporary area, where nothing of a killed run may stay either.
    test::TempDir temporary_area;
    test::EnvGuard tmpdir{"TMPDIR", temporary_area.path().string()};
    const fs::path meeting = generated_meeting(dir.path());

    // One complete run of each, timed: the kills fall anywhere inside such a run.
    const fs::path analysis_out = dir / "analysis";
    const fs::path mix_out = dir / "mix";
    const std::vector<std::string> analyze = {test::elvora_path(), "--describer", "local",
                                              "analyze", meeting.string(), "--mode", "both",
                                              "--out", analysis_out.string()};
    const fs::path review = analysis_out / "meeting_elvora_review.json";
    const std::vector<std::string> mix = {test::elvora_path(), "mix", review.string(), "--out",
                                          mix_out.string()};
    auto run_whole = [](const std::vector<std::string>& command) {
        const auto started = Clock::now();
        const auto result = test::run_program(command, 300);
        EXPECT_EQ(result.status, 0) << result.err;
        return std::chrono::duration<double>(Clock::now() - started).count();
    };
    const double analyze_seconds = run_whole(analyze);
    ASSERT_TRUE(fs::exists(review));
    const double mix_seconds = run_whole(mix);
    const Reference reference = reference_of(mix_out);
    ASSERT_FALSE(reference.seconds.empty()) << "the complete mix wrote no media";

    for (int i = 0; i < iterations; ++i) {
        const bool mixing = i % 2 == 0;
        const auto& command = mixing ? mix : analyze;
        const fs::path out = mixing ? mix_out : analysis_out;
        const double length = mixing ? mix_seconds : analyze_seconds;
        const int moment_ms = std::uniform_int_distribution<int>(
            0, static_cast<int>(length * 1000))(random);
        const std::string when = fmt::format("kill {} of {} at {} ms", i + 1,
                                             mixing ? "mix" : "analyze", moment_ms);
        SCOPED_TRACE(when);

        auto child = subprocess_tracker::ChildProcess::start_reading_stdout(command);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms));
        ::kill(child->pid(), SIGKILL);
        child->wait();
        // The killed run's programs end on their own once it is gone: given ten seconds.
        auto living = living_children();
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !living.empty() && std::chrono::steady_clock::now() < until; living = living_children())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_THAT(living, ::testing::IsEmpty())
            << when << ": a program of the killed run is still working";
        expect_whole(out, reference, when);
        std::printf("%s: %zu unfinished files left, %zu programs still running\n", when.c_str(),
                    unfinished_files(out).size(), living.size());

        run_whole(command);
        EXPECT_THAT(unfinished_files(out), ::testing::IsEmpty()) << when;
        EXPECT_EQ(scratch_workspaces(), 0) << when << ": the killed run's working files are left";
        EXPECT_THAT(test::listing(temporary_area.path()), ::testing::IsEmpty())
            << when << ": the killed run left files in the temporary area";
        expect_whole(out, reference, when + ", then a whole run");
    }
    std::printf("fault loop: %d kills, seed %u\n", iterations, seed);
}

// A disk that fills up in the middle of a mix, and a folder that cannot be written at all: the
// mix fails with the reason, leaves no unfinished file and nothing half-written under a final
// name, and once there is room again the next mix succeeds.
TEST(FaultLoop, AMixIntoAFolderThatFillsUpOrIsReadOnlyFailsCleanly) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    const fs::path meeting = generated_meeting(dir.path());
    const fs::path analysis_out = dir / "analysis";
    const auto analyzed = test::run_program({test::elvora_path(), "--describer", "local", "analyze",
                                             meeting.string(), "--mode", "both", "--out",
                                             analysis_out.string()},
                                            300);
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    const fs::path review = analysis_out / "meeting_elvora_review.json";
    auto mix_into = [&](const fs::path& out) {
        return test::run_program({test::elvora_path(), "mix", review.string(), "--out", out.string()},
                                 300);
    };
    const fs::path whole_out = dir / "whole";
    ASSERT_EQ(mix_into(whole_out).status, 0);
    const Reference reference = reference_of(whole_out);
    std::uintmax_t written = 0;
    for (const auto& entry : fs::directory_iterator(whole_out))
        written += entry.file_size();

    // Room for about half of what the mix writes: refused before any work, with both figures.
    const fs::path full = dir / "full";
    test::TmpfsMount full_mount(full, "size=8m,mode=0755");
    if (!full_mount.mounted())
        GTEST_SKIP() << "mounting a tmpfs was refused here (root is needed)";
    const fs::path filler = full / "filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, '\0');
        while (fs::space(full).available > written / 2 + block.size() && fill.write(block.data(), block.size()))
            fill.flush();
    }
    const auto refused_early = mix_into(full);
    EXPECT_EQ(refused_early.status, 1) << refused_early.err;
    EXPECT_THAT(refused_early.err,
                ::testing::HasSubstr("ERROR: Not enough free space in the output folder"));
    EXPECT_THAT(refused_early.err, ::testing::Not(::testing::HasSubstr("Mixing ")));
    EXPECT_EQ(test::listing(full), std::vector<std::string>{"filler"});
    fs::remove(filler);

    // The disk fills while the deliverables are written (another program takes the room once
    // the check has passed): every file is whole or absent.
    test::TempDir bin;
    test::write_script(bin / "ffmpeg", "if [ ! -e '" + (bin / "filled").string() +
                                           "' ]; then : > '" + (bin / "filled").string() +
                                           "'; dd if=/dev/zero of='" + filler.string() +
                                           "' bs=64k 2>/dev/null; fi\nexec /usr/bin/ffmpeg \"$@\"");
    std::string filled_err;
    {
        test::PathGuard path(test::path_with(bin.path()));
        const auto filled = mix_into(full);
        EXPECT_EQ(filled.status, 1) << filled.err;
        filled_err = filled.err;
    }
    EXPECT_TRUE(fs::exists(bin / "filled")) << "the disk was not filled during the mix";
    EXPECT_THAT(filled_err, ::testing::HasSubstr("No space left on device"));
    EXPECT_THAT(unfinished_files(full), ::testing::IsEmpty());
    expect_whole(full, reference, "mix into a disk that fills up");
    fs::remove(filler);
    const auto with_room = mix_into(full);
    EXPECT_EQ(with_room.status, 0) << with_room.err;
    expect_whole(full, reference, "mix once there is room again");
    EXPECT_EQ(reference_of(full).seconds.size(), reference.seconds.size());

    const fs::path read_only = dir / "read_only";
    test::TmpfsMount read_only_mount(read_only, "ro,size=1m,mode=0755");
    ASSERT_TRUE(read_only_mount.mounted());
    const auto refused = mix_into(read_only);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("Read-only file system"));
    EXPECT_THAT(test::listing(read_only), ::testing::IsEmpty());
}

}  // namespace
