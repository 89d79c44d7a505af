// The settings panel on Qt's offscreen platform: Apply all or nothing with the first failure
// logged, the differences from the built-in values saved and read back at the next start,
// Restore Defaults, the status-sound switch written at once, Test Key without a stored key,
// and a name for every control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include <QAbstractButton>
#include <QAccessible>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "gui/main_window.hpp"
#include "gui/settings_panel.hpp"
#include "speech/tts.hpp"
#include "support/accessibility.hpp"
#include "support/desktop_window.hpp"
#include "support/test_support.hpp"
#include "system/prefs.hpp"
#include "system/subprocess_tracker.hpp"

namespace {

using namespace elvora;
using ::testing::HasSubstr;

using test::accessible_name;

class SettingsPanelTest : public ::testing::Test {
  protected:
    SettingsPanelTest() {
        config::DESCRIBER = "local";  // no key dialog at start
        config::ACCESSIBILITY_SOUNDS = false;
        window = std::make_unique<gui::ElvoraApp>();
        window->show();
        open_panel();
    }
    void open_panel() {
        if (!window->settings_shown())
            window->button("Settings")->click();
        panel = window->settings_panel();
        ASSERT_NE(panel, nullptr);
    }
    std::string log_text() const { return test::log_text(*window); }
    // The application's next start: built-in values, then the saved preferences.
    void restart() {
        config::restore_defaults();
        config::apply_saved_settings(prefs::load());
        config::DESCRIBER = "local";  // no key dialog at start
        window = std::make_unique<gui::ElvoraApp>();
        window->show();
        open_panel();
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    std::unique_ptr<gui::ElvoraApp> window;
    gui::SettingsPanel* panel = nullptr;
};

TEST_F(SettingsPanelTest, AnInvalidFieldChangesNothingAndOnlyTheFirstIsReported) {
    prefs::update({{"settings", {{"SCENE_DEDUP_MAX", 5}}}});
    const auto before = prefs::load();
    const double threshold = config::SILENCE_NOISE_DB;
    panel->field("SILENCE_NOISE_DB")->setText("-35");
    panel->field("HASH_DISTANCE_THRESHOLD")->setText("abc");
    panel->field("GEMINI_MODEL")->setText("gemini 3");
    panel->button("Apply Settings")->click();
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("ERROR applying settings: "));
    EXPECT_THAT(log, HasSubstr("Nothing was changed."));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("HASH_DISTANCE")));
    // The model comes first in the checking order: its message is the one reported.
    EXPECT_THAT(log, HasSubstr("ERROR applying settings: Gemini model name cannot be empty or "
                               "contain spaces. Nothing was changed."));
    EXPECT_EQ(config::SILENCE_NOISE_DB, threshold);
    EXPECT_EQ(prefs::load(), before);
}

TEST_F(SettingsPanelTest, AppliedValuesAreSavedAsDifferencesAndComeBackAtTheNextStart) {
    panel->field("SILENCE_NOISE_DB")->setText("-40");
    panel->describer_menu()->setCurrentIndex(0);  // gemini, the built-in value
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_THAT(log_text(), HasSubstr("Settings applied and saved."));
    EXPECT_EQ(config::SILENCE_NOISE_DB, -40.0);
    auto saved = prefs::load();
    ASSERT_TRUE(saved.contains("settings")) << saved.dump();
    EXPECT_EQ(saved["settings"].size(), 1u) << saved.dump();
    EXPECT_TRUE(saved["settings"]["SILENCE_NOISE_DB"].is_number_float());
    EXPECT_EQ(saved["settings"]["SILENCE_NOISE_DB"].get<double>(), -40.0);
    EXPECT_EQ(saved["accessibility_sounds"], false);

    restart();
    EXPECT_EQ(panel->field("SILENCE_NOISE_DB")->text().toStdString(), "-40.0");

    // Every field back at its built-in value: nothing is kept.
    panel->describer_menu()->setCurrentIndex(0);  // the fixture chose local
    for (const auto& [key, value] : config::SETTING_DEFAULTS()) {
        if (key == "SILENCE_NOISE_DB")
            panel->field("SILENCE_NOISE_DB")->setText(
                QString::fromStdString(format_real(std::get<double>(value))));
    }
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_FALSE(prefs::load().contains("settings")) << prefs::load().dump();
}

TEST_F(SettingsPanelTest, SettingsThatCannotBeSavedAreNotSaidToBe) {
    // A folder in the preferences file's place: the write fails, even for root.
    std::filesystem::remove(prefs::prefs_path());
    std::filesystem::create_directories(prefs::prefs_path() / "kept");
    panel->field("SILENCE_NOISE_DB")->setText("-40");
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_EQ(config::SILENCE_NOISE_DB, -40.0) << "still applied for this session";
    EXPECT_THAT(log_text(), HasSubstr("ERROR: Cannot "));
    EXPECT_THAT(log_text(), HasSubstr(prefs::prefs_path().string()));
    EXPECT_THAT(log_text(),
                HasSubstr("Settings applied for this session only: they could not be saved."));
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Settings applied and saved.")));
}

TEST_F(SettingsPanelTest, AnEmptyOpenTextIsTheDefaultAndIsNotStored) {
    EXPECT_TRUE(panel->field("INTRO_DESCRIPTION")->text().isEmpty()) << "the default is not shown";
    panel->describer_menu()->setCurrentIndex(0);  // the built-in gemini: the fixture chose local
    panel->field("INTRO_DESCRIPTION")->setText("The council chamber, seen from the gallery.");
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_EQ(config::INTRO_DESCRIPTION, "The council chamber, seen from the gallery.");
    panel->field("INTRO_DESCRIPTION")->setText("   ");
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_EQ(config::INTRO_DESCRIPTION, "Video Open");
    EXPECT_FALSE(prefs::load().contains("settings"));
    restart();
    EXPECT_TRUE(panel->field("INTRO_DESCRIPTION")->text().isEmpty());
}

TEST_F(SettingsPanelTest, RestoreDefaultsRebuildsThePanelAndKeepsTheSoundChoice) {
    panel->field("SCENE_DEDUP_MAX")->setText("3");
    panel->sounds_box()->setChecked(true);
    ASSERT_TRUE(panel->apply_settings());
    ASSERT_TRUE(prefs::load().contains("settings"));
    panel->toggle_advanced();
    panel->button("Restore Defaults")->click();
    panel = window->settings_panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(window->settings_shown());
    EXPECT_TRUE(panel->advanced_area()->isHidden()) << "a rebuilt panel starts folded";
    EXPECT_NE(panel->field("SCENE_DEDUP_MAX")->text().toStdString(), "3");
    EXPECT_FALSE(prefs::load().contains("settings"));
    EXPECT_EQ(prefs::load().value("accessibility_sounds", false), true);
    EXPECT_TRUE(config::ACCESSIBILITY_SOUNDS);
    EXPECT_THAT(log_text(), HasSubstr("Settings restored to defaults."));
}

// One notch of a wheel (downwards) over the widget, as the window system sends it.
void wheel_down_over(QWidget* widget) {
    const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &wheel);
}

// The panel's own wheel rule scrolls the panel under the pointer, and nothing else: with the
// panel folded away, or rebuilt by Restore Defaults, the log scrolls under its own wheel.
TEST_F(SettingsPanelTest, TheWheelScrollsThePanelOnlyOverThePanel) {
    window->resize(window->minimumSize());
    QApplication::processEvents();
    auto* settings_area = panel->findChild<QAbstractScrollArea*>();
    ASSERT_NE(settings_area, nullptr);
    ASSERT_GT(settings_area->verticalScrollBar()->maximum(), 0) << "the panel must overflow";
    wheel_down_over(panel->field("SCENE_DEDUP_MAX"));
    EXPECT_GT(settings_area->verticalScrollBar()->value(), 0) << "over the panel";

    for (int line = 0; line < 200; ++line)
        window->log("line " + std::to_string(line));
    QApplication::processEvents();
    QScrollBar* log_bar = window->log_box()->verticalScrollBar();
    ASSERT_GT(log_bar->maximum(), 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"panel shown", [] {}},
        {"panel folded away", [this] { window->button("Settings")->click(); }},
        {"panel rebuilt, then folded away",
         [this] {
             window->button("Settings")->click();
             window->settings_panel()->button("Restore Defaults")->click();
             window->button("Settings")->click();
         }},
    };
    for (const Case& c : cases) {
        c.arrange();
        QApplication::processEvents();
        log_bar->setValue(0);
        wheel_down_over(window->log_box()->viewport());
        EXPECT_GT(log_bar->value(), 0) << c.name << ": the log did not scroll under its wheel";
    }
}

TEST_F(SettingsPanelTest, TheStatusSoundSwitchIsSavedAtOnce) {
    panel->sounds_box()->click();
    EXPECT_TRUE(config::ACCESSIBILITY_SOUNDS);
    EXPECT_EQ(prefs::load().value("accessibility_sounds", false), true);
    panel->sounds_box()->click();
    EXPECT_FALSE(config::ACCESSIBILITY_SOUNDS);
    EXPECT_EQ(prefs::load().value("accessibility_sounds", true), false);
}

TEST_F(SettingsPanelTest, TestKeyWithoutAStoredKeySaysSoAndThenGoesBack) {
    panel->key_entry()->setText("typed-but-not-saved");
    panel->test_key_button()->click();
    EXPECT_EQ(panel->test_key_button()->text().toStdString(), "No Key");
    // Back after a moment (two seconds; a busy machine may run the timer late).
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return panel->test_key_button()->text() == "Test Key"; }, 20000));
}

TEST_F(SettingsPanelTest, EveryControlIsNamedAndTheAdvancedAreaFolds) {
    EXPECT_THAT(test::unnamed_controls(panel), ::testing::IsEmpty());
    EXPECT_TRUE(panel->advanced_area()->isHidden());
    // scripts can ask for the picture of the panel in the window at its minimum size.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR")) {
        window->resize(window->minimumSize());
        QApplication::processEvents();
        window->grab().save(QString::fromStdString(std::string(shots) + "/settings-panel-min-" +
                                                   qgetenv("ELVORA_PALETTE").toStdString() +
                                                   ".png"));
    }
    panel->button("Show Advanced Settings")->click();
    EXPECT_FALSE(panel->advanced_area()->isHidden());
    EXPECT_EQ(panel->button("Show Advanced Settings")->text().toStdString(),
              "Hide Advanced Settings");
    EXPECT_FALSE(panel->transcript_hint()->text().isEmpty());
    // The Settings button folds the panel away and back.
    window->button("Settings")->click();
    EXPECT_FALSE(window->settings_shown());
    EXPECT_TRUE(panel->isHidden());
}

TEST_F(SettingsPanelTest, TestVoiceSpeaksAndPlaysOffTheInterfaceThread) {
    qputenv("SDL_AUDIODRIVER", "dummy");  // the player plays in real time without a sound card
    const auto voices = tts::list_voices(true);
    ASSERT_FALSE(voices.empty());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return panel->voice_menu()->findText(QString::fromStdString(voices.back())) >= 0; },
        20000))
        << "the synthesizer's voices are listed";
    panel->button("Test Voice")->click();
    // The player of the spoken test sentence runs as a child of this program, then ends. Seeing
    // it run from this loop shows the click came back before the sentence was played.
    const std::string me = std::to_string(::getpid());
    bool played = false;
    for (int i = 0; i < 300 && !played; ++i) {
        QTest::qWait(25);
        played = test::run_program({"pgrep", "-P", me, "-x", "ffplay"}).status == 0;
    }
    EXPECT_TRUE(played);
    for (int i = 0; i < 600 && subprocess_tracker::active_count() > 0; ++i)
        QTest::qWait(25);
    EXPECT_EQ(subprocess_tracker::active_count(), 0u) << "ended within its ten seconds";
}

TEST(SettingsPanelOpening, OpensAtOnceWhileTheSynthesizerTakesSecondsToListItsVoices) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    config::DESCRIBER = "local";
    config::ACCESSIBILITY_SOUNDS = false;
    // A synthesizer whose voice listing takes three seconds.
    test::TempDir bin;
    test::write_script(bin / "say", "sleep 3\nprintf 'Samantha            en_US    # Hello\\n'");
    test::PathGuard path(test::path_with(bin.path()));
    gui::ElvoraApp window;
    window.show();
    auto listed = [&] {
        auto* panel = window.settings_panel();
        return panel != nullptr && panel->voice_menu()->findText("Samantha") >= 0;
    };
    const int stall =
        test::longest_stall_ms([&] { window.button("Settings")->click(); }, listed, 20000);
    EXPECT_GE(stall, 0) << "the synthesizer's voices never came";
    EXPECT_LT(stall, 1000) << "the window waited for the synthesizer";
}

TEST_F(SettingsPanelTest, TheDescriberChoiceIsApplied) {
    panel->describer_menu()->setCurrentIndex(1);
    ASSERT_TRUE(panel->apply_settings());
    EXPECT_EQ(config::DESCRIBER, "local");
    EXPECT_EQ(prefs::load()["settings"]["DESCRIBER"], "local");
}

}  // namespace
