// The review window on Qt's offscreen platform: rows built in steps, the text cells and their
// names for assistive technology, rejecting, the text size, saving (atomic, owner-only, only
// the program's own frames of rejected rows deleted), closing, playback through the real voice
// and player, and Redo against the fake Gemini server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <set>

#include <signal.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "gui/review_rows.hpp"
#include "gui/review_window.hpp"
#include "gui/widgets.hpp"
#include "support/accessibility.hpp"
#include "support/fake_gemini.hpp"
#include "support/modal_dialog.hpp"
#include "support/test_support.hpp"
#include "system/prefs.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using gui::ReviewWindow;
using ::testing::HasSubstr;

using test::accessible_name;

QString q_path(const std::string& path) {
    return QString::fromStdString(path);
}

// A review document of our own with frames in one of the program's workspaces.
class ReviewWindowTest : public ::testing::Test {
  protected:
    // The guard members below are constructed before this body runs, so they are already in place
    // when the global config values change. The frames folder and its marker file are made here
    // because entry() writes its pictures straight into that folder.
    ReviewWindowTest() {
        config::ACCESSIBILITY_SOUNDS = false;
        config::DESCRIBER = "gemini";
        workspace = workspace::create_frames_workspace();
        frames = workspace::workspace_frames_dir(workspace);
        fs::create_directories(frames);
        test::write_file(frames / std::string(workspace::FRAMES_MARKER_NAME),
                         std::string(workspace::FRAMES_MARKER_TEXT));
    }
    // The window goes first, while the workspace and the temporary folder it refers to still
    // exist. If a test has already closed it, the QPointer is null and the delete does nothing.
    ~ReviewWindowTest() override {
        delete window.data();
        workspace::cleanup_frames_workspace(workspace);
    }

    // An entry with its own frame (number n) at t seconds.
    Json entry(int n, int t, const std::string& standard, const std::string& extended = "",
               const std::string& category = "SLIDE") {
        // Six digits padded with zeros, so n = 1 gives frame_000001.jpg. The saving tests look for
        // these exact names to see which frames survived.
        const fs::path frame = frames / fmt::format("frame_{:06}.jpg", n);
        // The red value changes with n and wraps to stay a byte: n = 13 gives 260 % 256 = 4. The
        // 640x360 size matters to the test that checks the shrunken thumbnail.
        test::write_colour_frame(frame.string(), {n * 20 % 256, 90, 40}, 640, 360);
        // The pause starts at the entry's own time and lasts 4 seconds: t = 10 gives 10000 to
        // 14000 ms. "description" repeats the extended text when there is one and otherwise the
        // standard text, the same rule the saving tests expect from the window.
        return Json{{"id", n},
                    {"timestamp_ms", t * 1000},
                    {"gap_start_ms", t * 1000},
                    {"gap_end_ms", t * 1000 + 4000},
                    {"gap_duration_ms", 4000},
                    {"frame_path", frame.string()},
                    {"source", "gemini"},
                    {"category", category},
                    {"max_words", 10},
                    {"standard_description", standard},
                    {"extended_description", extended},
                    {"description", extended.empty() ? standard : extended},
                    {"status", "approved"}};
    }
    // Each call writes the same file name, so a second call in one test replaces the first
    // document. The single skipped frame is what the header line later counts as "1 skipped", and
    // the default length is one minute.
    fs::path write_review(const std::string& mode, const Json& descriptions,
                          std::int64_t duration_ms = 60000) {
        Json document{{"input_file", (dir / "meeting.mp4").string()},
                      {"mode", mode},
                      {"input_duration_ms", duration_ms},
                      {"gemini_model", "gemini-3.6-flash"},
                      {"frames_dir", frames.string()},
                      {"descriptions", descriptions},
                      {"skipped_frames", Json::array({Json{{"timestamp_ms", 1}}})}};
        const fs::path path = dir / "meeting_elvora_review.json";
        test::write_file(path, document.dump(2));
        return path;
    }
    // Returns once both the rows and the thumbnails are there. The spies are created before the
    // state is checked, and a wait happens only if that stage is still unfinished: wait() needs a
    // new emission, so waiting for a signal that has already come would run into the timeout.
    // Thumbnails may finish during the first wait, which is why their state is asked afterwards.
    ReviewWindow* open(const fs::path& review, gui::ReviewHost host = {}) {
        window = new ReviewWindow(review, std::move(host));
        window->open();
        QSignalSpy loaded(window.data(), &ReviewWindow::loading_finished);
        QSignalSpy pictured(window.data(), &ReviewWindow::thumbnails_finished);
        if (!window->loaded()) {
            EXPECT_TRUE(loaded.wait(10000));
        }
        if (!window->thumbnails_done()) {
            EXPECT_TRUE(pictured.wait(10000));
        }
        return window;
    }
    // Reads the file afresh each time, so a test compares what is on disk and not what the window
    // holds. Text that is not valid JSON throws and fails the test.
    Json saved(const fs::path& review) { return Json::parse(test::read_file(review)); }

    // Members are destroyed in reverse order, so the temporary folder goes before the home and
    // settings guards.
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    fs::path workspace;
    fs::path frames;
    // Becomes null by itself when the window is deleted. The closing tests rely on this: isNull()
    // is their sign that the window is really gone and not just hidden.
    QPointer<ReviewWindow> window;
};

// In this table the height is 9.5 pixels per point, but never under 110: size 14 gives 133, while
// size 10 would give 95 and is raised to 110.
TEST(ReviewTextSize, BoxHeightsAndSteps) {
    const std::vector<std::pair<int, int>> heights = {{10, 110}, {12, 114}, {14, 133}, {16, 152},
                                                      {18, 171}, {20, 190}, {24, 228}, {28, 266}};
    for (const auto& [size, height] : heights)
        EXPECT_EQ(gui::_box_height(size), height) << size;
    struct Step {
        int from, step, to;
    };
    // Steps move along the list of sizes and stop at both ends, so 28 stays 28 and 10 stays 10. A
    // size not in the list counts as the next smaller one: 13 behaves like 12, so a step down
    // lands on 10 and not on 12.
    for (const auto& [from, step, to] : std::vector<Step>{
             {12, 1, 14}, {12, -1, 10}, {28, 1, 28}, {10, -1, 10}, {13, 1, 14}, {13, -1, 10}})
        EXPECT_EQ(gui::stepped_text_size(from, step), to) << from << " " << step;
}

TEST(ReviewFitFeedback, SaysWhetherTheClipFitsItsPause) {
    struct Case {
        double secs;
        std::optional<std::int64_t> gap;
        std::string text;
        std::string feedback;
    };
    // A clip needs some room to spare: 2.8 s fits a 3.0 s pause but 2.9 s does not. What happens
    // then depends on the text: with several sentences the ending can be cut, with a single one
    // nothing would remain, so it is left out. No pause length means an extended text. 7.25 prints
    // as 7.2 because the exact half is rounded to the even digit.
    const std::vector<Case> cases = {
        {2.8, 3000, "One.", "Fits: 2.8 s of the 3.0 s pause."},
        {2.9, 3000, "One. Two.",
         "Too long for the 3.0 s pause (2.9 s). The ending will be cut when mixing; shorten it "
         "to keep it all."},
        {2.9, 3000, "Only one sentence here.",
         "Too long for the 3.0 s pause (2.9 s), so it will be left out. Shorten it."},
        {7.25, std::nullopt, "Long text.", "Plays for 7.2 s while the video pauses."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::fit_feedback(c.secs, c.gap, c.text).toStdString(), c.feedback) << c.secs;
}

TEST(ReviewTrackpad, AThirdOfTheLow16BitsTowardZero) {
    struct Case {
        int delta, scroll;
    };
    // The sign is reversed and fractions are dropped, so 2 and -2 both give 0 and 120 gives -40.
    // In 0x10005 only the low 16 bits count: they hold 5, a third of that is 1, and the result is
    // -1.
    for (const auto& [delta, scroll] : std::vector<Case>{
             {0, 0}, {2, 0}, {-2, 0}, {3, -1}, {-3, 1}, {120, -40}, {-120, 40}, {0x10005, -1}})
        EXPECT_EQ(gui::trackpad_scroll_amount(delta), scroll) << delta;
}

TEST_F(ReviewWindowTest, RowsLoadInStepsOf15ThenTheCategoryButtons) {
    Json descriptions = Json::array();
    // The categories take turns: lower third, slide, none. Rows without a category must not
    // produce a button, so only two are expected further down.
    for (int i = 0; i < 40; ++i)
        descriptions.push_back(entry(i + 1, i * 10, fmt::format("Text {}.", i + 1), "",
                                     i % 3 == 0 ? "LOWER_THIRD" : (i % 3 == 1 ? "SLIDE" : "")));
    const fs::path review = write_review("standard", descriptions, 3725000);
    // The open() helper is not used here: it returns only after loading has finished, and the
    // label's texts along the way would be missed.
    window = new ReviewWindow(review, {});
    window->open();
    std::vector<std::string> texts;
    for (int i = 0; i < 5000 && !window->loaded(); ++i) {
        // The slice of 1 ms keeps the loop returning between loading steps. With a longer one
        // several steps could run in one go and a progress text would never be seen.
        QApplication::processEvents(QEventLoop::AllEvents, 1);
        const std::string text = window->loading_label()->text().toStdString();
        // Only changes are noted, since the same text is read many times over. The result is the
        // sequence of distinct texts in the order they appeared.
        if (texts.empty() || texts.back() != text)
            texts.push_back(text);
        QTest::qSleep(1);
    }
    ASSERT_TRUE(window->loaded());
    // 40 is not a multiple of 15, so there are two counted steps and then the final text; "40/40"
    // must not appear.
    EXPECT_THAT(texts, ::testing::ElementsAre("Loading descriptions...",
                                              "Loading descriptions... 15/40",
                                              "Loading descriptions... 30/40",
                                              "40 descriptions loaded"));
    EXPECT_EQ(window->rows().size(), 40u);
    // 3725000 ms are 3725 seconds, shown as 62 minutes and 5 seconds: the minutes are not carried
    // over into hours.
    EXPECT_EQ(window->header()->text().toStdString(),
              "  40 descriptions  |  1 skipped  |  62:05  |  mode: standard");
    std::vector<std::string> categories;
    // One button for each category that occurs, with its underscore turned into a space and its
    // words capitalised. The order expected here is also the order in which the categories first
    // appear in the rows.
    for (auto* button : window->category_buttons())
        categories.push_back(button->text().toStdString());
    EXPECT_THAT(categories, ::testing::ElementsAre("Reject Lower Third", "Reject Slide"));
    // Gone a moment later (two seconds; a busy machine may run the timer late).
    EXPECT_TRUE(window->loading_label()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([this] { return !window->loading_label()->isVisible(); }, 20000));
}

TEST_F(ReviewWindowTest, ADocumentNestedTooDeepIsRefusedAsTheMixRefusesIt) {
    const fs::path review = dir / "deep_elvora_review.json";
    // The brackets balance, so the text is well-formed JSON and only its depth can be the reason
    // for refusal. The nesting sits under an entry key the window does not use, which shows that
    // the limit covers the whole document.
    test::write_file(review, R"({"input_file": "/v/a.mp4", "mode": "standard",
        "input_duration_ms": 5000, "descriptions": [{"extra": )" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}]}");
    // The constructor itself has to throw, before open() is called, so no half-built window is
    // left to clean up.
    EXPECT_EQ(test::error_message<ValidationError>([&] { ReviewWindow refused(review, {}); }),
              "This review file nests more than 64 levels deep, which Elvora never writes. Run "
              "the analysis again to get a new review file.");
}

TEST_F(ReviewWindowTest, AReviewWithoutDescriptionsSaysSo) {
    open(write_review("both", Json::array()));
    EXPECT_EQ(window->loading_label()->text().toStdString(), "0 descriptions loaded");
    EXPECT_TRUE(window->category_buttons().empty());
    // The message is looked for by its text among all labels of the list, so the test does not
    // depend on where in the list it stands.
    bool said = false;
    for (auto* label : window->list_area()->widget()->findChildren<QLabel*>())
        said = said || label->text() == "No descriptions were generated.";
    EXPECT_TRUE(said);
}

TEST_F(ReviewWindowTest, RowsShowTheirEntryAndNameEveryControl) {
    // An entry without a picture: the empty path leads to a label with the source in brackets and
    // no Redo button, and a word limit of 0 means the info text has no "max" line.
    Json intro = entry(1, 0, "Welcome to the meeting.");
    intro["frame_path"] = "";
    intro["source"] = "intro-config";
    intro["max_words"] = 0;
    Json slide = entry(2, 245, "Budget slide.", "The budget slide in full.");
    slide["max_words"] = 12;
    slide["category"] = "LOWER_THIRD";
    // The empty standard text means there is no standard cell at all, so standard_cell() returns
    // null for this row. Code that walks over the cells must expect that.
    Json no_gap = entry(3, 300, "", "Only an extended text.");
    Json stored_rejected = entry(4, 320, "Kept text.", "Kept long text.");
    stored_rejected["status"] = "rejected";
    // A frame outside the review's frames folder: never shown, never sent, never deleted.
    const fs::path outside = dir / "frame_000009.jpg";
    // The picture really exists and can be read. If the row shows no thumbnail, that is because of
    // where the file lies and not because it is missing.
    test::write_colour_frame(outside.string(), {1, 2, 3});
    Json foreign = entry(5, 330, "Foreign frame text.");
    foreign["frame_path"] = outside.string();
    open(write_review("both", Json::array({intro, slide, no_gap, stored_rejected, foreign})));
    const auto& rows = window->rows();
    ASSERT_EQ(rows.size(), 5u);

    EXPECT_EQ(rows[0]->no_frame_label()->text().toStdString(), "[intro-config]");
    EXPECT_EQ(rows[0]->redo_button(), nullptr);
    EXPECT_THAT(rows[0]->info()->text().toStdString(), ::testing::Not(HasSubstr("max")));
    // Each line comes from the entry: 245 seconds become 4:05, the pause of 4000 ms becomes 4.0s,
    // LOWER_THIRD is put in plain words, and the limit of 12 words ends the text.
    EXPECT_EQ(rows[1]->info()->text().toStdString(), "4:05\ngap 4.0s\nLower Third\nmax 12w");
    ASSERT_NE(rows[1]->thumbnail(), nullptr);
    ASSERT_FALSE(rows[1]->thumbnail()->icon().isNull());
    // The width is brought down from 640 to 200, a factor of 0.3125, and 360 * 0.3125 is 112.5. A
    // whole number of pixels can be 112 or 113, hence the tolerance of 0.5 for the height.
    EXPECT_EQ(rows[1]->thumbnail()->iconSize().width(), 200) << "640x360 shrunk to fit";
    EXPECT_NEAR(rows[1]->thumbnail()->iconSize().height(), 112.5, 0.5);
    EXPECT_EQ(rows[2]->standard_cell(), nullptr) << "an empty standard text shows No gap";
    EXPECT_FALSE(rows[3]->standard_cell()->rejected()) << "a stored status is not shown";
    EXPECT_EQ(rows[4]->thumbnail(), nullptr);
    EXPECT_EQ(rows[4]->redo_button(), nullptr);

    // A drop is delivered to the first widget under the pointer, going outwards, that takes
    // drops: over a text box there is none, so a dropped file never becomes text.
    for (QWidget* widget = rows[1]->standard_cell()->box()->viewport(); widget != nullptr;
         widget = widget->parentWidget())
        EXPECT_FALSE(widget->acceptDrops()) << widget->metaObject()->className();

    // Names that say which description a control belongs to.
    auto* cell = rows[1]->standard_cell();
    EXPECT_EQ(accessible_name(cell->box()).toStdString(), "Standard text of description 2 at 4:05");
    EXPECT_EQ(accessible_name(cell->reject_button()).toStdString(),
              "Reject standard description 2");
    EXPECT_EQ(accessible_name(cell->play_button()).toStdString(), "Play standard description 2");
    EXPECT_EQ(accessible_name(rows[1]->redo_button()).toStdString(), "Redo description 2");
    // The checks above cover one row by hand; this one walks the whole window, so a control added
    // later without a name fails here.
    EXPECT_THAT(test::unnamed_controls(window.data()), ::testing::IsEmpty());

    // Undo right after opening keeps the loaded text.
    cell->box()->setFocus();
    QTest::keyClick(cell->box(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(cell->text().toStdString(), "Budget slide.");

    // scripts can ask for pictures of the window at the default and a large text size.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR")) {
        // Without the variable the palette part of the file name stays empty. The text size grows
        // step by step until it reaches at least 24, and events are processed before each picture
        // so that the new layout is in it.
        const std::string palette = qgetenv("ELVORA_PALETTE").toStdString();
        window->resize(1200, 800);
        QApplication::processEvents();
        window->grab().save(q_path(fmt::format("{}/review-window-12-{}.png", shots, palette)));
        while (window->text_size() < 24)
            window->step_text_size(+1);
        QApplication::processEvents();
        window->grab().save(q_path(fmt::format("{}/review-window-24-{}.png", shots, palette)));
    }

    ASSERT_TRUE(window->save_data());
    const Json document = saved(dir / "meeting_elvora_review.json");
    const auto& out = document["descriptions"];
    // Row 3 has no standard text but keeps its extended one, and one remaining text is enough for
    // "approved".
    EXPECT_EQ(out[2]["status"], "approved");
    EXPECT_EQ(out[2]["standard_description"], "");
    EXPECT_EQ(out[3]["status"], "approved") << "shown editable, saved approved";
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ReviewWindowTest, RejectingByRowAllOrCategoryAndSavingDeletesOnlyOwnFrames) {
    // The dash and the accented letter are there for the check of the saved bytes below: they must
    // come back unchanged when parsed, yet stand in the file as escapes.
    Json slide = entry(1, 10, "Slide one.", "Slide one in full \u2014 caf\u00e9.", "SLIDE");
    Json banner = entry(2, 20, "Jane Doe, Mayor.", "Jane Doe, Mayor of the town.", "LOWER_THIRD");
    Json chart = entry(3, 30, "A chart.", "A bar chart of spending.", "CHART");
    const fs::path outside = dir / "frame_000007.jpg";
    test::write_colour_frame(outside.string(), {1, 2, 3});
    chart["frame_path"] = outside.string();  // a document pointing elsewhere
    const fs::path review = write_review("both", Json::array({slide, banner, chart}));
    open(review);
    const auto& rows = window->rows();

    // Rejecting by category takes both cells of a matching row, standard and extended, and leaves
    // rows of other categories alone.
    window->button("Reject Lower Third")->click();
    EXPECT_FALSE(rows[0]->standard_cell()->rejected());
    EXPECT_TRUE(rows[1]->standard_cell()->rejected());
    EXPECT_TRUE(rows[1]->extended_cell()->rejected());
    EXPECT_TRUE(rows[1]->standard_cell()->box()->isReadOnly());

    // The banner row is already rejected at this point. It has to stay so: the button sets the
    // state and does not flip it, or that row would come back.
    window->button("Reject All")->click();
    for (const auto& row : rows)
        EXPECT_TRUE(row->extended_cell()->rejected());
    // A cell's own button brings it back.
    rows[0]->extended_cell()->reject_button()->click();
    // Only the extended cell is restored; the standard one stays rejected. This makes the mixed
    // case that the saved document is checked for: an approved entry with an empty standard text,
    // whose "description" is the extended text.
    EXPECT_FALSE(rows[0]->extended_cell()->rejected());

    ASSERT_TRUE(window->save_data());
    const Json document = saved(review);
    const auto& out = document["descriptions"];
    EXPECT_EQ(out[0]["status"], "approved");
    EXPECT_EQ(out[0]["standard_description"], "");
    EXPECT_EQ(out[0]["extended_description"], "Slide one in full \u2014 caf\u00e9.");
    EXPECT_EQ(out[0]["description"], "Slide one in full \u2014 caf\u00e9.");
    // Like every JSON file of the program: ASCII only, other characters escaped.
    const std::string text = test::read_file(review);
    // The cast is needed because plain char may be signed. A byte such as 0xC3 would then be
    // negative, count as smaller than 0x80 and slip through.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_THAT(text, HasSubstr("full \\u2014 caf\\u00e9."));
    // With both cells rejected the status changes and the texts are emptied too, so nothing of a
    // rejected description is left in the file.
    for (int i : {1, 2}) {
        EXPECT_EQ(out[i]["status"], "rejected");
        EXPECT_EQ(out[i]["standard_description"], "");
        EXPECT_EQ(out[i]["extended_description"], "");
    }
    EXPECT_TRUE(fs::exists(frames / "frame_000001.jpg")) << "an approved row keeps its frame";
    EXPECT_FALSE(fs::exists(frames / "frame_000002.jpg")) << "a rejected row's own frame goes";
    EXPECT_TRUE(fs::exists(outside)) << "a frame outside the frames folder is never deleted";
    struct stat status {};
    ASSERT_EQ(::stat(review.c_str(), &status), 0);
    // The mask leaves only the permission bits; st_mode also holds the file type, which would
    // spoil the comparison.
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "as the analysis wrote it";
    // The review is saved next to where it was read, so a temporary file left over from the save
    // would show up in this folder.
    for (const auto& item : fs::directory_iterator(dir.path()))
        EXPECT_THAT(item.path().filename().string(), ::testing::Not(HasSubstr(".elvora-tmp-")));
}

TEST_F(ReviewWindowTest, ALinkedReviewIsRefusedAndTheWindowStaysWithItsEdits) {
    const fs::path real = write_review("standard", Json::array({entry(1, 10, "Slide one.")}));
    const fs::path link = dir / "linked_elvora_review.json";
    fs::create_symlink(real, link);
    // Kept so that the end of the test can show the target was not written through the link.
    const std::string before = test::read_file(real);
    bool mixed = false;
    gui::ReviewHost host;
    host.on_save = [&mixed](const fs::path&) { mixed = true; };
    open(link, host);
    window->rows()[0]->standard_cell()->replace_text("Edited text.");
    window->button("Save & Mix")->click();
    // Gives a close or a callback that was only queued the chance to happen. Without it the checks
    // below could pass just because they came too early.
    QApplication::processEvents();
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(mixed);
    EXPECT_THAT(window->save_problem()->text().toStdString(), HasSubstr("Not saved:"));
    EXPECT_EQ(window->rows()[0]->standard_cell()->text().toStdString(), "Edited text.");
    // Two ways of going wrong are covered here and in the next line: writing through the link
    // would change the target, and renaming a new file over it would turn the link into a plain
    // file.
    EXPECT_EQ(test::read_file(real), before);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ReviewWindowTest, ClosingAsksBeforeDroppingEditsAndChangesNothing) {
    const fs::path review = write_review("standard", Json::array({entry(1, 10, "Slide one.")}));
    const std::string before = test::read_file(review);
    open(review);
    window->close();  // nothing edited: closes at once
    // The window is deleted by the event loop some time after close() returns, so the test has to
    // wait for the pointer to become null. The second open() below depends on this, since it
    // reuses the same pointer.
    EXPECT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 5000));
    EXPECT_EQ(test::read_file(review), before);
    EXPECT_TRUE(fs::exists(frames / "frame_000001.jpg"));

    open(review);
    // Copied now, because the path is needed after the window that knows it has been deleted.
    const fs::path preview = window->preview_folder();
    EXPECT_TRUE(fs::is_directory(preview));
    window->rows()[0]->standard_cell()->replace_text("Edited text.");
    // Has to be called before close(). The question is a modal box, so close() does not return
    // until it is answered, and a click placed after it would never be reached. Each call answers
    // one box.
    auto answer = [this](QMessageBox::StandardButton button) {
        test::when_modal_shows<QMessageBox>(
            window.data(), [button](QMessageBox* box) { box->button(button)->click(); });
    };
    answer(QMessageBox::Cancel);
    window->close();
    EXPECT_FALSE(window.isNull()) << "Cancel keeps the window and its edits";
    answer(QMessageBox::Discard);
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 5000));
    EXPECT_EQ(test::read_file(review), before);
    EXPECT_FALSE(fs::exists(preview)) << "the preview folder goes with the window";
}

TEST_F(ReviewWindowTest, TheTextSizeReachesEveryBoxAndIsRemembered) {
    open(write_review("both", Json::array({entry(1, 10, "One.", "One long."),
                                           entry(2, 20, "Two.", "Two long.")})));
    window->activateWindow();
    // Keyboard shortcuts act only in the active window, so the keys are sent after activation is
    // confirmed.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data(), 3000));
    QTest::keyClick(window.data(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_EQ(window->text_size(), 14);
    for (const auto& row : window->rows()) {
        for (auto* cell : {row->standard_cell(), row->extended_cell()}) {
            EXPECT_EQ(cell->box()->font().pointSize(), 14);
            // 14 points at 9.5 pixels each. The boxes have to grow with the font, in both columns
            // and in every row.
            EXPECT_EQ(cell->box()->height(), 133);
        }
    }
    // The default of 0 is no possible text size, so a value that was never stored cannot be
    // mistaken for the right one.
    EXPECT_EQ(prefs::load().value("review_text_size", 0), 14);
    QTest::keyClick(window.data(), Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(window.data(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(window->text_size(), 10);
    EXPECT_EQ(prefs::load().value("review_text_size", 0), 10);
    // A null value removes the key from the stored preferences. With it gone, any write by the
    // next click would be visible as the key coming back.
    prefs::update({{"review_text_size", nullptr}});
    // The label holds the real minus sign U+2212 and not a hyphen, and the button is looked up by
    // exactly this text.
    window->button("A\u2212")->click();  // at the smallest: no change, nothing written
    EXPECT_FALSE(prefs::load().contains("review_text_size"));
}

TEST_F(ReviewWindowTest, ExportChoicesAreTheMainWindowsOwn) {
    const fs::path review = write_review("standard", Json::array({entry(1, 10, "Slide one.")}));
    gui::ElvoraApp main;
    main.open_review_file(review);
    QApplication::processEvents();
    ASSERT_NE(main.review_window(), nullptr);
    window = main.review_window();
    QCheckBox* mp3 = nullptr;
    // The box is found by its label among the review window's own children, so it is this window's
    // box that gets clicked while the main window's state is checked.
    for (auto* box : window->findChildren<QCheckBox*>())
        if (box->text() == "Standard Audio (MP3)")
            mp3 = box;
    ASSERT_NE(mp3, nullptr);
    // The starting state matters: only from checked does one click switch the export off.
    ASSERT_TRUE(main.export_boxes().at("standard_audio")->isChecked());
    mp3->click();
    EXPECT_FALSE(main.export_boxes().at("standard_audio")->isChecked());
    EXPECT_FALSE(main.selected_exports().contains("standard_audio"));
    // Deleted while the main window still exists. That one is a local and is gone before the
    // fixture's destructor runs, which then finds a null pointer.
    delete window.data();
}

TEST_F(ReviewWindowTest, PlaybackSaysWhetherTheTextFitsAndTheWindowAnswersMeanwhile) {
    // Set before the first Play, since a player program inherits the environment as it is when it
    // starts.
    qputenv("SDL_AUDIODRIVER", "dummy");  // the player plays in real time without a sound card
    Json first = entry(1, 10, "Budget hearing.", "The budget hearing opens.");
    Json second = entry(2, 20, "Parks plan.", "The parks plan follows.");
    open(write_review("both", Json::array({first, second})));
    auto* cell_a = window->rows()[0]->standard_cell();
    auto* cell_b = window->rows()[1]->standard_cell();
    auto* cell_c = window->rows()[1]->extended_cell();

    // A second Play while the first is still being spoken: the first never plays.
    cell_a->play_button()->click();
    EXPECT_EQ(cell_a->play_button()->text().toStdString(), "\u25A0 Stop");
    cell_b->play_button()->click();
    EXPECT_EQ(cell_a->play_button()->text().toStdString(), "\u25B6 Play");
    // There is one preview at a time: starting the second takes the place of the first, whose
    // button goes back to Play at once.
    EXPECT_EQ(window->playing_cell(), cell_b);
    bool answered = false;
    // Up to 400 rounds of 25 ms, about 10 seconds. The loop ends early when the verdict appears,
    // and the check after it prints the actual text if it never does.
    for (int i = 0; i < 400 && !cell_b->feedback()->text().startsWith("Fits"); ++i)
        QTest::qWait(25);
    EXPECT_EQ(cell_b->feedback()->text().left(6).toStdString(), "Fits: ")
        << cell_b->feedback()->text().toStdString();
    // The clip plays now; the window still takes typing.
    if (window->playing_cell() == cell_b) {
        cell_c->replace_text("Typed while playing.");
        answered = cell_c->text() == "Typed while playing.";
    }
    EXPECT_TRUE(answered);
    QSignalSpy ended(window.data(), &ReviewWindow::playback_ended);
    // The clip may have ended before the spy was created. The state is therefore asked first, and
    // the signal is waited for only if something still plays.
    ASSERT_TRUE(window->playing_cell() == nullptr || ended.wait(20000));
    EXPECT_EQ(cell_b->play_button()->text().toStdString(), "\u25B6 Play");
    EXPECT_EQ(cell_a->feedback()->text().toStdString(), "Preparing\u2026")
        << "the first clip's verdict never came";
    EXPECT_EQ(accessible_name(cell_b->feedback()), cell_b->feedback()->text())
        << "the verdict is what a screen reader hears";

    // An extended text tells how long the video pauses for it.
    cell_c->play_button()->click();
    for (int i = 0; i < 400 && !cell_c->feedback()->text().startsWith("Plays for"); ++i)
        QTest::qWait(25);
    EXPECT_THAT(cell_c->feedback()->text().toStdString(), HasSubstr("while the video pauses."));
    cell_c->play_button()->click();  // Stop
    EXPECT_EQ(window->playing_cell(), nullptr);
    EXPECT_FALSE(fs::is_empty(window->preview_folder())) << "clips stay until the window closes";
}

// A preview's player that plays until it is stopped, noting its process id.
void install_lasting_player(const fs::path& bin) {
    // The shell notes its own process id and is then replaced by sleep through exec, which keeps
    // that id. The recorded number therefore belongs to the very process that has to be stopped,
    // with no child left behind.
    test::write_script(bin / "ffplay", test::shell_records_pid(bin / "player.pid") +
                                           "\nexec sleep 60");
}

TEST_F(ReviewWindowTest, AForcedStopOfARunSparesThePreviewAndClosingEndsThePreview) {
    test::TempDir bin;
    install_lasting_player(bin.path());
    // Puts the folder with the script on the search path, so a program called ffplay is found
    // there.
    test::PathGuard path(test::path_with(bin.path()));
    open(write_review("standard", Json::array({entry(1, 10, "Budget hearing.")})));
    // A run in the main window with its program going, and a preview started meanwhile.
    auto run = std::make_shared<subprocess_tracker::RunGroup>();
    // Programs started through the tracker from the worker belong to this group. The preview is
    // started while the run is current, which is just the case in which it could be swept up by
    // mistake.
    subprocess_tracker::set_current_run(run);
    std::optional<int> run_status;
    // run_tracked() blocks until its program ends, so it gets a thread of its own. The result is
    // written there and read only after join(), which makes the access free of races.
    std::thread worker([&] {
        run_status = subprocess_tracker::run_tracked({"sleep", "60"}, {}).returncode;
    });
    auto* cell = window->rows()[0]->standard_cell();
    cell->play_button()->click();
    const auto player = test::recorded_pid(bin / "player.pid", 60);
    ASSERT_TRUE(player.has_value()) << "the preview never played";
    // Both programs, the run's and the player, have to be going before the stop; otherwise the
    // test would not show that one is hit and the other spared.
    ASSERT_TRUE(QTest::qWaitFor([] { return subprocess_tracker::active_count() >= 2; }, 10000));

    // Stopped by force, as the second Cancel does: the run's program only.
    run->stop();
    worker.join();
    subprocess_tracker::set_current_run(nullptr);
    // A program ended by a signal reports the negative signal number, here -9, which tells a
    // forced stop from a normal exit.
    EXPECT_EQ(run_status, -SIGKILL) << "the run's program was stopped";
    // Signal 0 is not delivered; the call only tells whether the process exists. Further down the
    // same call must fail, which happens once the player has ended and has been collected by its
    // parent.
    EXPECT_EQ(::kill(*player, 0), 0) << "the preview plays on";
    EXPECT_EQ(window->playing_cell(), cell);

    // Closing the window during the preview stops its player and waits for its thread.
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(*player, 0) != 0; }, 10000))
        << "the preview's player outlived its window";
}

TEST_F(ReviewWindowTest, ClosingDuringARedoWaitsForItAndPostsNothing) {
    test::FakeGemini server("test-key");
    test::FakeGeminiSettings use_server(server);
    // Two seconds leave enough time to close the window while the answer is still on its way.
    server.answer_default(
        test::FakeReply::delayed(test::FakeReply::answer("SLIDE\nThe new budget slide."), 2.0));
    gui::ReviewHost host;
    host.redo_permission = []() -> std::pair<std::optional<std::string>, QString> {
        return {std::string("test-key"), QString()};
    };
    const fs::path review =
        write_review("both", Json::array({entry(1, 10, "Old text.", "Old long text.")}));
    const std::string before = test::read_file(review);
    open(review, host);
    bool finished = false;
    QObject::connect(window.data(), &ReviewWindow::redo_finished, [&] { finished = true; });
    window->rows()[0]->redo_button()->click();
    // Waits until the request has reached the server. Closing earlier could hit a Redo that has
    // not yet sent anything, and the case under test would be missed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests().empty(); }, 10000));
    window->close();  // nothing edited: closes at once, once the Redo's thread has returned
    EXPECT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 10000));
    QTest::qWait(0);  // anything posted would arrive now
    EXPECT_FALSE(finished) << "a closed window received the Redo's answer";
    EXPECT_EQ(test::read_file(review), before);
}

TEST_F(ReviewWindowTest, RedoWaitsOnTheServerOffTheInterfaceThreadAndUndoesInOneStep) {
    test::FakeGemini server("test-key");
    test::FakeGeminiSettings use_server(server);
    server.answer_default(
        test::FakeReply::delayed(test::FakeReply::answer("SLIDE\nThe new budget slide."), 2.0));
    Json first = entry(1, 10, "Old text.", "Old long text.");
    gui::ReviewHost host;
    int asked = 0;
    bool permit = false;
    // Asked on each click. Without a key the text beside it is shown in the row's note and no
    // request goes out; with a key the Redo starts.
    host.redo_permission = [&]() -> std::pair<std::optional<std::string>, QString> {
        ++asked;
        if (!permit)
            return {std::nullopt, "Not sent: the cloud processing notice was not accepted."};
        return {std::string("test-key"), QString()};
    };
    open(write_review("both", Json::array({first})), host);
    auto& row = *window->rows()[0];

    row.redo_button()->click();
    EXPECT_EQ(row.note()->text().toStdString(),
              "Not sent: the cloud processing notice was not accepted.");
    EXPECT_TRUE(server.requests().empty());

    permit = true;
    row.extended_cell()->reject_button()->click();  // a rejected cell comes back with the new text
    QSignalSpy done(window.data(), &ReviewWindow::redo_finished);
    row.redo_button()->click();
    EXPECT_EQ(row.redo_button()->text().toStdString(), "Redoing\u2026");
    EXPECT_FALSE(row.redo_button()->isEnabled());
    // The window answers while the server takes its time.
    QTest::qWait(300);
    // The typing happens about 0.3 s into a reply that takes 2 s. The count of 0 below confirms
    // that the answer had not come yet, so the keys were handled while the Redo was running.
    row.standard_cell()->box()->setFocus();
    QTest::keyClick(row.standard_cell()->box(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(row.standard_cell()->box(), " More");
    EXPECT_EQ(row.standard_cell()->text().toStdString(), "Old text. More");
    EXPECT_EQ(done.count(), 0);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(asked, 2);
    // The first line of the reply, SLIDE, is the category and must not end up in the text.
    EXPECT_EQ(row.extended_cell()->text().toStdString(), "The new budget slide.");
    EXPECT_FALSE(row.extended_cell()->rejected());
    EXPECT_EQ(row.note()->text().toStdString(), "New text in. Ctrl+Z in a box undoes it.");
    EXPECT_EQ(row.redo_button()->text().toStdString(), "\u21BB Redo");
    row.extended_cell()->box()->setFocus();
    QTest::keyClick(row.extended_cell()->box(), Qt::Key_Z, Qt::ControlModifier);
    // The new text has to go in as a single edit that keeps the undo history. Replacing the
    // content wholesale would clear the history, and several edits would need several presses.
    EXPECT_EQ(row.extended_cell()->text().toStdString(), "Old long text.") << "one undo step";

    // A failure shows the service's message, cut to 160 characters, and changes no text.
    server.answer_default(test::FakeReply::error(500, "INTERNAL", std::string(400, 'x')));
    row.redo_button()->click();
    // The same signal ends a failed Redo, so a caller cannot take it as a sign of success; the
    // note tells which it was.
    ASSERT_TRUE(done.wait(30000));
    EXPECT_LE(row.note()->text().size(), 160);
    EXPECT_FALSE(row.note()->text().isEmpty());
    EXPECT_EQ(row.extended_cell()->text().toStdString(), "Old long text.");
}

TEST_F(ReviewWindowTest, AWholeReviewByKeyboardAlone) {
    // Keys this version does not read, here and in an entry, stay as they are.
    Json first = entry(1, 10, "First text.");
    // A value that binary fractions hold exactly, so it reads and writes back as the same digits.
    first["confidence"] = 0.875;
    // Written once to get a complete document, read back, given an unknown key at the top level
    // and written again. This copy is later the base for the expected result.
    Json original =
        saved(write_review("standard", Json::array({first, entry(2, 20, "Second text.")})));
    original["reviewer_note"] = Json{{"by", "clerk"}, {"weights", {1.5, 2.0}}};
    const fs::path review = dir / "meeting_elvora_review.json";
    test::write_file(review, original.dump(2));
    open(review);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data(), 3000));
    const auto& rows = window->rows();
    // The row's controls follow each other in the tab order: picture, Redo, text, Reject, Play.
    rows[0]->thumbnail()->setFocus();
    // Keys go to whatever has the focus at that moment, as they would for a real user, so a
    // control missing from the tab order breaks the chain.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), rows[0]->redo_button());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* box = rows[0]->standard_cell()->box();
    ASSERT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(box, " Edited.");
    // Tab must leave the text box and not put a tab character into it, or a keyboard user would be
    // caught there.
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), rows[0]->standard_cell()->reject_button());
    // On to the second row's Reject, pressed with the space bar.
    auto* second_reject = rows[1]->standard_cell()->reject_button();
    // The number of presses is limited, so a wrong tab order fails at the next check and does not
    // loop for ever.
    for (int i = 0; i < 10 && QApplication::focusWidget() != second_reject; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), second_reject);
    QTest::keyClick(second_reject, Qt::Key_Space);
    EXPECT_TRUE(rows[1]->standard_cell()->rejected());
    QTest::keyClick(window.data(), Qt::Key_S, Qt::ControlModifier);  // Save Descriptions
    EXPECT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 5000)) << "saved and closed";
    Json expected = original;
    expected["descriptions"][0]["standard_description"] = "First text. Edited.";
    expected["descriptions"][0]["description"] = "First text. Edited.";
    expected["descriptions"][1]["standard_description"] = "";
    expected["descriptions"][1]["description"] = "";
    expected["descriptions"][1]["status"] = "rejected";
    // Every other key and value as it was, in its order.
    EXPECT_EQ(saved(review).dump(), expected.dump());
}

TEST_F(ReviewWindowTest, TheFramePreviewOpensClosesAndRemembersWhere) {
    open(write_review("standard", Json::array({entry(1, 10, "First text.")})));
    auto& row = *window->rows()[0];
    // The position is shared by all review windows and outlives each one, so a value from an
    // earlier test has to be cleared first.
    ReviewWindow::last_zoom_pos().reset();
    QPoint shown_at;
    QString title;
    // Set up before the click, which blocks until the preview closes. The position is read after
    // the move, so it is the place where the preview was closed and not where it opened.
    test::when_modal_shows(window.data(), [&](QDialog* preview) {
        title = preview->windowTitle();
        preview->move(preview->pos() + QPoint(30, 20));
        shown_at = preview->pos();
        QTest::keyClick(preview, Qt::Key_Escape);
    });
    row.thumbnail()->setFocus();
    row.thumbnail()->click();  // returns when the preview has closed
    EXPECT_EQ(title.toStdString(), "Frame Preview");
    ASSERT_TRUE(ReviewWindow::last_zoom_pos().has_value());
    EXPECT_EQ(*ReviewWindow::last_zoom_pos(), shown_at);
    // (The offscreen platform leaves no window active after a modal one; the window's own
    // focus is what comes back.)
    EXPECT_EQ(window->focusWidget(), row.thumbnail()) << "the focus comes back";

    // The next preview opens where the last one was closed.
    QPoint reopened_at;
    test::when_modal_shows(window.data(), [&](QDialog* preview) {
        reopened_at = preview->pos();
        preview->reject();
    });
    row.thumbnail()->click();
    EXPECT_EQ(reopened_at, shown_at);
}

}  // namespace
