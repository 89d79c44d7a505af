// The desktop program's main window on Qt's offscreen platform: its choices, its accessibility
// tree, and a whole run driven by key presses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/config.hpp"
#include "demo/sample_meeting.hpp"
#include "gui/main_window.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

QString accessible_name(QWidget* widget) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name) : QString();
}

class MainWindowTest : public ::testing::Test {
  protected:
    MainWindowTest() {
        config::DESCRIBER = "local";  // no key dialog, nothing sent
        config::ACCESSIBILITY_SOUNDS = false;
        window = std::make_unique<gui::ElvoraApp>();
        window->show();
        QApplication::processEvents();
    }
    std::string log_text() const { return window->log_box()->toPlainText().toStdString(); }
    void settle() {
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    std::unique_ptr<gui::ElvoraApp> window;
};

TEST_F(MainWindowTest, EveryControlHasAnAccessibleName) {
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/main-window.png"));
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const bool interactive =
            qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ||
            qobject_cast<QProgressBar*>(widget);
        if (!interactive || widget->parent() == nullptr)
            continue;
        EXPECT_FALSE(accessible_name(widget).trimmed().isEmpty())
            << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
    EXPECT_EQ(accessible_name(window->status_label()).toStdString(),
              "Status: Choose a video file or folder to begin.");
    EXPECT_EQ(window->button("Mix Audio")->accessibleDescription().toStdString(),
              "Available after Analyze Video finishes, or after opening a saved review.");
    EXPECT_FALSE(window->button("Mix Audio")->isEnabled());
    EXPECT_FALSE(window->button("Analyze Video")->isEnabled());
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
    ASSERT_TRUE(finished.wait(240000)) << log_text();
    ASSERT_TRUE(window->review_path().has_value()) << log_text();
    EXPECT_TRUE(fs::exists(*window->review_path()));
    EXPECT_THAT(log_text(), HasSubstr("Review file written"));
    EXPECT_TRUE(window->button("Mix Audio")->isEnabled());

    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(finished.wait(240000)) << log_text();
    EXPECT_THAT(window->status_label()->text().toStdString(), HasSubstr("Mixing complete"));
    ASSERT_TRUE(window->output_strip_shown());
    std::set<std::string> listed;
    for (auto* button : window->output_strip()->findChildren<QPushButton*>())
        listed.insert(button->text().toStdString());
    EXPECT_TRUE(listed.contains("hearing_elvora_standard.mp4")) << log_text();
    EXPECT_TRUE(listed.contains("hearing_descriptions.vtt"));
    EXPECT_TRUE(window->button("Open Folder")->isVisible());
    // scripts can ask for the picture of the finished run.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/main-window-run.png"));
    for (const auto& name : listed) {
        if (name != "Open Folder") {
            EXPECT_TRUE(fs::exists(window->review_path()->parent_path() / name)) << name;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
