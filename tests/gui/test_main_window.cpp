// The desktop program's main window on Qt's offscreen platform: its choices, its accessibility
// tree, and a whole run driven by key presses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "demo/sample_meeting.hpp"
#include "gui/main_window.hpp"
#include "gui/review_window.hpp"
#include "platform/app_paths.hpp"
#include "support/accessibility.hpp"
#include "support/browser_track.hpp"
#include "support/desktop_window.hpp"
#include "support/meeting_video.hpp"
#include "support/modal_dialog.hpp"
#include "support/test_support.hpp"
#include "system/prefs.hpp"
#include "system/subprocess_tracker.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using test::accessible_name;

class MainWindowTest : public ::testing::Test {
  protected:
    MainWindowTest() {
        config::DESCRIBER = "local";  // no key dialog, nothing sent
        config::ACCESSIBILITY_SOUNDS = false;
        window = test::open_main_window();
    }
    std::string log_text() const { return test::log_text(*window); }
    void settle() {
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
    }
    // Analyzes an 8-second video of one slide with this title; the run's private workspace
    // (empty when the analysis did not finish with one).
    fs::path analyze_one_slide(const std::string& title) {
        demo::Slide slide;
        slide.title = title;
        slide.lines = {"One item"};
        demo::render_slide(slide, dir / "slide.jpg");
        const fs::path video = dir / "short.mp4";
        test::slides_video(video, {{dir / "slide.jpg", 8}}, {{2, 6}});
        window->set_input(video);
        QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
        window->run_analyze();
        if (!finished.wait(120000) || !window->review_path())
            return {};
        const auto review = nlohmann::json::parse(test::read_file(*window->review_path()));
        const fs::path workspace = fs::path(review["frames_dir"].get<std::string>()).parent_path();
        return fs::exists(workspace) ? workspace : fs::path();
    }

    // A 90-second video of one slide: long enough to be stopped while it is analyzed.
    fs::path long_session_video() {
        demo::Slide slide;
        slide.title = "Long Session";
        slide.lines = {"Item one", "Item two"};
        demo::render_slide(slide, dir / "slide.jpg");
        const fs::path video = dir / "long.mp4";
        test::slides_video(video, {{dir / "slide.jpg", 90}}, {{10, 14}, {40, 44}});
        return video;
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    std::unique_ptr<gui::ElvoraApp> window;
    // Every wait of a test shares one budget under ctest's limit of 300 s, so that a slow run
    // fails in the wait, with the log, rather than being killed without it.
    QDeadlineTimer budget{270000};
    int remaining_ms() const { return static_cast<int>(budget.remainingTime()); }
};

TEST_F(MainWindowTest, EveryControlHasAnAccessibleName) {
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR")) {
        const std::string palette = qgetenv("ELVORA_PALETTE").toStdString();
        window->grab().save(
            QString::fromStdString(std::string(shots) + "/main-window-" + palette + ".png"));
        window->resize(window->minimumSize());
        settle();
        window->grab().save(
            QString::fromStdString(std::string(shots) + "/main-window-min-" + palette + ".png"));
        window->resize(900, 750);
        settle();
    }
    EXPECT_THAT(test::unnamed_controls(window.get()), IsEmpty());
    EXPECT_EQ(accessible_name(window->status_label()).toStdString(),
              "Status: Choose a video file or folder to begin.");
    EXPECT_EQ(window->button("Mix Audio")->accessibleDescription().toStdString(),
              "Available after Analyze Video finishes, or after opening a saved review.");
    EXPECT_FALSE(window->button("Mix Audio")->isEnabled());
    EXPECT_FALSE(window->button("Analyze Video")->isEnabled());
}

TEST_F(MainWindowTest, ADisabledButtonStillShowsWhatItWaitsFor) {
    QPushButton* mix = window->button("Mix Audio");
    ASSERT_FALSE(mix->isEnabled());
    QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), mix->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(mix, &hover);
    settle();
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(),
              "Available after Analyze Video finishes, or after opening a saved review.");
    QToolTip::hideText();
}

TEST_F(MainWindowTest, TheInputLabelShowsShortPathsWholeAndLongOnesByName) {
    // Paths of exactly 60 and 61 characters.
    const std::string base = dir.path().string() + "/";
    for (const std::size_t length : {60u, 61u}) {
        ASSERT_LT(base.size() + 5, length);
        const std::string name = std::string(length - base.size() - 4, 'v') + ".mp4";
        const fs::path path = base + name;
        test::write_file(path, "x");
        window->set_input(path);
        EXPECT_EQ(window->input_label()->text().toStdString(), length == 60 ? path.string() : name);
        EXPECT_EQ(window->mode_label()->text().toStdString(), "Single file");
    }
}

TEST_F(MainWindowTest, AFolderIsABatchOfTheVideosInIt) {
    const fs::path folder = dir / "meetings";
    fs::create_directories(folder / "old.mp4");
    test::write_file(folder / "notes.txt", "x");
    window->set_input(folder);
    EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 0 videos found");
    test::write_file(folder / "CLIP.MOV", "x");
    window->set_input(folder);
    EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 1 video found");
    test::write_file(folder / "a.mp4", "x");
    const auto videos = gui::scan_video_files(folder);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0].filename(), "CLIP.MOV") << "upper case sorts first";
    EXPECT_EQ(videos[1].filename(), "a.mp4");
    // The output folder chosen first stays when the input changes.
    EXPECT_EQ(window->output_entry()->text().toStdString(), folder.string());
    window->set_input(folder / "a.mp4");
    EXPECT_EQ(window->output_entry()->text().toStdString(), folder.string());
}

// A batch chosen with the keyboard alone: the menu's shortcut, or Tab to Choose Folder and
// Space; the path typed into the folder chooser and Return.
TEST_F(MainWindowTest, AFolderIsChosenByKeyPressesAlone) {
    const fs::path folder = dir / "council";
    fs::create_directories(folder);
    test::write_file(folder / "march.mp4", "x");
    test::write_file(folder / "april.mkv", "x");
    struct Way {
        const char* name;
        std::function<void()> press;
    };
    const std::vector<Way> ways = {
        {"Ctrl+Alt+O",
         [this] { QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier | Qt::AltModifier); }},
        {"Tab from Browse, then Space",
         [this] {
             window->button("Browse")->setFocus();
             QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
             ASSERT_EQ(window->focusWidget(), window->button("Choose Folder\u2026"));
             QTest::keyClick(window->focusWidget(), Qt::Key_Space);
         }},
    };
    for (const Way& way : ways) {
        window->new_project();
        window->activateWindow();
        ASSERT_EQ(window->input_label()->text().toStdString(), "No file selected");
        test::when_modal_shows<QFileDialog>(window.get(), [&](QFileDialog* chooser) {
            auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            // Pasted with Ctrl+V: typed a letter at a time, the chooser's completion may take
            // a key press of its own under load.
            const QStringList typed{QString::fromStdString(folder.string())};
            QApplication::clipboard()->setText(typed.front());
            QTest::keyClick(name, Qt::Key_V, Qt::ControlModifier);
            // The chooser reads the folder and matches its name: Return once what it would
            // choose is what was pasted, as a user waits for the list to settle.
            EXPECT_TRUE(QTest::qWaitFor([&] { return chooser->selectedFiles() == typed; }, 20000))
                << chooser->selectedFiles().join(", ").toStdString();
            QTest::keyClick(name, Qt::Key_Return);
        });
        way.press();
        EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 2 videos found") << way.name;
        EXPECT_EQ(window->input_label()->text().toStdString(), folder.string()) << way.name;
    }
}

TEST_F(MainWindowTest, ExportChoicesFollowTheModeAndTheToggle) {
    EXPECT_EQ(window->export_boxes().size(), 4u);
    window->mode_menu()->setCurrentText("both");
    settle();
    ASSERT_EQ(window->export_boxes().size(), 6u);
    EXPECT_EQ(window->export_toggle()->text().toStdString(), "Clear All");
    window->export_boxes().at("standard_audio")->setChecked(false);
    EXPECT_EQ(window->export_toggle()->text().toStdString(), "Select All");
    EXPECT_EQ(window->selected_exports().size(), 5u);
    QTest::mouseClick(window->export_toggle(), Qt::LeftButton);
    EXPECT_EQ(window->selected_exports().size(), 6u);
    EXPECT_EQ(window->export_toggle()->text().toStdString(), "Clear All");
    QTest::mouseClick(window->export_toggle(), Qt::LeftButton);
    EXPECT_TRUE(window->selected_exports().empty());
    window->mode_menu()->setCurrentText("extended");
    settle();
    EXPECT_EQ(window->selected_exports(),
              (std::set<std::string>{"extended_video", "extended_audio", "descriptions_only",
                                     "descriptions_script"}));
    // A choice the review window made for an export outside the mode (its review's mode was
    // another) goes with the mode's list, and does not reach a later mix of another mode.
    window->set_export_flag("standard_video", true);
    EXPECT_TRUE(window->selected_exports().contains("standard_video"));
    window->mode_menu()->setCurrentText("both");
    settle();
    window->mode_menu()->setCurrentText("extended");
    settle();
    EXPECT_FALSE(window->selected_exports().contains("standard_video"));
}

TEST_F(MainWindowTest, InputProblemsAreOneLogLineEach) {
    window->run_analyze();
    settle();
    EXPECT_THAT(log_text(), HasSubstr("ERROR: No input file or folder selected."));
    const fs::path gone = dir / "gone.mp4";
    test::write_file(gone, "x");
    window->set_input(gone);
    fs::remove(gone);
    window->run_process();
    settle();
    EXPECT_THAT(log_text(), HasSubstr("ERROR: Input path does not exist: " + gone.string()));
    test::write_file(gone, "x");
    window->output_entry()->clear();
    window->run_analyze();
    settle();
    EXPECT_THAT(log_text(), HasSubstr("ERROR: No output directory selected."));
    EXPECT_FALSE(window->running());
}

TEST_F(MainWindowTest, AWholeRunByKeyPressesAlone) {
    demo::Slide first;
    first.title = "Budget Hearing";
    first.lines = {"Public comment open"};
    demo::Slide second = first;
    second.title = "Budget Vote";
    second.dark = true;
    demo::render_slide(first, dir / "first.jpg");
    demo::render_slide(second, dir / "second.jpg");
    const fs::path video = dir / "hearing.mp4";
    test::slides_video(video, {{dir / "first.jpg", 7}, {dir / "second.jpg", 7}},
                       {{3.5, 7.0}, {10.5, 14.0}});
    window->set_input(video);  // as a drop or the file chooser would
    window->activateWindow();
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);  // Analyze Video
    ASSERT_TRUE(window->running());
    EXPECT_FALSE(window->button("Analyze Video")->isEnabled());
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    ASSERT_TRUE(window->review_path().has_value()) << log_text();
    EXPECT_TRUE(fs::exists(*window->review_path()));
    EXPECT_THAT(log_text(), HasSubstr("Review file written"));
    EXPECT_TRUE(window->button("Mix Audio")->isEnabled());

    EXPECT_EQ(window->status_sound().times_played("complete"), 0) << "status sounds are off";
    config::ACCESSIBILITY_SOUNDS = true;
    const int bells = window->status_sound().times_played("bell");
    // The finished analysis opened the review window, where the keys now go (on a real X
    // server once the window system has made it active): Ctrl+Shift+M saves and mixes.
    ASSERT_NE(window->review_window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->review_window(), remaining_ms()));
    QTest::keyClick(window->review_window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("Review saved. Starting mix..."));
    EXPECT_THAT(window->status_label()->text().toStdString(), HasSubstr("Mixing complete"));
    // The phases rang the bell as they began; the outcome sounds once, and its own words
    // ("Mixing complete") ring nothing more.
    EXPECT_GT(window->status_sound().times_played("bell"), bells);
    const int bells_after_mix = window->status_sound().times_played("bell");
    EXPECT_EQ(window->status_sound().times_played("complete"), 1);
    window->show_status(window->status_label()->text().toStdString(), false);
    EXPECT_EQ(window->status_sound().times_played("bell"), bells_after_mix);
    ASSERT_TRUE(window->output_strip_shown());
    const std::set<std::string> listed = test::offered_outputs(*window);
    EXPECT_TRUE(listed.contains("hearing_elvora_standard.mp4")) << log_text();
    EXPECT_TRUE(listed.contains("hearing_descriptions.vtt"));
    EXPECT_TRUE(window->button("Open Folder")->isVisible());
    // scripts can ask for the picture of the finished run.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/main-window-run-" +
                                                   qgetenv("ELVORA_PALETTE").toStdString() +
                                                   ".png"));
    for (const auto& name : listed) {
        if (name != "Open Folder") {
            EXPECT_TRUE(fs::exists(window->review_path()->parent_path() / name)) << name;
        }
    }
}

TEST_F(MainWindowTest, AMixWithAFailedDeliverableSaysSoAndListsWhatWasSaved) {
    // The extended video's encoder refuses; everything else is made.
    test::TempDir bin;
    test::write_script(bin / "ffmpeg",
                       "for a in \"$@\"; do if [ \"$a\" = -filter_complex_script ]; then "
                       "echo 'encoder refused' >&2; exit 1; fi; done\nexec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    window->mode_menu()->setCurrentText("both");
    ASSERT_FALSE(analyze_one_slide("Budget Vote").empty()) << log_text();
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
    config::ACCESSIBILITY_SOUNDS = true;
    window->run_mix();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    EXPECT_EQ(window->status_sound().times_played("dialog-error"), 1) << "one sound per outcome";
    EXPECT_EQ(window->status_sound().times_played("complete"), 0);

    const std::string status = window->status_label()->text().toStdString();
    EXPECT_THAT(status, HasSubstr("Mixing finished with errors \u2014 "));
    EXPECT_THAT(status, HasSubstr(" saved, 1 failed (see the log)"));
    EXPECT_THAT(status, Not(HasSubstr("Mixing complete")));
    EXPECT_THAT(log_text(), HasSubstr("ERROR: 1 of "));
    EXPECT_THAT(log_text(), HasSubstr("deliverables failed: extended_video ("));
    ASSERT_TRUE(window->output_strip_shown()) << "what was saved is still offered";
    const std::set<std::string> listed = test::offered_outputs(*window);
    EXPECT_TRUE(listed.contains("short_elvora_extended.mp3")) << log_text();
    EXPECT_FALSE(listed.contains("short_elvora_extended.mp4"));
}

// Sends a drag and a drop of these paths to the widget, as the window system would.
void drop_on(QWidget* target, const std::vector<fs::path>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& path : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return;
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
}

TEST_F(MainWindowTest, DropsChooseTheInput) {
    const fs::path folder = dir / "drops";
    fs::create_directories(folder);
    for (const char* name : {"b.mp4", "a.mkv", "c.webm", "notes.txt"})
        test::write_file(folder / name, "x");

    drop_on(window.get(), {folder / "b.mp4", folder / "a.mkv", folder / "c.webm"});
    settle();
    EXPECT_EQ(window->input_label()->text().toStdString(), (folder / "b.mp4").string())
        << "the first in the drag's order";
    EXPECT_THAT(log_text(), HasSubstr("Several items were dropped; using the first. To process "
                                      "many videos, drop a folder instead."));

    drop_on(window.get(), {folder / "notes.txt"});
    settle();
    EXPECT_THAT(log_text(), HasSubstr("Not a video file or folder: notes.txt"));
    EXPECT_EQ(window->input_label()->text().toStdString(), (folder / "b.mp4").string());

    drop_on(window.get(), {folder});
    settle();
    EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 3 videos found");

    // A drag without local files is refused outright.
    QMimeData text;
    text.setText("just words");
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
}

// Qt's labels give a screen reader their accessible name only: the choice must be in it.
TEST_F(MainWindowTest, WhatWasChosenIsInTheNamesAScreenReaderReads) {
    EXPECT_EQ(accessible_name(window->input_label()), "Input: No file selected");
    const fs::path folder = dir / "a folder whose name is long enough to be cut on the screen";
    fs::create_directories(folder);
    for (const char* name : {"one.mp4", "two.mov"})
        test::write_file(folder / name, "x");
    window->set_input(folder / "one.mp4");
    EXPECT_EQ(window->input_label()->text().toStdString(), "one.mp4") << "cut on the screen";
    EXPECT_EQ(accessible_name(window->input_label()).toStdString(),
              "Input: " + (folder / "one.mp4").string())
        << "whole for the ear";
    EXPECT_EQ(accessible_name(window->mode_label()), "Input kind: Single file");
    window->set_input(folder);
    EXPECT_EQ(accessible_name(window->mode_label()), "Input kind: Batch: 2 videos found");
    window->new_project();
    EXPECT_EQ(accessible_name(window->input_label()), "Input: No file selected");
    EXPECT_EQ(accessible_name(window->mode_label()), "Input kind");
}

TEST_F(MainWindowTest, ThePathsTheProgramIsStartedWithAreOpened) {
    const fs::path folder = dir / "opened";
    fs::create_directories(folder);
    for (const char* name : {"one.mp4", "two.mov", "readme.txt"})
        test::write_file(folder / name, "x");
    window->open_paths({folder / "one.mp4"});
    EXPECT_EQ(window->input_label()->text().toStdString(), (folder / "one.mp4").string());
    window->open_paths({folder / "two.mov", folder / "one.mp4"});
    EXPECT_EQ(window->input_label()->text().toStdString(), (folder / "two.mov").string());
    EXPECT_THAT(log_text(), HasSubstr("Several items were dropped; using the first."));
    window->open_paths({folder / "readme.txt"});
    EXPECT_THAT(log_text(), HasSubstr("Not a video file or folder: readme.txt"));
    window->open_paths({folder});
    EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 2 videos found");

    // A review document opens as Open Review would; a broken one changes nothing.
    const fs::path broken = folder / "broken_elvora_review.json";
    test::write_file(broken, "{not json");
    window->open_paths({broken});
    EXPECT_THAT(log_text(), HasSubstr("ERROR: "));
    EXPECT_FALSE(window->review_path().has_value());
    const fs::path review = folder / "one_elvora_review.json";
    const nlohmann::json document = {{"input_file", (folder / "gone.mp4").string()},
                                     {"input_duration_ms", 1000},
                                     {"mode", "both"},
                                     {"gemini_model", "local"},
                                     {"descriptions", nlohmann::json::array()},
                                     {"skipped_frames", nlohmann::json::array()},
                                     {"api_calls_made", 0}};
    test::write_file(review, document.dump());
    window->open_paths({review});
    ASSERT_TRUE(window->review_path().has_value()) << log_text();
    EXPECT_EQ(*window->review_path(), review);
    EXPECT_THAT(log_text(), HasSubstr("Opened saved review: " + review.string()));
    EXPECT_THAT(log_text(), HasSubstr("Note: the video this review was made from is missing"));
    EXPECT_EQ(window->mode_menu()->currentText().toStdString(), "both");
    EXPECT_EQ(window->export_boxes().size(), 6u);
    EXPECT_TRUE(window->button("Mix Audio")->isEnabled());
    EXPECT_FALSE(window->button("Analyze Video")->isEnabled());
}

// The key dialog of a window, when it shows.
QDialog* shown_key_dialog(const QWidget& window) {
    for (auto* candidate : window.findChildren<QDialog*>()) {
        if (candidate->windowTitle() == "Gemini API Key Required" && candidate->isVisible())
            return candidate;
    }
    return nullptr;
}

TEST_F(MainWindowTest, StartedWithAReviewTheKeyIsAskedForOnlyWhenNeeded) {
    config::DESCRIBER = "gemini";  // and no key store here
    const fs::path review = dir / "talk_elvora_review.json";
    test::write_file(review, nlohmann::json{{"input_file", (dir / "gone.mp4").string()},
                                            {"input_duration_ms", 1000},
                                            {"mode", "standard"},
                                            {"gemini_model", "gemini-2.5-flash"},
                                            {"descriptions", nlohmann::json::array()}}
                                 .dump());
    // As the program does when given a review to open: the window first, the review at once.
    auto with_review = test::open_main_window();
    with_review->open_paths({review});
    ASSERT_TRUE(with_review->review_path().has_value()) << test::log_text(*with_review);
    // The start's check comes after half a second; an absence has no event to wait for.
    QTest::qWait(1500);
    EXPECT_EQ(shown_key_dialog(*with_review), nullptr) << "asked before anything needed a key";
    // A plain start still asks.
    auto plain = test::open_main_window();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown_key_dialog(*plain) != nullptr; }, 10000));
}

TEST_F(MainWindowTest, TheCloudNoticeCountsOnlyAnAcceptedCurrentVersion) {
    struct Case {
        nlohmann::json stored;
        bool shown;
    };
    const Case cases[] = {
        {{{"cloud_disclosure_ack", true}, {"cloud_disclosure_version", 2}}, false},
        {{{"cloud_disclosure_version", 3}}, false},
        {{{"cloud_disclosure_ack", true}}, true},
        {{{"cloud_disclosure_version", 2.0}}, true},
        {{{"cloud_disclosure_version", "2"}}, true},
        {{{"cloud_disclosure_version", true}}, true},
        {nlohmann::json::object(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        test::write_file(prefs::prefs_path(), c.stored.dump());
        bool shown = false;
        // Cancel the notice if it shows: nothing is stored and the answer is no. The timer
        // goes with this case's context, so it can never reach a later case's `shown`.
        QObject this_case;
        test::when_modal_shows<QMessageBox>(&this_case, [&shown](QMessageBox* box) {
            shown = box->windowTitle() == "Cloud Processing Notice";
            box->button(QMessageBox::Cancel)->click();
        });
        const bool accepted = window->confirm_cloud_disclosure();
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(accepted, !c.shown);
        EXPECT_EQ(prefs::load(), c.stored) << "a refusal stores nothing";
    }
    // Accepting stores the current version.
    test::write_file(prefs::prefs_path(), R"({"cloud_disclosure_ack": true})");
    test::when_modal_shows<QMessageBox>(
        window.get(), [](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
    EXPECT_TRUE(window->confirm_cloud_disclosure());
    EXPECT_EQ(prefs::load()["cloud_disclosure_version"], 2);
}

TEST_F(MainWindowTest, WithoutAKeyTheRunIsRefusedAndTheKeyDialogOpens) {
    config::DESCRIBER = "gemini";
    const fs::path video = dir / "talk.mp4";
    test::write_file(video, "x");
    window->set_input(video);
    window->run_analyze();
    settle();
    EXPECT_THAT(log_text(), HasSubstr("ERROR: No Gemini API key. Opening key dialog..."));
    EXPECT_FALSE(window->running());
    QDialog* dialog = nullptr;
    for (auto* candidate : window->findChildren<QDialog*>()) {
        if (candidate->windowTitle() == "Gemini API Key Required" && candidate->isVisible())
            dialog = candidate;
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_THAT(test::unnamed_controls(dialog), IsEmpty());
    auto* entry = dialog->findChild<QLineEdit*>();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    // Tab and Shift+Tab move between the entry and the button only.
    dialog->activateWindow();
    entry->setFocus();
    auto* save = dialog->findChild<QPushButton*>();
    // The button reads "Save & Continue": its ampersand is shown, not taken for a shortcut.
    EXPECT_TRUE(QKeySequence::mnemonic(save->text()).isEmpty()) << save->text().toStdString();
    EXPECT_EQ(accessible_name(save), QString("Save & Continue"));
    QTest::keyClick(entry, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), save);
    QTest::keyClick(save, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), entry);
    QTest::keyClick(entry, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), save);
    entry->setFocus();
    QTest::keyClick(entry, Qt::Key_Return);
    settle();
    bool told = false;
    for (auto* label : dialog->findChildren<QLabel*>())
        told = told || label->text() == "Please enter a key.";
    EXPECT_TRUE(told);
    EXPECT_TRUE(dialog->isVisible()) << "an empty key keeps the dialog open";

    // A key store that does not answer: the program goes on, the dialog keeps the typed key
    // and says why, and the log has the whole reason.
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus");
    QTest::keyClicks(entry, "AIza-typed-key");
    QTest::keyClick(entry, Qt::Key_Return);
    settle();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(entry->text().toStdString(), "AIza-typed-key");
    QLabel* problem = nullptr;
    for (auto* label : dialog->findChildren<QLabel*>()) {
        if (label->text().startsWith("Not saved"))
            problem = label;
    }
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(accessible_name(problem), problem->text()) << "a screen reader hears the reason";
    // scripts can ask for the picture of the dialog saying so.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR"))
        dialog->grab().save(QString::fromStdString(std::string(shots) + "/key-dialog-not-saved-" +
                                                   qgetenv("ELVORA_PALETTE").toStdString() +
                                                   ".png"));
    EXPECT_THAT(log_text(), HasSubstr("ERROR: Could not save the Gemini API key in the key store"));
    EXPECT_THAT(log_text(), Not(HasSubstr("AIza-typed-key")));
    EXPECT_THAT(log_text(), Not(HasSubstr("Gemini API key saved")));
    dialog->close();
}

TEST_F(MainWindowTest, CancelOnceStopsAtTheNextStepAndTwiceKillsTheRunningPrograms) {
    const fs::path video = long_session_video();
    window->set_input(video);
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);

    // Once: the analysis stops at its next cancel point and leaves a partial review.
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(window->running());
    window->button("Cancel")->click();
    // Shown at the press; the run's own statuses may follow until its next cancel point.
    EXPECT_EQ(window->status_label()->text().toStdString(), "Cancelling...");
    ASSERT_TRUE(finished.wait(120000)) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("Analysis cancelled. Partial results saved."));
    ASSERT_TRUE(window->review_path().has_value());
    EXPECT_TRUE(fs::exists(*window->review_path()));
    EXPECT_TRUE(window->button("Mix Audio")->isEnabled());
    EXPECT_FALSE(window->button("Cancel")->isVisible());

    // Twice: every program the run started is killed at once. The frame extraction here
    // would take a minute, and the run reaches no cancel point before it ends: only the kill
    // ends the run sooner.
    test::TempDir bin;
    test::write_script(bin / "ffmpeg", "case \"$*\" in *fps=*) " +
                                           test::shell_records_pid(bin / "pid") +
                                           "; exec sleep 60;; esac\nexec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(window->running());
    std::optional<pid_t> extraction;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (extraction = test::recorded_pid(bin / "pid", 0)).has_value(); }, 60000))
        << log_text();
    const auto ends_before = finished.count();
    QTest::keyClick(window.get(), Qt::Key_Period, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_Period, Qt::ControlModifier);
    settle();
    EXPECT_THAT(log_text(), HasSubstr("Force cancel \u2014 killing active processes..."));
    // Killed, the run may well have ended while the events above were handled.
    ASSERT_TRUE(finished.count() > ends_before || finished.wait(30000))
        << "the run waited for its program: " << log_text();
    EXPECT_NE(::kill(*extraction, 0), 0) << "the frame extraction still runs";
    EXPECT_EQ(subprocess_tracker::active_count(), 0u) << "no child left alive";
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(window->button("Analyze Video")->isEnabled());
}

// Closing the window while a run works asks first. Keep Running leaves both be; Stop and Quit
// stops the run, kills its programs and waits for its worker before the window goes, so
// nothing the run still reports can reach a window that is gone.
TEST_F(MainWindowTest, ClosingDuringARunAsksThenStopsTheRunAndWaitsForIt) {
    const fs::path video = long_session_video();
    window->set_input(video);
    window->activateWindow();
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(window->running());
    // The run took its choices when it started: they cannot be changed under it.
    for (QWidget* choice : {static_cast<QWidget*>(window->mode_menu()),
                            static_cast<QWidget*>(window->output_entry()),
                            static_cast<QWidget*>(window->export_boxes().begin()->second)})
        EXPECT_FALSE(choice->isEnabled()) << choice->accessibleName().toStdString();

    auto answer = [this](const char* button) {
        test::when_modal_shows<QMessageBox>(window.get(), [button](QMessageBox* box) {
            EXPECT_EQ(box->text().toStdString(), "A run is in progress. Stop it and quit?");
            for (auto* choice : box->buttons()) {
                if (choice->text() == button)
                    choice->click();
            }
        });
    };
    answer("Keep Running");
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->running()) << "the run goes on";

    answer("Stop and Quit");
    EXPECT_TRUE(window->close());
    EXPECT_EQ(subprocess_tracker::active_count(), 0u) << "no program of the run is left";
    window.reset();
    // What the worker posted on its way out is dropped with the window.
    settle();
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
}

TEST_F(MainWindowTest, AOneStepBatchGoesOnPastAFailedVideo) {
    const fs::path folder = dir / "batch";
    fs::create_directories(folder);
    for (int i = 1; i <= 3; ++i) {
        demo::Slide slide;
        slide.title = "Meeting " + std::to_string(i);
        slide.lines = {"Agenda item"};
        demo::render_slide(slide, dir / ("s" + std::to_string(i) + ".jpg"));
    }
    test::slides_video(folder / "1-first.mp4", {{dir / "s1.jpg", 8}}, {{2, 6}});
    test::write_file(folder / "2-broken.mp4", "no video here");
    test::slides_video(folder / "3-third.mp4", {{dir / "s3.jpg", 8}}, {{2, 6}});
    window->set_input(folder);
    EXPECT_EQ(window->mode_label()->text().toStdString(), "Batch: 3 videos found");
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
    window->button("Process (No Review)")->click();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    const std::string text = log_text();
    EXPECT_THAT(text, HasSubstr("Batch: Video 2 of 3: 2-broken.mp4"));
    EXPECT_THAT(text, HasSubstr("ERROR: "));
    EXPECT_THAT(text, HasSubstr("Batch: Video 3 of 3: 3-third.mp4"));
    EXPECT_THAT(text, HasSubstr("Batch complete: 3 videos processed"));
    EXPECT_TRUE(fs::exists(folder / "1-first_elvora" / "1-first_elvora_standard.mp4"));
    EXPECT_TRUE(fs::exists(folder / "3-third_elvora" / "3-third_elvora_standard.mp4"));
}

// A folder of short meetings, each a slide with its title.
fs::path batch_of_meetings(const fs::path& dir, const std::vector<std::string>& stems) {
    const fs::path folder = dir / "meetings";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < stems.size(); ++i) {
        demo::Slide slide;
        slide.title = "Meeting " + std::to_string(i + 1);
        slide.lines = {"Agenda item"};
        const fs::path picture = dir / (stems[i] + ".jpg");
        demo::render_slide(slide, picture);
        test::slides_video(folder / (stems[i] + ".mp4"), {{picture, 8}}, {{2, 6}});
    }
    return folder;
}

TEST_F(MainWindowTest, ABatchOfAnalysesGoesOnToTheNextVideoAfterEachMix) {
    const std::vector<std::string> stems = {"1-first", "2-second", "3-third"};
    const fs::path folder = batch_of_meetings(dir.path(), stems);
    window->set_input(folder);
    ASSERT_EQ(window->mode_label()->text().toStdString(), "Batch: 3 videos found");
    window->activateWindow();
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);  // Analyze Video
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    const fs::path first_review = folder / "1-first_elvora" / "1-first_elvora_review.json";
    ASSERT_EQ(window->review_path(), first_review) << log_text();
    // Each video's review is mixed from its review window; the mix takes the batch on to the
    // next video, whose review window opens in turn.
    for (const std::string& stem : stems) {
        ASSERT_NE(window->review_window(), nullptr) << stem << "\n" << log_text();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->review_window(), remaining_ms()));
        QTest::keyClick(window->review_window(), Qt::Key_M,
                        Qt::ControlModifier | Qt::ShiftModifier);  // Save & Mix
        ASSERT_TRUE(finished.wait(remaining_ms())) << stem << "\n" << log_text();
    }
    const std::string text = log_text();
    EXPECT_LT(text.find("Batch: Video 2 of 3: 2-second.mp4"),
              text.find("Batch: Video 3 of 3: 3-third.mp4"));
    EXPECT_LT(text.find("Batch: Video 3 of 3"), text.find("Batch complete"));
    EXPECT_NE(text.find("Batch complete"), std::string::npos);
    for (const std::string& stem : stems) {
        EXPECT_TRUE(fs::exists(folder / (stem + "_elvora") / (stem + "_elvora_review.json")))
            << stem;
        EXPECT_TRUE(fs::exists(folder / (stem + "_elvora") / (stem + "_elvora_standard.mp4")))
            << stem;
    }
    EXPECT_FALSE(window->running());
}

TEST_F(MainWindowTest, ACancelInTheSecondVideoEndsTheBatch) {
    const fs::path folder = batch_of_meetings(dir.path(), {"1-first", "2-second", "3-third"});
    // The second video's frames take three seconds: time to press Cancel during its analysis.
    test::TempDir bin;
    test::write_script(bin / "ffmpeg", "case \"$*\" in *2-second*fps=*) sleep 3;; esac\n"
                                       "exec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    window->set_input(folder);
    window->activateWindow();
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);  // Analyze Video
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    ASSERT_NE(window->review_window(), nullptr) << log_text();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->review_window(), remaining_ms()));
    QTest::keyClick(window->review_window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    // The first video's mix, then at once the second video's analysis: Cancel during it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log_text().find("Extracting frames", log_text().find("Video 2 of 3")) !=
                     std::string::npos; },
        remaining_ms()))
        << log_text();
    ASSERT_TRUE(window->running());
    window->button("Cancel")->click();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    settle();
    const std::string text = log_text();
    EXPECT_THAT(text, HasSubstr("Batch: Video 2 of 3: 2-second.mp4"));
    EXPECT_THAT(text, Not(HasSubstr("Video 3 of 3"))) << "the batch went on after the cancel";
    EXPECT_FALSE(fs::exists(folder / "3-third_elvora"));
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(window->button("Analyze Video")->isEnabled());
}

TEST_F(MainWindowTest, NewProjectForgetsTheProjectAndItsFrames) {
    const fs::path workspace = analyze_one_slide("Short Session");
    ASSERT_FALSE(workspace.empty());
    // The finished analysis opened the review window; leaving it untouched closes it at once.
    ASSERT_NE(window->review_window(), nullptr);
    window->review_window()->close();
    settle();
    ASSERT_FALSE(window->review_window_open());
    window->activateWindow();  // as the window manager does when the review window goes
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 3000));

    QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(fs::exists(workspace)) << "the run's private workspace is deleted";
    EXPECT_EQ(log_text(), "New project. Select a video file to begin.");
    EXPECT_EQ(window->input_label()->text().toStdString(), "No file selected");
    EXPECT_TRUE(window->output_entry()->text().isEmpty());
    EXPECT_FALSE(window->button("Mix Audio")->isEnabled());
    EXPECT_TRUE(window->button("Open Review")->isEnabled());
    EXPECT_FALSE(window->review_path().has_value());
}

TEST_F(MainWindowTest, ClosingTheWindowEndsItsChildrenAndDeletesTheProjectsFrames) {
    const fs::path workspace = analyze_one_slide("Closing Time");
    ASSERT_FALSE(workspace.empty());

    // A child still running when the program ends, as a preview or a run would leave one.
    std::atomic<bool> ended{false};
    std::thread runner([&ended] {
        try {
            subprocess_tracker::run_tracked({"sleep", "60"});
        } catch (const std::exception&) {
        }
        ended = true;
    });
    for (int i = 0; i < 200 && subprocess_tracker::active_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(subprocess_tracker::active_count(), 1u);

    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);  // Quit
    window.reset();  // as the program's main does when its event loop ends
    runner.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
    EXPECT_FALSE(fs::exists(workspace)) << "the project's private workspace is deleted";
    EXPECT_TRUE(fs::exists(dir / "short.mp4")) << "the input stays";
}

TEST(UserGuide, IsValidAndAccessibleHtml) {
    const auto root = platform::development_root();
    ASSERT_TRUE(root.has_value());
    const fs::path guide = *root / "src" / "gui" / "help.html";
    const auto violations = test::axe_violations(guide);
    EXPECT_EQ(violations.size(), 0u) << violations.dump(1);
    int errors = 0;
    const auto messages = test::html_validate(guide);
    for (const auto& message : messages)
        errors += message["severity"] == 2 ? 1 : 0;
    EXPECT_EQ(errors, 0) << messages.dump(1);
}

}  // namespace
