// The desktop program with the Gemini describer: the key from the desktop key store (a
// gnome-keyring of the test's own) and the cloud notice in front of the fake Gemini server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "analysis/vision.hpp"
#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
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
        config::GEMINI_BASE_URL = server.base_url();
        config::GEMINI_API_DELAY_SECONDS = 0;
        config::TRANSCRIPT_ENABLED = false;
        vision::set_retry_timing({[](double) {}, 15.0});
        keychain::save_api_key("test-key");
        server.answer_colour({200, 30, 30}, FakeReply::answer("SLIDE\nBudget overview for 2027."));
        server.answer_colour({30, 160, 60}, FakeReply::answer("SLIDE\nParks and trails plan."));
        window = std::make_unique<gui::ElvoraApp>();
        window->show();
        window->activateWindow();
        (void)QTest::qWaitForWindowActive(window.get(), 3000);
    }
    ~DesktopGeminiTest() override { vision::set_retry_timing(vision::default_retry_timing()); }
    std::string log_text() const { return window->log_box()->toPlainText().toStdString(); }
    fs::path meeting() {
        return test::meeting_video("desktop_two_slides.mp4",
                                   {{6, {200, 30, 30}, 0}, {6, {30, 160, 60}, 1}},
                                   {{1.0, 4.5}, {7.0, 10.5}});
    }
    // Answers the cloud notice once it shows (checked every 50 ms, for at most 10 s).
    void answer_notice(QMessageBox::StandardButton answer) {
        auto* poll = new QTimer(window.get());
        auto tries = std::make_shared<int>(0);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, answer, tries] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box->button(answer)->click();
                poll->deleteLater();
            } else if (++*tries > 200) {
                poll->deleteLater();
            }
        });
        poll->start(50);
    }

    test::SettingsGuard settings;
    test::HomeGuard home;  // preferences of this test's own
    test::TempDir dir;
    test::FakeGemini server{"test-key"};
    std::unique_ptr<gui::ElvoraApp> window;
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

}  // namespace
