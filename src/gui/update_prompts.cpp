// Telling the user about a newer release and fetching it: the quiet check after start-up, the
// banner under the button row with its download and progress, and the settings panel's manual
// check. The check and the download themselves are the updater's; this is what the window
// shows and when.
#include <thread>

#include <QAccessible>
#include <QPointer>

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "gui/main_window.hpp"
#include "gui/widgets.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

// Builds the banner line from the version and the release notes. The notes are flattened to one
// line and cut to at most 100 characters: 120 characters become the first 97 plus three dots,
// while exactly 100 stay whole.
QString update_banner_text(const updates::UpdateInfo& update) {
    QString notes = q(update.release_notes);
    // The pair has to go first: replaced singly, a Windows line ending would leave two spaces
    // instead of one.
    notes.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
    notes = notes.trimmed();
    if (notes.size() > 100)
        notes = notes.left(97) + "...";
    QString text = QString("Elvora v%1 available").arg(q(update.version));
    // Tested after trimming, so notes made of blank lines alone add no dangling dash.
    if (!notes.isEmpty())
        text += " \u2014 " + notes;
    return text;
}

// Turns a progress message of the updater into what the banner should show. The number is the last
// word before the first percent sign: "Downloading 45% done" gives 0.45 and keeps the message as
// text. It touches no widget, which is why the download thread can call it directly.
BannerChange banner_change(const std::string& message, const std::string& version) {
    const QString text = q(message);
    if (const auto percent = text.indexOf('%'); percent >= 0) {
        const QStringList words = text.left(percent).split(' ', Qt::SkipEmptyParts);
        bool whole = false;
        // A last word that is not a whole number, such as "45.5", leaves whole false and the bar
        // at 0, but the message is still shown.
        const int p = words.isEmpty() ? 0 : words.last().toInt(&whole);
        return {whole ? p / 100.0 : 0.0, text};
    }
    // Reached only by messages without a percent sign; the bar is shown full while the file is
    // checked.
    if (text.contains("Verifying"))
        return {1.0, QString("v%1: Verifying integrity...").arg(q(version))};
    // An empty change has no text, which download_update takes as leave the banner as it is.
    return {};
}

bool update_host_configured(const updates::UpdateTrust& trust) {
    // The not-configured address is on ".invalid", which never resolves.
    return trust.check_url.find(".invalid/") == std::string::npos;
}

// Builds the banner hidden at the end of the given column; show_update_banner reveals it once an
// update has been recorded.
void ElvoraApp::build_update_banner(QVBoxLayout* column, QWidget* parent) {
    update_banner_ = new QFrame(parent);
    update_banner_->setObjectName("updateBanner");
    update_banner_->setAccessibleName("Update available");
    auto* row = new QHBoxLayout(update_banner_);
    banner_label_ = new QLabel(update_banner_);
    QFont face = banner_label_->font();
    face.setPointSize(12);
    banner_label_->setFont(face);
    banner_progress_ = new QProgressBar(update_banner_);
    banner_progress_->setFixedSize(150, 10);
    // A thousand steps let a fraction from banner_change be scaled by 1000: 0.45 sets the bar to
    // 450.
    banner_progress_->setRange(0, 1000);
    banner_progress_->setTextVisible(false);
    banner_progress_->setAccessibleName("Update download progress");
    banner_progress_->hide();
    banner_download_ = make_button("Download Update", 120, update_banner_);
    banner_download_->setFixedHeight(26);
    banner_dismiss_ = make_button("Dismiss", 70, update_banner_);
    banner_dismiss_->setFixedHeight(26);
    // The stretch of 1 gives spare width to the label, so the bar and the buttons keep their fixed
    // sizes.
    row->addWidget(banner_label_, 1);
    row->addWidget(banner_progress_);
    row->addWidget(banner_download_);
    row->addWidget(banner_dismiss_);
    connect(banner_download_, &QPushButton::clicked, this, [this] { download_update(); });
    connect(banner_dismiss_, &QPushButton::clicked, this, [this] { dismiss_update(); });
    update_banner_->hide();
    column->addWidget(update_banner_);
    // Comes last because styling reaches the frame and both buttons, which must exist by then.
    restyle_update_banner();
}

// Picks the colours from the current palette each time it runs, so it must be called again after a
// change between light and dark.
void ElvoraApp::restyle_update_banner() {
    // Testing the frame alone is enough, as the buttons are created in the same call that creates
    // it.
    if (update_banner_ == nullptr)
        return;
    const bool dark = is_dark(palette());
    auto pick = [dark](const char* light, const char* dark_colour) {
        return pick_colour(dark, light, dark_colour);
    };
    // The object name in each selector keeps these rules to this frame and the label and bar
    // inside it, rather than other frames.
    update_banner_->setStyleSheet(
        QString("QFrame#updateBanner { background: %1; border-radius: 6px; }"
                "QFrame#updateBanner QLabel { color: %2; }"
                "QFrame#updateBanner QProgressBar { background: %3; border: none; }"
                "QFrame#updateBanner QProgressBar::chunk { background: %4; }")
            .arg(pick("#d0e0f0", "#1a3a5c"), pick("#1a3a5c", "white"), pick("#a0c0e0", "#2a5a8c"),
                 pick("#1a3a5c", "white")));
    banner_download_->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; } QPushButton:hover { background: %3; }"
                "QPushButton:disabled { color: grey; }")
            .arg(pick("#1a3a5c", "white"), pick("white", "#1a3a5c"), pick("#2a5a8c", "#e0e0e0")));
    banner_dismiss_->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; } QPushButton:hover { background: %3; }")
            .arg(pick("#a0c0e0", "#2a5a8c"), pick("#1a3a5c", "white"), pick("#b0d0f0", "#3a6a9c")));
}

// Hands out a copy made under the lock, so a caller can go on using it while record_update stores
// another one.
std::optional<updates::UpdateInfo> ElvoraApp::pending_update() const {
    std::lock_guard lock(handover_);
    return pending_update_;
}

void ElvoraApp::record_update(const updates::UpdateInfo& update) {
    std::lock_guard lock(handover_);
    pending_update_ = update;
}

// The quiet check: a found update raises the banner, no update shows nothing, and a failure goes
// to the log alone.
void ElvoraApp::check_for_updates_background() {
    if (!update_host_configured(update_trust_))
        return;  // no update host in this build: nothing to ask, nothing to say
    // The worker gets its own copies of the settings and the guard, so it does not read those
    // members from another thread.
    const auto trust = update_trust_;
    const auto guard = post_guard_;
    background_.start([this, trust, guard] {
        try {
            auto update = updates::fetch_update_info(trust);
            if (!update)
                return;
            // Widgets may be touched only on the interface thread, so the worker queues the result
            // there. Recording comes before showing because show_update_banner reads the recorded
            // update.
            post_guarded(guard, this, [this, update = *update] {
                record_update(update);
                show_update_banner();
            });
        } catch (const std::exception& e) {
            post_guarded(guard, this, [this, message = std::string(e.what())] {
                log("Update check failed: " + message);
            });
        }
    });
}

// The check the user asked for, so unlike the quiet one it reports each outcome on the given
// label, including no update and failure. The network request runs on a worker; the label is first
// set to "Checking..." and later replaced by the queued outcome.
void ElvoraApp::check_for_updates_manual(QLabel* result) {
    const bool dark = is_dark(palette());
    auto show = [result](const QString& text, const QString& colour) {
        result->setStyleSheet(QString("color: %1;").arg(colour));
        announce(result, text);
    };
    if (!update_host_configured(update_trust_)) {
        show("Updates are not configured in this build.", "grey");
        return;
    }
    show("Checking...", "grey");
    // The panel holding the label may be closed before the answer arrives. QPointer turns null
    // when the label is deleted, so each outcome tests it on the interface thread before use.
    QPointer<QLabel> label(result);
    const auto trust = update_trust_;
    const auto guard = post_guard_;
    background_.start([this, trust, label, dark, guard] {
        // The worker only chooses the outcome; the chosen function runs later on the interface
        // thread, through the single post at the end.
        std::function<void()> outcome;
        try {
            auto update = updates::fetch_update_info(trust);
            if (update) {
                outcome = [this, label, dark, update = *update] {
                    // Recorded and shown on the banner whether or not the label still exists, so
                    // closing the panel does not lose the update.
                    record_update(update);
                    const std::string version = update.version;
                    if (label) {
                        label->setStyleSheet(QString("color: %1;").arg(
                            pick_colour(dark, "#1a6b1a", "#4CAF50")));
                        announce(label, QString("Update available: v%1").arg(q(version)));
                    }
                    show_update_banner();
                };
            } else {
                outcome = [label] {
                    if (label) {
                        label->setStyleSheet("color: grey;");
                        announce(label, QString("You're up to date (v%1)")
                                            .arg(q(config::APP_VERSION)));
                    }
                };
            }
        } catch (const std::exception& e) {
            const std::string message = e.what();
            outcome = [this, label, dark, message] {
                log("Update check failed: " + message);
                if (label) {
                    label->setStyleSheet(QString("color: %1;").arg(
                        pick_colour(dark, "#a83232", "#e57373")));
                    announce(label, "Check failed: " + q(message));
                }
            };
        }
        post_guarded(guard, this, std::move(outcome));
    });
}

void ElvoraApp::show_update_banner() {
    const auto update = pending_update();
    if (!update)
        return;
    // The text is set before the accessible name is copied from it, and the event goes out last,
    // so a screen reader asking for the name gets the new one.
    banner_label_->setText(update_banner_text(*update));
    banner_label_->setAccessibleName(banner_label_->text());
    update_banner_->show();
    QAccessibleEvent shown(banner_label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&shown);
}

// Hides the banner but keeps the recorded update, so a later show_update_banner can bring it back.
void ElvoraApp::dismiss_update() {
    update_banner_->hide();
}

// Fetches the recorded update on a worker and keeps the banner in step. The path is: optional
// question, banner switched to progress, download_and_verify on the worker, then
// end_update_download on the interface thread for success and failure alike.
void ElvoraApp::download_update() {
    // This copy is the one downloaded, even if another update is recorded while the question below
    // is open.
    const auto update = pending_update();
    if (!update || update->url.empty())
        return;
    // With an error code, exists() does not throw; a path that cannot be examined counts as absent
    // and no question is asked.
    std::error_code error;
    if (review_path_ && fs::exists(*review_path_, error)) {
        const auto answer = QMessageBox::question(
            this, "Update Available",
            "You have an analyzed project that hasn't been mixed yet. Updating now will require "
            "you to quit the app.\n\nDownload the update anyway?",
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    log(fmt::format("Downloading Elvora v{}...", update->version));
    // With the button hidden, the user cannot start a second download from it while this one runs;
    // end_update_download brings it back.
    banner_download_->hide();
    banner_progress_->setValue(0);
    banner_progress_->show();
    banner_label_->setText(QString("Downloading v%1...").arg(q(update->version)));
    const auto trust = update_trust_;
    const auto info = *update;
    const auto guard = post_guard_;
    background_.start([this, trust, info, guard] {
        // Called during the download on the worker, so it prepares the change there and queues
        // only the widget updates.
        auto progress = [this, guard, version = info.version](const std::string& message) {
            const BannerChange change = banner_change(message, version);
            if (!change.text)
                return;
            // The change is captured by value, since the local one is gone by the time the queued
            // function runs.
            post_guarded(guard, this, [this, change] {
                banner_progress_->setValue(static_cast<int>(*change.fraction * 1000));
                banner_label_->setText(*change.text);
            });
        };
        try {
            // The last argument lets the download ask whether the window is closing, so that
            // stopping the workers need not wait for a whole download.
            const fs::path path = updates::download_and_verify(
                info, progress, trust, [this] { return background_.stopping(); });
            post_guarded(guard, this, [this, path, version = info.version] {
                log("Update downloaded and verified: " + path.string());
                // Restores the banner before the file is handed to the desktop, so the message is
                // in place when the installer opens.
                end_update_download(QString("Downloaded v%1 \u2014 opening...").arg(q(version)));
                // The desktop's package installer; nothing is installed by Elvora itself.
                QDesktopServices::openUrl(QUrl::fromLocalFile(q(path.string())));
            });
        } catch (const std::exception& e) {
            // The message is copied out because the exception object ends with this handler,
            // before the queued function runs.
            post_guarded(guard, this, [this, message = std::string(e.what())] {
                log("ERROR: " + message);
                end_update_download("Download failed \u2014 see log for details");
            });
        }
    });
}

// The common end of a download. Bringing the button back lets the user try again after a failure.
void ElvoraApp::end_update_download(const QString& text) {
    banner_progress_->hide();
    banner_download_->show();
    banner_label_->setText(text);
    banner_label_->setAccessibleName(text);
    QAccessibleEvent changed(banner_label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    // Emitted last, so whoever listens finds the banner already restored.
    emit update_download_finished();
}

// Matches the button to whether the program is idle: with idle false it is disabled and reads
// "Update after processing". Without a recorded update there is nothing to offer, so it is left
// alone.
void ElvoraApp::sync_update_button(bool idle) {
    if (banner_download_ == nullptr || !pending_update())
        return;
    banner_download_->setEnabled(idle);
    banner_download_->setText(idle ? "Download Update" : "Update after processing");
    // make_button set the accessible name once from the first label, and changing the text does
    // not change it, so it is renewed here.
    banner_download_->setAccessibleName(banner_download_->text());
}

}  // namespace elvora::gui
