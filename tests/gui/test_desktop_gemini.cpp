// The desktop program with the Gemini describer: the key from the desktop key store (a
// gnome-keyring of the test's own) and the cloud notice in front of the fake Gemini server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "gui/settings_panel.hpp"
#include "support/desktop_window.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
#include "support/modal_dialog.hpp"
#include "support/test_support.hpp"
#include "system/keychain.hpp"
#include "system/prefs.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using test::FakeReply;
using ::testing::HasSubstr;

class DesktopGeminiTest : public ::testing::Test {
  protected:
    DesktopGeminiTest() {
        config::DESCRIBER = "gemini";
        config::ACCESSIBILITY_SOUNDS = false;
        keychain::save_api_key("test-key");
        server.answer_colour({200, 30, 30}, FakeReply::answer("SLIDE\nBudget overview for 2027."));
        server.answer_colour({30, 160, 60}, FakeReply::answer("SLIDE\nParks and trails plan."));
        window = test::open_main_window();
    }
    std::string log_text() const { return test::log_text(*window); }
    fs::path meeting() {
        return test::meeting_video("desktop_two_slides.mp4",
                                   {{6, {200, 30, 30}, 0}, {6, {30, 160, 60}, 1}},
                                   {{1.0, 4.5}, {7.0, 10.5}});
    }
    // Answers the cloud notice once it shows.
    void answer_notice(QMessageBox::StandardButton answer) {
        test::when_modal_shows<QMessageBox>(
            window.get(), [answer](QMessageBox* box) { box->button(answer)->click(); });
    }

    test::SettingsGuard settings;
    test::HomeGuard home;  // preferences of this test's own
    test::TempDir dir;
    test::FakeGemini server{"test-key"};
    test::FakeGeminiSettings use_server{server};
    std::unique_ptr<gui::ElvoraApp> window;
    // Every wait of a test shares one budget under ctest's limit of 300 s, so that a slow run
    // fails in the wait, with the log, rather than being killed without it.
    QDeadlineTimer budget{270000};
    int remaining_ms() const { return static_cast<int>(budget.remainingTime()); }
};

TEST_F(DesktopGeminiTest, ARefusedNoticeSendsNothing) {
    const fs::path video = dir / "council.mp4";
    fs::copy_file(meeting(), video);
    window->set_input(video);
    answer_notice(QMessageBox::Cancel);
    window->button("Process (No Review)")->click();
    QApplication::processEvents();
    EXPECT_THAT(log_text(),
                HasSubstr("Processing cancelled \u2014 cloud processing was not accepted."));
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(prefs::load().contains("cloud_disclosure_version"));
}

TEST_F(DesktopGeminiTest, AWholeRunByKeyPressesWithTheStoredKey) {
    const fs::path video = dir / "council.mp4";
    fs::copy_file(meeting(), video);
    window->set_input(video);
    window->activateWindow();
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
    answer_notice(QMessageBox::Ok);

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);  // Analyze Video
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("Gemini API key loaded from"));
    ASSERT_TRUE(window->review_path().has_value()) << log_text();
    std::ifstream in(*window->review_path());
    const auto review = nlohmann::json::parse(in);
    std::vector<std::string> texts;
    for (const auto& d : review.at("descriptions"))
        texts.push_back(d.at("standard_description").get<std::string>());
    EXPECT_THAT(texts, ::testing::ElementsAre("Budget overview for 2027.", "Parks and trails plan."));
    ASSERT_FALSE(server.requests().empty());
    for (const auto& request : server.requests())
        EXPECT_EQ(request.api_key, "test-key");
    EXPECT_EQ(prefs::load().value("cloud_disclosure_version", 0), gui::ElvoraApp::CLOUD_NOTICE_VERSION);

    // The notice was a window of its own. A window manager gives the activation back to the
    // main window when it closes; the offscreen platform leaves no window active.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 3000));
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);  // Mix
    ASSERT_TRUE(window->running()) << log_text();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    const std::set<std::string> listed = test::offered_outputs(*window);
    EXPECT_TRUE(listed.contains("council_elvora_standard.mp4")) << log_text();
    EXPECT_TRUE(listed.contains("council_descriptions.vtt")) << log_text();
}

TEST_F(DesktopGeminiTest, StandardTextsAddedToAnExtendedReviewAreShortenedWithTheStoredKey) {
    const fs::path video = dir / "hearing.mp4";
    fs::copy_file(test::meeting_video("desktop_blue_yellow.mp4",
                                      {{6, {40, 40, 200}, 0}, {6, {200, 200, 40}, 1}},
                                      {{1.0, 4.5}, {7.0, 10.5}}),
                  video);
    const std::string long_text =
        "SLIDE\nThe budget overview slide lists the general fund, the capital plan, the reserve "
        "policy, the parks levy, the library hours and the transit pass programme for 2027.";
    server.answer_colour({40, 40, 200}, FakeReply::answer(long_text));
    server.answer_colour({200, 200, 40}, FakeReply::answer(long_text));
    server.answer_text_requests(FakeReply::answer("Budget summary, 2027."));
    window->mode_menu()->setCurrentText("extended");
    window->set_input(video);
    QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
    answer_notice(QMessageBox::Ok);
    window->button("Analyze Video")->click();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    ASSERT_TRUE(window->review_path().has_value()) << log_text();

    // As the review window's Add Standard Descriptions asks.
    window->on_add_standard(*window->review_path());
    ASSERT_TRUE(window->running()) << log_text();
    ASSERT_TRUE(finished.wait(remaining_ms())) << log_text();
    std::ifstream in(*window->review_path());
    const auto review = nlohmann::json::parse(in);
    EXPECT_EQ(review.at("mode"), "both");
    for (const auto& d : review.at("descriptions"))
        EXPECT_EQ(d.at("standard_description"), "Budget summary, 2027.") << log_text();
    EXPECT_FALSE(server.requests().empty());
    for (const auto& request : server.requests())
        EXPECT_EQ(request.api_key, "test-key");
    EXPECT_EQ(window->mode_menu()->currentText().toStdString(), "both");
}

TEST_F(DesktopGeminiTest, TestKeyAsksTheServiceWithTheStoredKey) {
    window->button("Settings")->click();
    auto* panel = window->settings_panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->key_entry()->text() == "test-key"; }, 10000))
        << "the stored key is shown";
    server.answer_text_requests(FakeReply::answer("OK"));
    QSignalSpy tested(panel, &gui::SettingsPanel::key_test_finished);
    panel->test_key_button()->click();
    EXPECT_EQ(panel->test_key_button()->text().toStdString(), "Testing...");
    EXPECT_FALSE(panel->test_key_button()->isEnabled());
    ASSERT_TRUE(tested.wait(20000));
    EXPECT_EQ(panel->test_key_button()->text().toStdString(), "OK");
    ASSERT_FALSE(server.generate_requests().empty());
    EXPECT_EQ(server.generate_requests().back().api_key, "test-key");
    EXPECT_THAT(server.generate_requests().back().body.dump(), HasSubstr("Say OK"));

    // A key the service refuses, saved from the entry: the button and the log say so.
    panel->key_entry()->setText("  wrong-key  ");
    panel->button("Save")->click();
    EXPECT_THAT(log_text(), HasSubstr("API key saved to the key store."));
    EXPECT_EQ(keychain::get_api_key().value_or(""), "wrong-key");
    // The OK face goes back to "Test Key" after its three seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->test_key_button()->text() == "Test Key"; },
                                10000));
    panel->test_key_button()->click();
    ASSERT_TRUE(tested.wait(20000));
    EXPECT_EQ(panel->test_key_button()->text().toStdString(), "Failed");
    EXPECT_THAT(log_text(), HasSubstr("API test failed: "));
}

// Closed while a key test waits on a server that takes three seconds: the window goes once the
// test's thread has its answer, and nothing is posted to the panel or the window that went
// (the sanitizer builds run this too).
TEST_F(DesktopGeminiTest, ClosingThePanelOrTheWindowDuringAKeyTestWaitsForItSafely) {
    server.answer_text_requests(FakeReply::delayed(FakeReply::answer("OK"), 3.0));
    for (const bool whole_window : {false, true}) {
        SCOPED_TRACE(whole_window ? "the main window" : "the settings panel");
        if (!window->settings_shown())
            window->button("Settings")->click();
        QPointer<gui::SettingsPanel> panel = window->settings_panel();
        ASSERT_FALSE(panel.isNull());
        const auto asked = server.generate_requests().size();
        panel->test_key_button()->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.generate_requests().size() > asked; }, 10000));
        QElapsedTimer closing;
        closing.start();
        if (whole_window)
            window.reset();
        else
            window->restore_default_settings();  // the panel is built anew: the old one goes
        EXPECT_LT(closing.elapsed(), 10000);
        QTest::qWait(0);  // anything posted would arrive now
        EXPECT_TRUE(panel.isNull());
    }
}

}  // namespace
