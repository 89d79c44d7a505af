/*
 * Checks the private run folders kept under the application's data folder, from their creation and
 * the tests of owner, mode and links, through locks and purging by age, to the deletion of frame
 * files. Many cases first change something on disk, such as a mode, an owner, an age or a link,
 * and then call again, because the code has to judge a folder as it finds it. Deletion is checked
 * from both sides: what has to go and what has to stay. The frame tests add a marker file, without
 * which frames are left alone.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/workspace.hpp"

namespace elvora::workspace {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

using test::age_days;

// GoogleTest builds a new fixture object for each test, so home is set up before the body and torn
// down after it. Tests that count the entries of the workspace root rely on starting with none.
class Workspace : public ::testing::Test {
  protected:
    test::HomeGuard home;
};

TEST(FrameFileName, OnlyFrameDigitsJpg) {
    // The number has no fixed width. 99999999999 does not fit a 32-bit integer, so a check that
    // parsed the digits into one would wrongly refuse it.
    for (const char* good : {"frame_1.jpg", "frame_00000123.jpg", "frame_99999999999.jpg"}) {
        EXPECT_TRUE(is_frame_file_name(good)) << good;
    }
    // The whole name has to match, so an extra letter in front or .bak behind spoils it, and the
    // extension is case-sensitive. The last name holds a digit that is not ASCII, which does not
    // count as a digit here.
    for (const char* bad :
         {"frame_1.png", "frame_.jpg", "xframe_1.jpg", "frame_1.jpg.bak", "frame_1a.jpg",
          "frame_-1.jpg", "frame_1.JPG", ".elvora_frames", "frame_١.jpg"}) {
        EXPECT_FALSE(is_frame_file_name(bad)) << bad;
    }
}

TEST_F(Workspace, AppSupportDirIsCreatedPrivateAndTightened) {
    fs::path folder = app_support_dir();
    EXPECT_EQ(folder, home.application_folder());
    EXPECT_EQ(test::mode_of(folder), 0700u);
    ::chmod(folder.c_str(), 0755);
    // The folder exists by now with mode 0755; this second call has to repair an existing folder,
    // not just create new ones with 0700.
    app_support_dir();
    EXPECT_EQ(test::mode_of(folder), 0700u);
}

TEST_F(Workspace, AppSupportDirOfAnotherAccountIsLeftAlone) {
    fs::path folder = app_support_dir();
    ::chmod(folder.c_str(), 0755);
    // Root may chmod folders of any account, so when this test runs, a mode that stays 0755 means
    // the owner was looked at, not that a chmod was tried and failed.
    if (!test::give_to_nobody(folder))
        GTEST_SKIP() << "changing a folder's owner needs root";
    app_support_dir();
    EXPECT_EQ(test::mode_of(folder), 0755u);
}

TEST_F(Workspace, XdgDataHomeMustBeAbsolute) {
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative value is passed over as if the variable were unset, which keeps the data folder
    // from depending on the current directory.
    EXPECT_EQ(app_support_dir(), home.home() / ".local" / "share" / "Elvora");
}

TEST_F(Workspace, RootIsCreatedAndGroupWriteIsTightened) {
    fs::path root = app_workspace_root();
    EXPECT_EQ(root, home.application_folder() / "workspaces");
    EXPECT_EQ(test::mode_of(root), 0700u);
    ::chmod(root.c_str(), 0770);
    // A group-writable root of our own is tightened and used, unlike the linked and foreign roots
    // below, which end in an error.
    EXPECT_EQ(app_workspace_root(), root);
    EXPECT_EQ(test::mode_of(root), 0700u);
}

TEST_F(Workspace, RootRefusals) {
    fs::path root = home.application_folder() / "workspaces";
    fs::create_directories(home.application_folder());
    fs::create_directory(home.home() / "elsewhere");
    // The link leads to an ordinary folder of the same user, so the refusal is about the link
    // itself and not about where it points.
    fs::create_directory_symlink(home.home() / "elsewhere", root);
    EXPECT_EQ(test::error_message([] { app_workspace_root(); }),
              "Elvora's workspace folder is a symlink and cannot be used: " + root.string() +
                  ". Remove it and try again.");
}

TEST_F(Workspace, RootOfAnotherAccountIsRefused) {
    fs::path root = home.application_folder() / "workspaces";
    // The root is made by hand, so the first call that meets it already finds the foreign owner.
    fs::create_directories(root);
    if (!test::give_to_nobody(root))
        GTEST_SKIP() << "changing a folder's owner needs root";
    EXPECT_EQ(test::error_message([] { app_workspace_root(); }),
              "Elvora's workspace folder belongs to another user account: " + root.string() +
                  ". Remove it and try again.");
}

// Write permission on a folder lets other accounts rename or replace what lies in it, so a private
// mode further down is not enough and the folders above the root have to be checked too.
TEST_F(Workspace, RootBelowAHostileFolderIsRefused) {
    ::chmod(home.home().c_str(), 0777);
    ::unsetenv("XDG_DATA_HOME");  // the application folder is then below HOME
    EXPECT_EQ(
        test::error_message([] { app_workspace_root(); }),
        "The folder " + home.home().string() +
            " can be changed by other accounts on this computer, so Elvora's private workspace "
            "underneath it cannot be trusted. Run: chmod go-w '" +
            home.home().string() + "'");
    // Where app_workspace_root throws, these two calls answer quietly: false for the question and
    // 0 for the purge, so their callers need no handler for this case.
    EXPECT_FALSE(is_app_workspace(home.home() / ".local/share/Elvora/workspaces/run-x"));
    EXPECT_EQ(purge_stale_workspaces(), 0);
}

TEST_F(Workspace, CreateGivesFreshPrivateRunFolders) {
    fs::path a = create_frames_workspace();
    fs::path b = create_frames_workspace();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), app_workspace_root());
    EXPECT_THAT(a.filename().string(), StartsWith("run-"));
    // The 4 is the length of "run-"; at least 16 more characters have to follow it.
    EXPECT_GE(a.filename().string().size(), 4u + 16u);
    EXPECT_EQ(test::mode_of(a), 0700u);
    EXPECT_TRUE(fs::is_empty(a));
    EXPECT_EQ(workspace_frames_dir(a), a / "frames");
    EXPECT_EQ(workspace_tts_dir(a), a / "tts");
    EXPECT_EQ(frames_dir_for("/out"), fs::path("/out/frames"));
}

TEST_F(Workspace, IsAppWorkspaceOnlyForOurOwnRunFolders) {
    fs::path ws = create_frames_workspace();
    fs::path root = app_workspace_root();
    EXPECT_TRUE(is_app_workspace(ws));
    // The dot makes this path differ from ws as text although it names the same folder, so plain
    // text comparison would not do.
    EXPECT_TRUE(is_app_workspace(root / "." / ws.filename()));

    fs::create_directory(root / "other");
    fs::create_directories(home.home() / "run-elsewhere");
    fs::create_directory_symlink(ws, root / "run-link");
    test::write_file(root / "run-file", "x");
    // Each path misses something: the empty path, the root itself, a name without the prefix, a
    // place outside the root, a link to a real workspace, a folder that does not exist, and a
    // plain file.
    for (const fs::path& path : {fs::path(), root, root / "other", home.home() / "run-elsewhere",
                                 root / "run-link", root / "run-missing", root / "run-file"}) {
        EXPECT_FALSE(is_app_workspace(path)) << path;
    }
}

TEST_F(Workspace, ARunFolderOfAnotherAccountIsNotOurs) {
    // The prefix and the place under the root are right, yet they do not make the folder ours
    // while another account owns it.
    const fs::path foreign = app_workspace_root() / "run-foreign";
    fs::create_directory(foreign);
    if (!test::give_to_nobody(foreign))
        GTEST_SKIP() << "changing a folder's owner needs root";
    EXPECT_FALSE(is_app_workspace(foreign));
}

TEST_F(Workspace, CleanupDeletesOnlyOurWorkspace) {
    fs::path ws = create_frames_workspace();
    fs::create_directories(ws / "frames");
    test::write_file(ws / "frames" / "frame_00000001.jpg", "jpeg");
    fs::path outside = home.home() / "run-keep";
    fs::create_directories(outside);
    // The name starts with run- but the folder is not under the root, so it has to survive.
    // Neither this path nor the empty one may cause an exception.
    cleanup_frames_workspace(outside);
    cleanup_frames_workspace(fs::path());
    EXPECT_TRUE(fs::exists(outside));
    cleanup_frames_workspace(ws);
    EXPECT_FALSE(fs::exists(ws));
}

TEST_F(Workspace, ScopedWorkspaceGoesHoweverTheScopeEnds) {
    fs::path kept;
    {
        ScopedWorkspace workspace;
        // The path is copied out because the object is gone when the check after the scope needs
        // it.
        kept = workspace.path();
        EXPECT_TRUE(is_app_workspace(kept));
        test::write_file(kept / "transcript_audio.wav", "audio");
    }
    EXPECT_FALSE(fs::exists(kept));
    try {
        ScopedWorkspace workspace;
        kept = workspace.path();
        // Unwinding destroys the workspace before the handler is entered, so a failed run deletes
        // its folder just as a finished one does.
        throw std::runtime_error("the run failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(kept));
    // Nothing else may be left beside the deleted folders either.
    EXPECT_TRUE(test::listing(app_workspace_root()).empty());
}

TEST_F(Workspace, AScopedWorkspaceOutwaitsACopyOfItsLockInAProgramBeingStarted) {
    // A program that another thread starts holds a copy of every open lock between its fork
    // and its exec; here a second open of the folder stands for it, for 200 ms.
    fs::path kept;
    // Declared outside the inner scope so that the thread is still running while the workspace is
    // destroyed. Inside that scope it would be destroyed before the join, which ends the program.
    std::thread starting;
    {
        ScopedWorkspace workspace;
        kept = workspace.path();
        // A flock lock belongs to the open file description, so a second open gives a lock that is
        // independent of the workspace's own.
        const int copy = ::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(copy, 0);
        // Without LOCK_NB this call would wait for good if the workspace held an exclusive lock on
        // the folder, so getting past it shows that no such lock is held.
        ASSERT_EQ(::flock(copy, LOCK_SH), 0);
        // The descriptor is captured by value because the variable's scope ends before the thread
        // does. Closing it drops the lock, and the destructor has to wait for that instead of
        // giving up at the first refusal.
        starting = std::thread([copy] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(copy);
        });
    }
    starting.join();
    EXPECT_FALSE(fs::exists(kept)) << "left behind for a lock that was about to go";
}

TEST_F(Workspace, PurgeDeletesOnlyStaleWorkspacesOfOurs) {
    fs::path fresh = create_frames_workspace();
    fs::path old = create_frames_workspace();
    fs::path recent = create_frames_workspace();
    test::write_file(old / "transcript_audio.wav", "x");
    fs::path root = app_workspace_root();
    fs::path old_file = root / "run-x";
    test::write_file(old_file, "not a workspace");
    fs::path old_other = root / "keep-me";
    fs::create_directory(old_other);
    // Ageing comes after the folders are filled, since adding an entry renews a folder's
    // modification time.
    age_days(old, 8);
    age_days(recent, 6);
    age_days(old_file, 30);
    age_days(old_other, 30);
    // The default limit lies between the two ages: 8 days is stale, 6 is not. The 30-day entries
    // stay because run-x is a file and keep-me lacks the prefix.
    EXPECT_EQ(purge_stale_workspaces(), 1);
    EXPECT_FALSE(fs::exists(old));
    for (const auto& kept : {fresh, recent, old_file, old_other})
        EXPECT_TRUE(fs::exists(kept));
    // The two are fresh and recent; the file and keep-me are still not counted, however low the
    // limit.
    EXPECT_EQ(purge_stale_workspaces(0.0), 2);  // any age: both remaining workspaces
}

// A workspace a run holds outlives every deletion; a scratch workspace whose run was killed
// goes at the next run's start, a held one (its run alive) stays.
TEST_F(Workspace, HeldWorkspacesStayAndAKilledRunsScratchGoes) {
    const fs::path shared = create_frames_workspace();
    // Old enough for the default purge as well, so it is the hold that keeps the folder.
    age_days(shared, 30);
    {
        WorkspaceHold hold(shared);
        ASSERT_TRUE(hold.held());
        cleanup_frames_workspace(shared);
        EXPECT_EQ(purge_stale_workspaces(0.0), 0);
        EXPECT_TRUE(fs::exists(shared)) << "another run still uses it";
    }
    // The same call that did nothing inside the scope deletes the folder now that the hold has
    // been released.
    cleanup_frames_workspace(shared);
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_FALSE(WorkspaceHold(shared).held()) << "a deleted workspace cannot be held";

    // The child reports through this pipe once its scratch workspace exists; without it the parent
    // could look before there is anything to find.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::close(ready[0]);
        // SIGKILL runs no destructors, so this folder stays on disk, while the kernel closes the
        // child's descriptors and so drops its lock. That pair is the state to be recognised.
        ScopedWorkspace scratch;
        test::write_file(scratch.path() / "original_audio.wav", "decoded soundtrack");
        (void)!::write(ready[1], "1", 1);
        ::pause();  // killed here
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the assertion fails instead of the test hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const fs::path analysis = create_frames_workspace();  // no marker: kept for its review
    EXPECT_EQ(remove_stopped_scratch_workspaces(), 0) << "its run is alive";
    // The two are the child's scratch workspace and analysis.
    ASSERT_EQ(test::listing(app_workspace_root()).size(), 2u);
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    // waitpid has returned, so the child's lock is gone by now; asking right after the kill could
    // still find it held. The count is 1 because analysis is not a scratch workspace.
    EXPECT_EQ(clear_stopped_scratch_workspaces(), "Deleted the working files of 1 run that was stopped.");
    EXPECT_EQ(test::listing(app_workspace_root()),
              std::vector<std::string>{analysis.filename().string()});
}

// ---- Frame files ------------------------------------------------------------------------

class FrameFiles : public Workspace {
  protected:
    void SetUp() override {
        frames = workspace_frames_dir(create_frames_workspace());
        fs::create_directory(frames);
        // The marker is what proves the folder ours. It is written here so that each refusal below
        // has a different cause, unless the test takes the marker away.
        test::write_file(frames / std::string(FRAMES_MARKER_NAME), std::string(FRAMES_MARKER_TEXT));
    }
    // Writes the file whatever its name, so that wrongly named files can be put into a properly
    // marked folder.
    fs::path frame(const std::string& name) {
        test::write_file(frames / name, "jpeg");
        return frames / name;
    }
    fs::path frames;
};

TEST_F(FrameFiles, RemovesAndResolvesOurOwnFrames) {
    for (const char* name : {"frame_1.jpg", "frame_00000123.jpg"}) {
        auto path = frame(name);
        EXPECT_EQ(resolve_app_frame(path, frames), path);
        EXPECT_TRUE(safe_remove_frame(path, frames));
        EXPECT_FALSE(fs::exists(path));
        // A missing file gives false, not an exception, so a repeated removal does no harm.
        EXPECT_FALSE(safe_remove_frame(path, frames));  // already gone
    }
}

TEST_F(FrameFiles, RefusesWhatIsNotProvedOurs) {
    for (const char* name : {"frame_1.png", "frame_.jpg", "xframe_1.jpg"}) {
        auto path = frame(name);
        EXPECT_FALSE(safe_remove_frame(path, frames)) << name;
        EXPECT_EQ(resolve_app_frame(path, frames), std::nullopt) << name;
        EXPECT_TRUE(fs::exists(path));
    }
    auto good = frame("frame_00000001.jpg");
    // Without a root there is nothing to prove the frame against, so an empty root refuses even a
    // good frame.
    EXPECT_FALSE(safe_remove_frame(good, ""));
    EXPECT_FALSE(safe_remove_frame("", frames));

    // Through a linked frames root.
    fs::create_directory_symlink(frames, home.home() / "frames-link");
    EXPECT_FALSE(safe_remove_frame(home.home() / "frames-link" / "frame_00000001.jpg",
                                   home.home() / "frames-link"));
    // A frame that is itself a link (to a file the user cares about).
    test::write_file(home.home() / "precious.txt", "keep");
    fs::create_symlink(home.home() / "precious.txt", frames / "frame_00000002.jpg");
    EXPECT_FALSE(safe_remove_frame(frames / "frame_00000002.jpg", frames));
    // A frame in a different folder from the root.
    fs::path other = home.home() / "other";
    fs::create_directory(other);
    // This folder has a valid marker and a valid frame name of its own; what counts is that it is
    // not the root passed in.
    test::write_file(other / std::string(FRAMES_MARKER_NAME), std::string(FRAMES_MARKER_TEXT));
    test::write_file(other / "frame_00000003.jpg", "jpeg");
    EXPECT_FALSE(safe_remove_frame(other / "frame_00000003.jpg", frames));
    EXPECT_TRUE(fs::exists(other / "frame_00000003.jpg"));
    EXPECT_TRUE(fs::exists(good));
    EXPECT_EQ(test::read_file(home.home() / "precious.txt"), "keep");
}

TEST_F(FrameFiles, RefusesFramesOfAFolderWithoutAProperMarker) {
    auto path = frame("frame_00000001.jpg");
    fs::path marker = frames / std::string(FRAMES_MARKER_NAME);
    fs::remove(marker);
    EXPECT_FALSE(safe_remove_frame(path, frames));
    test::write_file(home.home() / "marker", std::string(FRAMES_MARKER_TEXT));
    // The linked file holds the right text, so here the marker is refused for being a link and not
    // for its content.
    fs::create_symlink(home.home() / "marker", marker);
    EXPECT_FALSE(safe_remove_frame(path, frames));
    EXPECT_EQ(resolve_app_frame(path, frames), std::nullopt);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(FrameFiles, RelativeFramePathsAreResolvedAgainstTheRoot) {
    auto path = frame("frame_00000007.jpg");
    auto cwd = fs::current_path();
    // From here the relative path names the file just written, and the answer has to equal the
    // full path from frame(). The current directory belongs to the whole process, so it is
    // restored before the check.
    fs::current_path(frames.parent_path());
    auto resolved = resolve_app_frame("frames/frame_00000007.jpg", frames);
    fs::current_path(cwd);
    EXPECT_EQ(resolved, path);
}

// ---- Frames folders of older projects ---------------------------------------------------

class OldFramesFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(frames);
        test::write_file(frames / "frame_00000001.jpg", "jpeg");
        test::write_file(frames / "frame_00000002.jpg", "jpeg");
    }
    test::TempDir out;
    // Initialised from out, so it has to be declared after it.
    fs::path frames = out.path() / "frames";
};

TEST_F(OldFramesFolder, WithoutMarkerNothingIsDeleted) {
    cleanup_frames_dir(out.path());
    EXPECT_TRUE(fs::exists(frames / "frame_00000001.jpg"));
}

TEST_F(OldFramesFolder, WithMarkerOurFilesGoAndTheUsersStay) {
    test::write_file(frames / std::string(FRAMES_MARKER_NAME), std::string(FRAMES_MARKER_TEXT));
    test::write_file(frames / "notes.txt", "mine");
    // Removing by name alone would take this folder too, since fs::remove also deletes an empty
    // directory.
    fs::create_directory(frames / "frame_00000009.jpg");  // a folder with a frame's name
    cleanup_frames_dir(out.path());
    EXPECT_FALSE(fs::exists(frames / "frame_00000001.jpg"));
    // The marker goes even though the folder stays for the user's files, so a later cleanup no
    // longer takes the folder for ours.
    EXPECT_FALSE(fs::exists(frames / std::string(FRAMES_MARKER_NAME)));
    EXPECT_TRUE(fs::exists(frames / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(frames / "frame_00000009.jpg"));
}

TEST_F(OldFramesFolder, EmptiedFolderIsRemoved) {
    test::write_file(frames / std::string(FRAMES_MARKER_NAME), std::string(FRAMES_MARKER_TEXT));
    // With the two frames and the marker gone nothing is left inside, and the folder itself goes
    // as well.
    cleanup_frames_dir(out.path());
    EXPECT_FALSE(fs::exists(frames));
}

TEST_F(OldFramesFolder, ALinkedFramesFolderIsNeverFollowed) {
    test::write_file(frames / std::string(FRAMES_MARKER_NAME), std::string(FRAMES_MARKER_TEXT));
    test::TempDir other;
    // The target has its marker and its frames, so the link is the one reason to leave it alone.
    fs::create_directory_symlink(frames, other.path() / "frames");
    cleanup_frames_dir(other.path());
    EXPECT_TRUE(fs::exists(frames / "frame_00000001.jpg"));
    cleanup_frames_dir(out.path() / "missing");  // nothing there: nothing happens
}

}  // namespace
}  // namespace elvora::workspace
