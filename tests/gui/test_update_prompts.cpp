// The update banner, its download progress and the settings panel's manual check on Qt's
// offscreen platform, against a local HTTPS update host with the test's own trust anchors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "gui/review_window.hpp"
#include "gui/settings_panel.hpp"
#include "support/desktop_window.hpp"
#include "support/modal_dialog.hpp"
#include "support/test_support.hpp"
#include "support/update_host.hpp"
#include "updates/updater.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks the two pure functions behind the banner without a window or a host: update_banner_text
// builds the offer, and banner_change turns a progress message into a bar fraction and a label
// text.
TEST(UpdateBanner, TextAndProgressRules) {
    updates::UpdateInfo update;
    update.version = "0.3.21";
    EXPECT_EQ(gui::update_banner_text(update).toStdString(), "Elvora v0.3.21 available");
    // Notes of exactly 100 characters are shown whole. One more and they are cut to 97 plus three
    // dots, which makes 100 again.
    update.release_notes = std::string(100, 'n');
    EXPECT_EQ(gui::update_banner_text(update).toStdString(),
              "Elvora v0.3.21 available \u2014 " + std::string(100, 'n'));
    update.release_notes = std::string(101, 'n');
    EXPECT_EQ(gui::update_banner_text(update).toStdString(),
              "Elvora v0.3.21 available \u2014 " + std::string(97, 'n') + "...");
    // The line break inside the notes becomes a space and the one at the end disappears, so the
    // banner text stays on one line.
    update.release_notes = "Faster\nmixing.\n";
    EXPECT_EQ(gui::update_banner_text(update).toStdString(),
              "Elvora v0.3.21 available \u2014 Faster mixing.");

    // An empty optional means that banner_change must give no value for that part, which is
    // different from a fraction of 0.0 or an empty text.
    struct Row {
        const char* message;
        std::optional<double> fraction;
        std::optional<std::string> text;
    };
    // A percentage that cannot be read gives 0.0 and keeps its text, while 42% gives 0.42. Both
    // "Verifying" messages give a full bar and the same short text with the version in front.
    const std::vector<Row> rows = {
        {"Downloading... 42% (21.0/50.0 MB)", 0.42, "Downloading... 42% (21.0/50.0 MB)"},
        {"Downloading... x% (1.0/2.0 MB)", 0.0, "Downloading... x% (1.0/2.0 MB)"},
        {"Verifying download integrity...", 1.0, "v0.3.21: Verifying integrity..."},
        {"Verifying the package's name and architecture...", 1.0,
         "v0.3.21: Verifying integrity..."},
        {"Confirming the update is newer than this version...", std::nullopt, std::nullopt},
        {"Integrity verified.", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto change = gui::banner_change(row.message, "0.3.21");
        EXPECT_EQ(change.fraction, row.fraction) << row.message;
        // The QString is converted inside the optional, so a missing text is still compared as
        // missing and not as an empty string.
        EXPECT_EQ(change.text ? std::optional(change.text->toStdString()) : std::nullopt, row.text)
            << row.message;
    }
}

// Gives each test a window whose update trust points at a local host, which offers a signed
// manifest for 0.3.21 and the package it names. Tests change the outcome by serving something else
// at the same path or by answering a dialog.
class UpdatePromptsTest : public ::testing::Test {
  protected:
    // The order matters: the package must exist before its hash goes into the manifest, and both
    // must be served and the trust filled in before the window is built with it.
    UpdatePromptsTest() {
        // With the local describer no key dialog opens at start, which would otherwise stand in
        // the way of the test.
        config::DESCRIBER = "local";
        config::ACCESSIBILITY_SOUNDS = false;
        trust.public_key = key.public_key_base64();
        trust.check_url = host.base_url() + "/elvora/updates/latest.json";
        trust.allowed_hosts = {"localhost"};
        trust.ca_file = host.certificate();
        trust.downloads = downloads.path();
        test::build_package(packages / "newer.deb", "elvora", "0.3.21",
                            updates::machine_architecture());
        host.serve_file("/elvora_0.3.21.deb", packages / "newer.deb");
        host.serve("/elvora/updates/latest.json",
                   {test::signed_manifest(
                        key, {{"version", "0.3.21"},
                              {"url", host.base_url() + "/elvora_0.3.21.deb"},
                              {"size_mb", 1},
                              {"sha256", test::sha256_hex(packages / "newer.deb")},
                              {"release_notes", "Faster mixing."}}),
                    "", false, -1});
        window = std::make_unique<gui::ElvoraApp>(nullptr, trust);
        window->show();
    }
    std::string log_text() const { return test::log_text(*window); }
    // Opens the settings panel and presses its Check for Updates; waits for the verdict.
    std::string manual_check() {
        // The Settings button folds the panel away when it is already open, so it is pressed only
        // while the panel is hidden. This lets a test call manual_check several times.
        if (!window->settings_shown())
            window->button("Settings")->click();
        auto* panel = window->settings_panel();
        panel->button("Check for Updates")->click();
        // Polls for up to ten seconds (400 waits of 25 ms) while events keep running. A repeated
        // check relies on the click replacing the earlier verdict at once, or the loop would end
        // on the old text. After a timeout the unfinished text is returned and the caller's
        // comparison fails.
        for (int i = 0; i < 400 && (panel->update_result()->text() == "Checking..." ||
                                    panel->update_result()->text().isEmpty());
             ++i)
            QTest::qWait(25);
        return panel->update_result()->text().toStdString();
    }

    // Members are destroyed in reverse order, so the window goes first, while the host, the
    // folders and the two guards still exist. Keep it declared last.
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::Ed25519Key key;
    test::UpdateHost host;
    test::TempDir downloads;
    test::TempDir packages;
    updates::UpdateTrust trust;
    std::unique_ptr<gui::ElvoraApp> window;
};

TEST_F(UpdatePromptsTest, TheQuietCheckShowsTheBannerAndTheDownloadFillsTheBar) {
    EXPECT_FALSE(window->update_banner()->isVisible());
    // The check a few seconds after start-up.
    for (int i = 0; i < 400 && !window->update_banner()->isVisible(); ++i)
        QTest::qWait(25);
    ASSERT_TRUE(window->update_banner()->isVisible()) << log_text();
    EXPECT_EQ(window->banner_label()->text().toStdString(),
              "Elvora v0.3.21 available \u2014 Faster mixing.");
    // scripts can ask for the picture of the banner.
    if (const char* shots = std::getenv("ELVORA_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/main-window-update-" +
                                                   qgetenv("ELVORA_PALETTE").toStdString() +
                                                   ".png"));

    // The spy is connected before the click so that the signal cannot be missed. The checks up to
    // the wait run without an event loop in between and see the state the click itself left.
    QSignalSpy finished(window.get(), &gui::ElvoraApp::update_download_finished);
    window->banner_download_button()->click();
    EXPECT_THAT(log_text(), HasSubstr("Downloading Elvora v0.3.21..."));
    EXPECT_FALSE(window->banner_download_button()->isVisible());
    EXPECT_TRUE(window->banner_progress()->isVisible());
    ASSERT_TRUE(finished.wait(30000)) << log_text();
    EXPECT_THAT(log_text(), HasSubstr("Update downloaded and verified: " +
                                      (downloads / "elvora_0.3.21.deb").string()));
    EXPECT_EQ(window->banner_label()->text().toStdString(),
              "Downloaded v0.3.21 \u2014 opening...");
    // The bar counts in thousandths, so a fraction of 1.0 is 1000. The value can still be read
    // after the bar has been hidden.
    EXPECT_EQ(window->banner_progress()->value(), 1000) << "verification filled the bar";
    EXPECT_FALSE(window->banner_progress()->isVisible());
    EXPECT_TRUE(window->banner_download_button()->isVisible());
    EXPECT_TRUE(fs::exists(downloads / "elvora_0.3.21.deb"));
}

TEST_F(UpdatePromptsTest, DismissThenTheManualCheckShowsItAgain) {
    EXPECT_EQ(manual_check(), "Update available: v0.3.21");
    EXPECT_TRUE(window->update_banner()->isVisible());
    // Dismiss is found as the last push button in the banner's frame. A button added after it
    // would be pressed instead.
    window->findChild<QFrame*>("updateBanner")->findChildren<QPushButton*>().back()->click();
    EXPECT_FALSE(window->update_banner()->isVisible()) << "Dismiss";
    ASSERT_TRUE(window->pending_update().has_value()) << "the update stays recorded";
    EXPECT_EQ(manual_check(), "Update available: v0.3.21");
    EXPECT_TRUE(window->update_banner()->isVisible());

    // A refused manifest: the panel and the log say why.
    host.serve("/elvora/updates/latest.json", {"{\"version\": \"9.9.9\"}", "", false, -1});
    // The manifest now served has a higher version but no signature, so the failure comes from the
    // missing signature and not from an old version number.
    const std::string verdict = manual_check();
    EXPECT_THAT(verdict, HasSubstr("Check failed: This update manifest is not signed"));
    EXPECT_THAT(log_text(), HasSubstr("Update check failed: This update manifest is not signed"));
}

TEST_F(UpdatePromptsTest, ADownloadWithAnUnmixedReviewAsksFirst) {
    manual_check();
    ASSERT_TRUE(window->update_banner()->isVisible());
    test::TempDir outputs;
    const fs::path review = outputs / "talk_elvora_review.json";
    test::write_file(review, R"({"input_file": "/x.mp4", "mode": "standard",
        "input_duration_ms": 1000, "descriptions": []})");
    window->open_review_file(review);
    // Closing the review window does not settle the matter: its descriptions are still unmixed, so
    // the download must ask even with no review on screen.
    if (auto* open = window->review_window())
        open->close();
    QApplication::processEvents();
    const std::string before = window->banner_label()->text().toStdString();
    QString title;
    // The answer is arranged before the click, because the message box holds up click() until it
    // is closed. If no box appears, the title stays empty and the comparison below fails.
    test::when_modal_shows<QMessageBox>(window.get(), [&title](QMessageBox* box) {
        title = box->windowTitle();
        box->button(QMessageBox::No)->click();
    });
    window->banner_download_button()->click();
    EXPECT_EQ(title.toStdString(), "Update Available");
    EXPECT_EQ(window->banner_label()->text().toStdString(), before) << "No leaves it as it was";
    EXPECT_TRUE(window->banner_download_button()->isVisible());
    // An empty folder shows that answering No stopped the download before it wrote a file.
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

TEST(UpdatePromptsUnconfigured, TheBuiltInNotConfiguredHostIsNeverAsked) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    config::DESCRIBER = "local";
    gui::ElvoraApp window;  // the built-in anchors: no update host in this build
    window.show();
    window.button("Settings")->click();
    window.settings_panel()->button("Check for Updates")->click();
    // The verdict is read straight after the click with no waiting, so an unconfigured host must
    // be answered at once and not by a background check.
    EXPECT_EQ(window.settings_panel()->update_result()->text().toStdString(),
              "Updates are not configured in this build.");
    // The quiet check is the start-up timer's work; run it now rather than wait for the timer,
    // so the check below follows it whatever the machine's load.
    EXPECT_FALSE(gui::update_host_configured(updates::built_in_trust()));
    window.check_for_updates_background();
    QApplication::processEvents();
    EXPECT_THAT(test::log_text(window),
                ::testing::Not(HasSubstr("Update check failed")));
    EXPECT_FALSE(window.update_banner()->isVisible());
}

}  // namespace
