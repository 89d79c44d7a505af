/*
 * Checks the guards around finished output on a real filesystem, with actual modes, links, access
 * entries and a killed process. The fixture gives each test a fresh private folder inside a
 * temporary one, and the test then spoils it in some respect. The folder checks and the lookup of
 * access entries are called directly first; the writers are then expected to apply such checks
 * before a producer runs, and to look at the destination again after it. Many tests compare
 * messages in full, so a change of wording has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/errors.hpp"
#include "platform/folder_acl.hpp"
#include "support/test_support.hpp"
#include "system/safe_output.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::safe_output {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using test::TempDir;

// ASSERT_EQ returns from the function it stands in, so this helper must return void. A failed
// chmod marks the test as failed but does not end the test body.
void set_mode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// With check set, a setfacl that fails throws and ends the test, so no assertion runs on a folder
// that lacks the entry. The -m option changes one entry, keeps the others and recomputes the mask,
// unless the entry given is the mask itself.
void setfacl(const std::string& entry, const fs::path& path) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    subprocess_tracker::run_tracked({"setfacl", "-m", entry, path.string()}, options);
}

// Turns a refusal into its message and the lack of one into the word "accepted", so a single
// comparison covers both outcomes.
std::string verify_error(const fs::path& folder) {
    return test::error_message<InputError>([&] { verify_output_dir(folder); }, "accepted");
}

class OutputFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        out = dir / "out";
        fs::create_directory(out);
        // chmod ignores the umask, while the mode that create_directory gives depends on it.
        // Setting 0755 here gives every test the same start.
        set_mode(out, 0755);
    }
    TempDir dir;
    fs::path out;
};

// ---- verify_output_dir ------------------------------------------------------------------

TEST_F(OutputFolder, AcceptsAPrivateFolderOfOurOwn) {
    EXPECT_EQ(verify_error(out), "accepted");
}

TEST_F(OutputFolder, RefusesALink) {
    // The link leads to a folder that is accepted under its own name, so only the link can be the
    // reason for the refusal.
    fs::create_directory_symlink(out, dir / "link");
    auto shown = (dir / "link").string();
    EXPECT_EQ(verify_error(dir / "link"), "The output folder is a symlink and cannot be used: " +
                                              shown + ". Choose the real folder instead.");
}

TEST_F(OutputFolder, RefusesWhatCannotBeReadOrIsNoFolder) {
    EXPECT_EQ(verify_error(dir / "missing"),
              "The output folder cannot be used: " + (dir / "missing").string() +
                  " (No such file or directory)");
    test::write_file(dir / "file", "x");
    EXPECT_EQ(verify_error(dir / "file"),
              "The output folder is not a directory: " + (dir / "file").string());
}

TEST_F(OutputFolder, RefusesAFolderOfAnotherAccount) {
    if (!test::give_to_nobody(out))
        GTEST_SKIP() << "changing a folder's owner needs root";
    EXPECT_EQ(
        verify_error(out),
        "The output folder belongs to another user account and cannot be used: " + out.string() +
            ". Elvora writes your finished files there, so it only uses a folder you own. "
            "Choose a different output folder, or move that one aside.");
}

TEST_F(OutputFolder, RefusesGroupOrOtherWriteEvenWithTheStickyBit) {
    const std::string expected =
        "The output folder can be written to by other accounts on this computer, so files placed "
        "there could be swapped for something else while Elvora works: " +
        out.string() +
        ". Choose a folder of your own inside it (in the desktop program, \"Create a subfolder "
        "for each video\" does that), a different output folder, or run: chmod go-w '" +
        out.string() + "'";
    // 0775 opens the folder to its group, 0757 to everyone else, and 01777 to all with the sticky
    // bit. That bit limits renaming and deleting but not creating files, so it does not excuse the
    // output folder itself.
    for (mode_t mode : {0775, 0757, 01777}) {
        set_mode(out, mode);
        EXPECT_EQ(verify_error(out), expected) << std::oct << mode;
    }
}

TEST_F(OutputFolder, HostileAncestorIsNamedAndStickyAncestorIsAccepted) {
    fs::path shared = dir / "shared";
    fs::create_directories(shared / "deep" / "out");
    set_mode(shared, 0777);
    fs::path inner = shared / "deep" / "out";
    // The folder named is the writable one two levels up and not the output folder, so that the
    // suggested chmod is for the right place.
    EXPECT_EQ(verify_error(inner),
              "The folder " + shared.string() +
                  " can be changed by other accounts on this computer, so the output folder "
                  "underneath it could be swapped while Elvora is working. Choose an output "
                  "folder somewhere else, or run: chmod go-w '" +
                  shared.string() + "'");
    // In a sticky folder only an entry's owner, the folder's owner or root may rename or delete
    // the entry, so other accounts cannot replace "deep".
    set_mode(shared, 01777);
    EXPECT_EQ(verify_error(inner), "accepted");
}

TEST_F(OutputFolder, AccessEntryOnAStickyAncestorIsHostile) {
    fs::path shared = dir / "shared";
    fs::create_directories(shared / "out");
    setfacl("u:nobody:rwx", shared);
    // On a folder with access entries, the group bits given to chmod set the mask. The 7 makes it
    // rwx, so the write right of nobody stays in force; a 5 would have masked it.
    set_mode(shared, 01777);
    EXPECT_EQ(_hostile_ancestor(shared / "out" / "x"), shared);
    EXPECT_THAT(verify_error(shared / "out"), StartsWith("The folder " + shared.string()));
}

TEST_F(OutputFolder, LinkedAncestorHasItsRealAncestryWalked) {
    // dir/real/target is reached through dir/safe/link; dir/real is group-writable.
    fs::create_directories(dir / "real" / "target" / "out");
    set_mode(dir / "real", 0775);
    fs::create_directories(dir / "safe");
    fs::create_directory_symlink(dir / "real" / "target", dir / "safe" / "link");
    // Going up the path as written meets only out, link, safe and the folders above, and would
    // miss dir/real. It is found by following the link and climbing from dir/real/target.
    EXPECT_EQ(_hostile_ancestor(dir / "safe" / "link" / "out" / "file"), dir / "real");
    EXPECT_THAT(verify_error(dir / "safe" / "link" / "out"),
                StartsWith("The folder " + (dir / "real").string()));
}

TEST_F(OutputFolder, LinkCycleAndUnreadableLevelsAreHostile) {
    // A link to itself can never be resolved. Such a level is reported just like a writable one,
    // and so is the missing folder below: what cannot be examined is not accepted.
    fs::create_symlink(dir / "loop", dir / "loop");
    EXPECT_EQ(_hostile_ancestor(dir / "loop" / "out"), dir / "loop");
    EXPECT_EQ(_hostile_ancestor(dir / "nowhere" / "out"), dir / "nowhere");
    // The last part of the path is not examined: "file" does not exist, yet the answer is nullopt,
    // while the missing "nowhere" was reported because it is a parent.
    EXPECT_EQ(_hostile_ancestor(out / "file"), std::nullopt);
}

// ---- Access-control entries -------------------------------------------------------------

TEST_F(OutputFolder, AclGrantingWriteToAnotherAccountIsFound) {
    EXPECT_EQ(acl_grant_to_others(out), std::nullopt);
    setfacl("u:nobody:rx", out);
    EXPECT_EQ(acl_grant_to_others(out), std::nullopt);  // reading is no planting right
    // setfacl recomputes the mask along with the entry, so the full rwx takes effect.
    setfacl("u:nobody:rwx", out);
    EXPECT_EQ(acl_grant_to_others(out), "user:nobody:rwx");
    // What an entry really grants is what it shares with the mask: rwx under a mask of r-x leaves
    // r-x. The entry itself still says rwx, so reading it alone would give the wrong answer.
    setfacl("m::rx", out);  // the mask takes write away again
    EXPECT_EQ(acl_grant_to_others(out), std::nullopt);
}

TEST_F(OutputFolder, AclForANamedGroupCountsAndOneForOurselvesDoesNot) {
    setfacl("u:" + _current_user_name() + ":rwx", out);
    EXPECT_EQ(acl_grant_to_others(out), std::nullopt);
    // This entry joins the one for our own account, which is still there. The answer passes over
    // ours and names the group.
    setfacl("g:nogroup:rwx", out);
    EXPECT_EQ(acl_grant_to_others(out), "group:nogroup:rwx");
}

TEST(CurrentUserName, IsTheEffectiveAccount) {
    passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(_current_user_name(), me->pw_name);
}

TEST(AclFromLs, ReadsMacosEntryLines) {
    // Captured from macOS `ls -lde` on a folder with several entries.
    const std::string listing =
        "drwxr-xr-x+ 4 ana  staff  128 Mar  3 10:12 /Users/ana/Movies/out\n"
        " 0: user:nobody deny add_file,add_subdirectory,delete_child\n"
        " 1: user:ana allow add_file,delete_child\n"
        " 2: group:everyone allow list,search,readattr\n"
        " 3: user:other inherited allow write\n"
        " 4: group:staff allow add_file\n";
    // Entry 0 denies, entry 1 belongs to ana, the account given as our own, and entry 2 holds no
    // right to write. Entry 3 is the first that counts; entry 4 would count too but comes later.
    // The index is not part of the answer.
    EXPECT_EQ(platform::acl_entry_from_ls_output(listing, "ana"),
              "user:other inherited allow write");
    EXPECT_EQ(platform::acl_entry_from_ls_output(
                  " 0: user:nobody allow add_file,add_subdirectory,delete_child  \n", "ana"),
              "user:nobody allow add_file,add_subdirectory,delete_child");
    // A principal may hold blanks; the rights list is one word.
    EXPECT_EQ(platform::acl_entry_from_ls_output("7:group:Team Share allow list,write\n", "ana"),
              "group:Team Share allow list,write");
    // The blank after the comma splits the rights into two words, so the line no longer has the
    // form of an entry and is passed over.
    EXPECT_EQ(platform::acl_entry_from_ls_output("7: group:staff allow list, write\n", "ana"),
              std::nullopt);
    for (const char* harmless :
         {" 0: user:nobody allow list,search,readattr\n",
          " 0: allow write\n",            // too few words
          "0 user:nobody allow write\n",  // no index
          " x: user:nobody allow write\n", " 1: user:ana inherited allow chown\n",
          "drwxr-xr-x  2 ana  staff  64 out\n"}) {
        EXPECT_EQ(platform::acl_entry_from_ls_output(harmless, "ana"), std::nullopt) << harmless;
    }
}

TEST_F(OutputFolder, ListingCommandAnswersNothingWhenItFails) {
    // GNU ls refuses -e; a failing listing counts as no entry.
    setfacl("u:nobody:rwx", out);
    EXPECT_EQ(detail::command_output({"/bin/ls", "-lde", out.string()}), std::nullopt);
    // A program that cannot be started also gives nullopt and not an exception, so callers have
    // one kind of failure to handle.
    EXPECT_EQ(detail::command_output({"/no/such/program"}), std::nullopt);
    EXPECT_EQ(detail::command_output({"/bin/echo", "0: user:bob allow write"}),
              "0: user:bob allow write\n");
}

// ---- require_regular_or_absent ----------------------------------------------------------

TEST_F(OutputFolder, RequireRegularOrAbsent) {
    EXPECT_NO_THROW(require_regular_or_absent(out / "missing.mp4"));
    test::write_file(out / "file.mp4", "x");
    EXPECT_NO_THROW(require_regular_or_absent(out / "file.mp4"));
    fs::create_symlink(out / "file.mp4", out / "link.mp4");
    fs::create_directory(out / "folder.mp4");
    auto message = [](const fs::path& p, const char* kind) {
        return "The output file " + p.string() + " already exists and is " + kind +
               ". Elvora never creates that, so writing there would write through it to "
               "somewhere else. Move it aside and try again.";
    };
    try {
        // The link leads to a regular file that was just accepted under its own name, so the check
        // has to look at the link itself and not at what it leads to.
        require_regular_or_absent(out / "link.mp4");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_EQ(e.what(), message(out / "link.mp4", "a symlink"));
    }
    try {
        require_regular_or_absent(out / "folder.mp4");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_EQ(e.what(), message(out / "folder.mp4", "not a regular file"));
    }
    test::write_file(out / "blocker", "x");
    try {
        // Looking up a path below a regular file fails, but not in the way an absent file does. It
        // is therefore refused with the system's reason and not taken for "absent".
        require_regular_or_absent(out / "blocker" / "x.mp4");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write to " + (out / "blocker" / "x.mp4").string() + ": Not a directory");
    }
}

// ---- atomic_output ----------------------------------------------------------------------

TEST_F(OutputFolder, AtomicOutputWritesThroughATemporaryFileBeside) {
    fs::path seen;
    mode_t temporary_mode = 0;
    atomic_output(out / "out.mp4", [&](const fs::path& temporary) {
        seen = temporary;
        // The mode has to be read while the producer runs: the temporary file is 0600 at this
        // point, and the finished file below is 0644.
        temporary_mode = test::mode_of(temporary);
        EXPECT_TRUE(fs::exists(temporary));  // created empty before the producer runs
        test::write_file(temporary, "video");
    });
    EXPECT_EQ(seen.parent_path(), out);
    EXPECT_THAT(seen.filename().string(), StartsWith(".elvora-tmp-"));
    // The extension is carried over for the sake of programs that choose a format by the file
    // name.
    EXPECT_EQ(seen.extension(), ".mp4");
    // Prefix and extension make 16 characters, so the name must be longer than 24, which leaves at
    // least 9 characters between them.
    EXPECT_GT(seen.filename().string().size(), std::string(".elvora-tmp-.mp4").size() + 8);
    EXPECT_EQ(temporary_mode, 0600u);
    EXPECT_EQ(test::read_file(out / "out.mp4"), "video");
    EXPECT_EQ(test::mode_of(out / "out.mp4"), 0644u);
    EXPECT_EQ(test::listing(out), std::vector<std::string>{"out.mp4"});
}

// A run killed while it writes leaves its temporary file; the next run's sweep removes it, but
// never the file of a run that is still writing, nor anything that is not such a file.
TEST_F(OutputFolder, UnfinishedFilesOfAStoppedWriterAreSweptAndALiveWritersAreKept) {
    // The byte sent through this pipe tells the parent that the child is inside its producer and
    // has written data. A sweep before that might meet no live file and prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(ready[0]);
        atomic_output(out / "talk_elvora_standard.mp4", [&](const fs::path& temporary) {
            test::write_file(temporary, "half a video");
            (void)!::write(ready[1], "1", 1);
            ::pause();  // killed here, mid-write
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the assertion fails instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    test::write_file(out / ".elvora-tmp-0123456789abcdef.mp3", "left by an earlier kill");
    test::write_file(dir / "elsewhere.mp4", "kept");
    // The link has the prefix of a temporary file but is not a regular file. It must survive both
    // sweeps, and so must the file it leads to.
    fs::create_symlink(dir / "elsewhere.mp4", out / ".elvora-tmp-link");
    test::write_file(out / "talk.mp4", "the user's own file");

    EXPECT_EQ(remove_unfinished_files(out), 1) << "only the earlier kill's file";
    // The three are the live writer's temporary file, the link and talk.mp4.
    EXPECT_EQ(test::listing(out).size(), 3u) << "the live writer's file is kept";
    EXPECT_TRUE(fs::exists(dir / "elsewhere.mp4"));

    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // The writer is now dead and reaped, so the file that the first sweep kept counts as left
    // behind.
    EXPECT_EQ(clear_unfinished_files(out),
              "Removed 1 unfinished file left in " + out.string() + " by a run that was stopped.");
    EXPECT_EQ(test::listing(out), (std::vector<std::string>{".elvora-tmp-link", "talk.mp4"}));
    EXPECT_EQ(clear_unfinished_files(out), std::nullopt);
}

TEST_F(OutputFolder, AtomicOutputReplacesAnExistingFileAndSetsTheMode) {
    test::write_file(out / "log.json", "old");
    atomic_output(
        out / "log.json", [](const fs::path& t) { test::write_file(t, "new"); }, 0600);
    EXPECT_EQ(test::read_file(out / "log.json"), "new");
    EXPECT_EQ(test::mode_of(out / "log.json"), 0600u);
    // No extension: the temporary file has none either.
    atomic_output(out / "README", [](const fs::path& t) {
        EXPECT_EQ(t.extension(), "");
        test::write_file(t, "text");
    });
    EXPECT_EQ(test::listing(out), (std::vector<std::string>{"README", "log.json"}));
}

TEST_F(OutputFolder, TextFilesAreWrittenWholeWithTheUsualModeWhateverTheUmask) {
    // A umask of 077 would cut 0644 down to 0600, so finding 0644 below proves that the mode is
    // set explicitly. The umask belongs to the whole process and is put back before the first
    // assertion.
    const mode_t old_mask = ::umask(077);
    test::write_file(out / "talk_review.json", "{\"old\": true}");
    write_text_file(out / "talk_review.json", "{\n  \"descriptions\": []\n}\n");
    write_text_file(out / "talk.srt", "");  // captions without a cue are an empty file
    ::umask(old_mask);
    EXPECT_EQ(test::read_file(out / "talk_review.json"), "{\n  \"descriptions\": []\n}\n");
    EXPECT_EQ(test::mode_of(out / "talk_review.json"), 0644u);
    // Empty text is a valid result here, whereas atomic_output refuses a producer that writes
    // nothing.
    EXPECT_EQ(test::read_file(out / "talk.srt"), "");
    EXPECT_EQ(test::mode_of(out / "talk.srt"), 0644u);
    EXPECT_EQ(test::listing(out), (std::vector<std::string>{"talk.srt", "talk_review.json"}));

    // A folder where the file should go is refused, and nothing is left behind.
    fs::create_directory(out / "talk.txt");
    EXPECT_THROW(write_text_file(out / "talk.txt", "text"), InputError);
    EXPECT_TRUE(fs::is_directory(out / "talk.txt"));
    EXPECT_EQ(test::listing(out),
              (std::vector<std::string>{"talk.srt", "talk.txt", "talk_review.json"}));
}

TEST_F(OutputFolder, AtomicOutputFailuresLeaveTheDestinationAsItWas) {
    test::write_file(out / "out.mp4", "previous");
    // The message is compared as a prefix, which lets the link case leave out the end of its long
    // text.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> produce;
        std::string message;
    };
    const Case cases[] = {
        {"writes nothing", [](const fs::path&) {}, "Nothing was written for out.mp4."},
        {"deletes the file", [](const fs::path& t) { fs::remove(t); },
         "Nothing was written for out.mp4."},
        {"throws",
         [](const fs::path& t) {
             test::write_file(t, "half");
             throw std::runtime_error("encoder crashed");
         },
         "encoder crashed"},
        {"swaps the destination for a link",
         [&](const fs::path& t) {
             test::write_file(t, "new");
             // The destination was in order before the producer ran and becomes a link during it,
             // so one check at the start is not enough. The link points to nothing: writing
             // through it would create "elsewhere", which the loop looks for.
             fs::remove(out / "out.mp4");
             fs::create_symlink(dir / "elsewhere", out / "out.mp4");
         },
         "The output file " + (out / "out.mp4").string() + " already exists and is a symlink"},
    };
    for (const auto& c : cases) {
        try {
            atomic_output(out / "out.mp4", c.produce);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), StartsWith(c.message)) << c.name;
        }
        // Only the last case leaves a link. Its producer removed the old file itself, so the test
        // puts that file back for the shared checks below.
        if (fs::is_symlink(out / "out.mp4")) {
            EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "written through the link";
            fs::remove(out / "out.mp4");
            test::write_file(out / "out.mp4", "previous");
        }
        EXPECT_EQ(test::read_file(out / "out.mp4"), "previous") << c.name;
        // No temporary file may remain after a failure, whether the producer threw or the
        // finishing step refused.
        EXPECT_EQ(test::listing(out), std::vector<std::string>{"out.mp4"}) << c.name;
    }
}

TEST_F(OutputFolder, AtomicOutputRefusesBeforeCreatingAnything) {
    fs::create_symlink(dir / "target.mp4", out / "out.mp4");
    bool produced = false;
    EXPECT_THROW(atomic_output(out / "out.mp4", [&](const fs::path&) { produced = true; }),
                 InputError);
    EXPECT_FALSE(produced);
    EXPECT_EQ(test::listing(out), std::vector<std::string>{"out.mp4"});

    set_mode(out, 0777);
    EXPECT_THROW(atomic_output(out / "new.mp4", [&](const fs::path&) { produced = true; }),
                 InputError);
    EXPECT_FALSE(produced);
    // The one entry is still the link from the first half; neither attempt left a temporary file.
    EXPECT_EQ(test::listing(out), std::vector<std::string>{"out.mp4"});
}

TEST_F(OutputFolder, AtomicOutputNeverLandsInAFolderSwappedDuringTheWrite) {
    // While the producer runs, the checked folder is moved away and a link to a decoy takes
    // its name. The finished file still lands in the folder that was checked.
    fs::path moved = dir / "moved";
    fs::path decoy = dir / "decoy";
    fs::create_directory(decoy);
    atomic_output(out / "out.mp4", [&](const fs::path& t) {
        // The write has to come first, because t runs through out, and that name leads to the
        // decoy after the next two steps.
        test::write_file(t, "secret");
        fs::rename(out, moved);
        fs::create_directory_symlink(decoy, out);
    });
    // A finish that looked the folder up by name again would follow the new link to the decoy,
    // where the temporary file is not.
    EXPECT_TRUE(test::listing(decoy).empty());
    EXPECT_EQ(test::listing(moved), std::vector<std::string>{"out.mp4"});
}

}  // namespace
}  // namespace elvora::safe_output
