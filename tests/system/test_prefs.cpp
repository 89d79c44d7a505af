/*
 * Keeps preferences as one JSON object in a file that only its owner can read or write. update()
 * merges its changes into what is already stored and writes the file anew, while _read() gives
 * nothing for a file it cannot use, so that load() starts from an empty object. load() also moves
 * a legacy file into place when no current one exists. Every test runs in a home folder of its
 * own, set up by the fixture's HomeGuard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/prefs.hpp"

namespace elvora::prefs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

class Prefs : public ::testing::Test {
  protected:
    // As a member it is in place before a test's body asks for any path, since the paths depend on
    // the home folder.
    test::HomeGuard home;
    fs::path current() { return prefs_path(); }
};

TEST_F(Prefs, PathIsInTheApplicationFolder) {
    EXPECT_EQ(prefs_path(), home.application_folder() / "prefs.json");
    EXPECT_EQ(LEGACY_PATH(), home.home() / ".elvora_prefs.json");
}

TEST_F(Prefs, NothingSavedLoadsEmpty) {
    EXPECT_EQ(load(), json::object());
}

TEST_F(Prefs, UpdateSetsReplacesAndRemovesKeys) {
    update({{"accessibility_sounds", false}, {"review_text_size", 14}});
    // A null value removes its key, and null for a key that was never stored is ignored. The
    // replaced text size is all that remains.
    update({{"review_text_size", 18}, {"accessibility_sounds", nullptr}, {"gone", nullptr}});
    // The inner parentheses are needed: the macro would split its arguments at the comma within
    // the braces.
    EXPECT_EQ(load(), (json{{"review_text_size", 18}}));
    EXPECT_EQ(test::mode_of(current()), 0600u);
    // The listing also shows that no temporary file is left beside the preferences.
    EXPECT_EQ(test::listing(current().parent_path()), std::vector<std::string>{"prefs.json"});
}

TEST_F(Prefs, WrittenFormIsIndentedAsciiWithoutTrailingNewline) {
    update({{"settings", {{"TTS_VOICE", "Amélie"}, {"SILENCE_NOISE_DB", -40.0}}}});
    // Keys come out sorted, a letter outside ASCII becomes an escape, and -40.0 keeps its decimal
    // so that it reads back as a fraction.
    EXPECT_EQ(test::read_file(current()),
              "{\n  \"settings\": {\n    \"SILENCE_NOISE_DB\": -40.0,\n    \"TTS_VOICE\": "
              "\"Am\\u00e9lie\"\n  }\n}");
}

TEST_F(Prefs, FileOfExactlyTheCapIsReadOneByteMoreIsNot) {
    fs::path path = home.home() / "p.json";
    std::string head = "{\"k\": \"";
    std::string tail = "\"}";
    // The text around the value takes 7 + 2 bytes, so the filler is MAX_BYTES - 9 long. Both files
    // are valid JSON, which leaves size as the only reason to refuse the second.
    std::string body(MAX_BYTES - head.size() - tail.size(), 'x');
    test::write_file(path, head + body + tail);
    ASSERT_EQ(fs::file_size(path), MAX_BYTES);
    EXPECT_TRUE(_read(path).has_value());
    test::write_file(path, head + body + "x" + tail);
    EXPECT_FALSE(_read(path).has_value());
}

TEST_F(Prefs, UnusableFilesReadAsNothing) {
    fs::path path = home.home() / "p.json";
    // In turn: an array, an object cut short, a bare string, a byte that is not valid UTF-8, and
    // an empty file. A missing file and a folder also read as nothing, without an exception.
    for (const std::string& content :
         {std::string("[1, 2]"), std::string("{\"a\": "), std::string("\"text\""),
          std::string("{\"a\": \"\xFF\"}"), std::string("")}) {
        test::write_file(path, content);
        EXPECT_FALSE(_read(path).has_value()) << content;
    }
    EXPECT_FALSE(_read(home.home() / "missing.json").has_value());
    fs::create_directory(home.home() / "folder.json");
    EXPECT_FALSE(_read(home.home() / "folder.json").has_value());
}

TEST_F(Prefs, ATopLevelArrayIsReplacedByTheChangedKeysOnly) {
    fs::create_directories(current().parent_path());
    test::write_file(current(), "[\"old\"]");
    EXPECT_EQ(load(), json::object());
    // The update merges into the empty object load() gives, so the old array is lost.
    update({{"review_text_size", 20}});
    EXPECT_EQ(load(), (json{{"review_text_size", 20}}));
}

TEST_F(Prefs, ALinkIsNeverReadNorWrittenThrough) {
    fs::path target = home.home() / "target.json";
    test::write_file(target, "{\"review_text_size\": 24}");
    fs::create_directories(current().parent_path());
    fs::create_symlink(target, current());
    EXPECT_EQ(load(), json::object());
    // The new file takes the place of the link itself, so the link's target keeps its content.
    update({{"accessibility_sounds", true}});
    EXPECT_FALSE(fs::is_symlink(current()));
    EXPECT_EQ(test::mode_of(current()), 0600u);
    EXPECT_EQ(load(), (json{{"accessibility_sounds", true}}));
    EXPECT_EQ(test::read_file(target), "{\"review_text_size\": 24}");
}

TEST_F(Prefs, ModeIsOwnerOnlyAfterEveryUpdate) {
    update({{"a", 1}});
    ::chmod(current().c_str(), 0666);
    // Removing an absent key changes no value, yet the file is still written, which brings back
    // the mode loosened above.
    update({{"absent", nullptr}});
    EXPECT_EQ(test::mode_of(current()), 0600u);
    EXPECT_EQ(load(), (json{{"a", 1}}));
}

TEST_F(Prefs, AFailedUpdateIsReportedAndLeavesNoTemporaryFile) {
    // A folder in the file's place makes the final rename fail, even for root.
    fs::create_directories(current() / "kept");
    const std::string message = test::error_message([] { update({{"a", 2}}); });
    EXPECT_THAT(message, HasSubstr(current().string()));
    EXPECT_THAT(message, HasSubstr("Is a directory"));
    EXPECT_THROW(update({{"a", 2}}), FileSystemError);
    // The temporary file is gone after both failures, and the folder in the way keeps its content.
    EXPECT_EQ(test::listing(current().parent_path()), std::vector<std::string>{"prefs.json"});
    EXPECT_EQ(test::listing(current()), std::vector<std::string>{"kept"});
}

TEST_F(Prefs, WriteIntoAMissingFolderFailsWithoutLeftovers) {
    // _write() needs an existing folder and does not create one; update() works in the same home,
    // where nothing has been saved yet.
    EXPECT_THROW(_write(home.home() / "no-such-folder" / "prefs.json", json::object()),
                 FileSystemError);
    update({{"a", 1}});
    EXPECT_EQ(load(), (json{{"a", 1}}));
}

// ---- Legacy file ------------------------------------------------------------------------

TEST_F(Prefs, LegacyFileMovesOnceIntoPlace) {
    test::write_file(LEGACY_PATH(), "{\"accessibility_sounds\":false}");
    EXPECT_EQ(load(), (json{{"accessibility_sounds", false}}));
    EXPECT_FALSE(fs::exists(LEGACY_PATH()));
    EXPECT_EQ(test::mode_of(current()), 0600u);
    // The compact legacy text is now indented, so its content was written out again rather than
    // the file merely renamed.
    EXPECT_EQ(test::read_file(current()), "{\n  \"accessibility_sounds\": false\n}");
    EXPECT_FALSE(migrate_legacy());
}

TEST_F(Prefs, CurrentFileWinsOverLegacy) {
    update({{"review_text_size", 16}});
    test::write_file(LEGACY_PATH(), "{\"review_text_size\": 28}");
    EXPECT_EQ(load(), (json{{"review_text_size", 16}}));
    EXPECT_TRUE(fs::exists(LEGACY_PATH()));
    // Even a dangling link at the current path keeps the legacy file where it is.
    fs::remove(current());
    fs::create_symlink(home.home() / "nowhere", current());
    // fs::exists() follows a link and would report a dangling one as missing, so the link itself
    // has to count as a current file.
    EXPECT_FALSE(migrate_legacy());
    EXPECT_TRUE(fs::exists(LEGACY_PATH()));
}

TEST_F(Prefs, InvalidLegacyFileStaysAndIsNeverMigrated) {
    test::write_file(LEGACY_PATH(), "{not json");
    // The failed migration shows up as no preferences, not as an error, and creates no current
    // file.
    EXPECT_EQ(load(), json::object());
    EXPECT_TRUE(fs::exists(LEGACY_PATH()));
    EXPECT_FALSE(fs::exists(current()));
}

// ---- Saved settings at start ------------------------------------------------------------

TEST_F(Prefs, SavedSettingsRoundTripThroughTheFile) {
    test::SettingsGuard guard;
    config::apply_setting("SPEAKER_MAX_DESCRIPTIONS",
                          config::check_setting("SPEAKER_MAX_DESCRIPTIONS", "12"));
    config::apply_setting("SILENCE_NOISE_DB", config::check_setting("SILENCE_NOISE_DB", "-40"));
    update({{"settings", config::settings_differing_from_defaults()},
            {"accessibility_sounds", false}});
    EXPECT_THAT(test::read_file(current()), ::testing::HasSubstr("\"SILENCE_NOISE_DB\": -40.0"));
    // The defaults come back and the sound switch is set opposite to its saved value, so the
    // values checked below can come only from the file.
    config::restore_defaults();
    config::ACCESSIBILITY_SOUNDS = true;
    config::apply_saved_settings(load());
    EXPECT_EQ(config::SPEAKER_MAX_DESCRIPTIONS, 12);
    EXPECT_DOUBLE_EQ(config::SILENCE_NOISE_DB, -40.0);
    EXPECT_FALSE(config::ACCESSIBILITY_SOUNDS);
}

}  // namespace
}  // namespace elvora::prefs
