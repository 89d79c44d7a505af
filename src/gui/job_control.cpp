// Job control: the window's side of the runs. It turns its choices into a run's request for
// the run controller, shows the run's log, status and progress, and takes its result.
#include <fstream>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/review.hpp"
#include "analysis/review/review_edits.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/review_window.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

namespace {

// Matched anywhere in a status and with case: "Processing..." holds none of these words and stays
// silent.
const char* const kBellKeywords[] = {"Mixing",    "Loading",    "Analyzing",  "Exporting",
                                     "Filtering", "Assembling", "Extracting", "Generating TTS"};

}  // namespace

// The task always waits for the event loop of the window's thread, even when posted from that
// thread. Worker threads can therefore reach widgets through it, and the caller carries on before
// the task has run.
void ElvoraApp::post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// Reads widgets, so it belongs on the interface thread. It fills in what the kinds of run share;
// the caller adds the videos, the review or the mix folder.
RunRequest ElvoraApp::run_request(RunRequest::Kind kind) const {
    RunRequest request;
    request.kind = kind;
    request.mode = mode_menu_->currentText().toStdString();
    request.output_text = output_entry_->text().trimmed().toStdString();
    request.subfolder = subfolder_box_->isChecked();
    request.exports = selected_exports();
    // run_key_ is read under this lock here and in run_key(); the widgets are read before it is
    // taken.
    std::lock_guard lock(handover_);
    request.key = run_key_;
    return request;
}

void ElvoraApp::set_status(const std::string& message) {
    // The message is captured by value, since the caller's string may be gone when the task runs.
    post([this, message] { show_status(message); });
}

void ElvoraApp::show_status(const std::string& message, bool ring_for_keywords) {
    status_label_->setText(QString::fromStdString(message));
    status_label_->setAccessibleName("Status: " + status_label_->text());
    // Screen readers hear the new status, not only see it.
    QAccessibleEvent changed(status_label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (config::ACCESSIBILITY_SOUNDS && ring_for_keywords) {
        for (const char* keyword : kBellKeywords) {
            if (message.find(keyword) != std::string::npos) {
                ring_bell();
                // One match is enough: a status with two of the words still rings once.
                break;
            }
        }
    }
}

// The bar counts in thousandths, so 0.425 sets 425. From 1.0 on, the range 0 to 0 makes Qt show a
// busy bar, for work whose end is not known.
void ElvoraApp::show_progress(double fraction) {
    if (fraction < 1.0) {
        progress_->setRange(0, 1000);
        progress_->setValue(static_cast<int>(fraction * 1000));
    } else {
        progress_->setRange(0, 0);
    }
}

void ElvoraApp::ring_bell() {
    sound_.play("bell");
}

// Analyze, mix, process and add-standard runs all start here, so this one check keeps a second run
// from starting over the first.
void ElvoraApp::start_run(RunRequest request) {
    if (running()) {
        log("Already processing. Please wait.");
        return;
    }
    hide_settings();  // settings changed now would not reach this run
    run_clock_.start();
    // The controller starts before the window changes, because refresh_start_buttons() and
    // update_hints() ask running() and would otherwise still show an idle window.
    controller_->start(std::move(request));
    show_run_started();
}

void ElvoraApp::show_run_started() {
    set_buttons_enabled(false);
    cancel_button_->show();
    show_status("Processing...");
    progress_->setRange(0, 0);
    progress_->show();
}

// Takes the result in a fixed order: paths, a possible next batch video, the controls, sound and
// notice, the status, then the review window. The signal run_finished comes last, when the window
// is up to date.
void ElvoraApp::on_run_finished(const RunResult& result) {
    // A result without a review or folder leaves the earlier ones in place, so they can still be
    // mixed or reopened.
    if (result.review)
        review_path_ = result.review;
    if (result.output_dir)
        output_dir_ = result.output_dir;
    using Kind = RunRequest::Kind;
    if (result.cancelled && result.kind == Kind::analyze) {
        mix_button_->setEnabled(true);
        open_review_button_->setEnabled(true);
    }
    // A mix that ends well takes a batch of analyses on to its next video.
    if (result.kind == Kind::mix && result.batch_continues && !result.cancelled &&
        controller_->batch_total() > 0) {
        // On success the method returns early: no sound, notice or run_finished between two videos
        // of a batch. start_run() is not used here, so run_clock_ is not restarted. If there is
        // nothing to continue, the run ends in the usual way below.
        if (controller_->continue_batch()) {
            show_run_started();
            return;
        }
    }
    set_buttons_enabled(true);
    cancel_button_->hide();
    progress_->hide();
    // One sound for the outcome; the completion's own words ("Mixing complete") ring nothing.
    if (config::ACCESSIBILITY_SOUNDS)
        sound_.play(result.failed ? "dialog-error" : "complete");
    // The user went elsewhere during a long run: the desktop tells them how it ended.
    const bool watched = isActiveWindow() || (review_window() && review_window()->isActiveWindow());
    if (run_clock_.isValid() && run_clock_.elapsed() >= notice_after_.count() && !watched) {
        // The completion text comes first, then the error of a failed run, then a plain word, so
        // the notice is not left empty by a missing completion.
        const std::string said = !result.completion.empty() ? result.completion
                                 : result.failed           ? result.error
                                                           : std::string("Finished");
        notice_->show(QString::fromStdString(said));
    }
    if (result.completion.empty()) {
        show_status("Ready");
    } else {
        show_status(result.completion, false);
        QTimer::singleShot(3000, this, [this] { show_status("Ready"); });
    }
    if (!result.cancelled) {
        // The review now holds standard descriptions as well, so the mode and its export boxes are
        // brought in line before the review window opens.
        if (result.kind == Kind::add_standard) {
            mode_menu_->setCurrentText("both");
            build_export_checkboxes();
        }
        if (result.kind == Kind::analyze || result.kind == Kind::add_standard)
            on_analyze_complete();
    }
    emit run_finished();
}

// A returned list holds at least one video: the chosen file itself, or a folder scan that was not
// empty. The dereferences below count on validate_input() turning away a missing input.
std::optional<std::vector<fs::path>> ElvoraApp::checked_videos() {
    if (!validate_input())
        return std::nullopt;
    if (!is_batch_)
        return std::vector<fs::path>{*input_path_};
    auto videos = scan_video_files(*input_path_);
    if (videos.empty()) {
        log("ERROR: No video files found in folder.");
        return std::nullopt;
    }
    return videos;
}

void ElvoraApp::run_analyze() {
    const auto checked = checked_videos();
    if (!checked)
        return;
    RunRequest request = run_request(RunRequest::Kind::analyze);
    request.videos = *checked;
    start_run(std::move(request));
}

// Returns a copy made under the lock, so the caller keeps no reference to the shared string.
std::optional<std::string> ElvoraApp::run_key() {
    std::lock_guard lock(handover_);
    return run_key_;
}

void ElvoraApp::on_analyze_complete() {
    open_review_button_->setEnabled(true);
    mix_button_->setEnabled(true);
    std::error_code error;
    // The overload with an error code does not throw, so a path that cannot be checked counts as
    // no review.
    if (review_path_ && fs::exists(*review_path_, error))
        show_review_window();
}

// Does nothing while a review window is open or without a review path. The host's callbacks lead
// back into this object: saving starts a mix, adding standard descriptions starts a run, and the
// export flags are read and set here.
void ElvoraApp::show_review_window() {
    if (review_window_open() || !review_path_)
        return;
    ReviewHost host;
    host.parent = this;
    host.on_save = [this](const fs::path& review) { on_review_saved(review); };
    host.on_add_standard = [this](const fs::path& review) { on_add_standard(review); };
    host.export_flag = [this](const std::string& key) { return export_flag(key); };
    host.set_export_flag = [this](const std::string& key, bool on) { set_export_flag(key, on); };
    // The key is checked first, then the cloud notice. A refusal returns no key and the reason to
    // show; consent returns the key with an empty text.
    host.redo_permission = [this]() -> std::pair<std::optional<std::string>, QString> {
        if (!check_api_key())
            return {std::nullopt, "Not sent: no Gemini API key is stored yet."};
        if (!confirm_cloud_disclosure())
            return {std::nullopt, "Not sent: the cloud processing notice was not accepted."};
        return {run_key(), QString()};
    };
    try {
        // The constructor may throw; review_window_ is set only after it succeeds, so a failed
        // window does not count as open.
        auto* window = new ReviewWindow(*review_path_, std::move(host));
        review_window_ = window;
        window->open();
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
    }
}

ReviewWindow* ElvoraApp::review_window() const {
    return review_window_.data();
}

bool ElvoraApp::review_window_open() const {
    return !review_window_.isNull();
}

void ElvoraApp::run_mix() {
    std::error_code error;
    if (!review_path_ || !fs::exists(*review_path_, error)) {
        log("ERROR: No review file available. Run Analyze first.");
        return;
    }
    RunRequest request = run_request(RunRequest::Kind::mix);
    request.review = *review_path_;
    // The folder of an earlier result or an opened review wins. Without one, it is worked out from
    // the input, and with no input either, the typed output text is used as it stands.
    if (output_dir_) {
        request.mix_folder = *output_dir_;
    } else {
        request.mix_folder =
            input_path_ ? video_output_folder(request, *input_path_) : fs::path(request.output_text);
    }
    start_run(std::move(request));
}

void ElvoraApp::run_process() {
    const auto checked = checked_videos();
    if (!checked)
        return;
    RunRequest request = run_request(RunRequest::Kind::process);
    request.videos = *checked;
    start_run(std::move(request));
}

void ElvoraApp::cancel() {
    if (!running())
        return;
    // The controller returns true for the request that lets the current operation finish; false
    // leads to the forced stop reported below.
    if (controller_->cancel()) {
        show_status("Cancelling...");
        log("Cancel requested — stopping after current operation. Press Cancel again to stop "
            "immediately.");
        return;
    }
    show_status("Force cancelling...");
    log("Force cancel — killing active processes...");
}

bool ElvoraApp::idle_main() const {
    return !running() && !review_window_open();
}

void ElvoraApp::open_review_ui() {
    if (running() || review_window_open())
        return;
    std::error_code error;
    if (!review_path_ || !fs::exists(*review_path_, error)) {
        // With no usable review the user picks one. open_review_file() calls back here once it has
        // set review_path_, and that second pass reaches show_review_window().
        open_review_file();
        return;
    }
    show_review_window();
}

// Nothing of the current project changes until the document has been read, so a cancelled chooser
// or a broken file leaves the window as it was.
void ElvoraApp::open_review_file(const std::optional<fs::path>& chosen) {
    if (running())
        return;
    fs::path path;
    if (chosen) {
        path = *chosen;
    } else {
        const QString picked = QFileDialog::getOpenFileName(
            this, "Open a saved Elvora review", QString(),
            "Elvora review (*_elvora_review.json);;JSON files (*.json)");
        if (picked.isEmpty())
            return;
        path = picked.toStdString();
    }
    orchestrator::Review document;
    try {
        document = orchestrator::read_review(path);
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
        return;
    }
    // Made absolute so that parent_path() gives a real folder: a bare file name has an empty
    // parent.
    review_path_ = fs::absolute(path);
    output_dir_ = review_path_->parent_path();
    // An opened review concerns one video, so a batch in progress is given up and the input is no
    // longer a folder.
    controller_->drop_batch();
    is_batch_ = false;
    const fs::path video = orchestrator::review_input_path(path, document.input_file);
    std::error_code error;
    if (!video.empty() && fs::exists(video, error)) {
        input_path_ = fs::path(video);
        show_input(input_path_, "Single file");
        // A folder the user already typed is kept; only an empty field is filled in.
        if (output_entry_->text().trimmed().isEmpty())
            output_entry_->setText(QString::fromStdString(output_dir_->string()));
    } else {
        // Without its video the review can still be read and edited, but clearing the input keeps
        // Analyze and Process disabled.
        input_path_.reset();
        show_input(std::nullopt, QString());
        log(
            fmt::format("Note: the video this review was made from is missing ({}). You can "
                        "review the descriptions, but mixing needs the video back in place.",
                        video.string()));
    }
    const std::string& mode = document.mode;
    mode_menu_->setCurrentText(QString::fromStdString(mode));
    build_export_checkboxes();
    set_buttons_enabled(true);
    log("Opened saved review: " + review_path_->string());
    open_review_ui();
}

void ElvoraApp::on_review_saved(const fs::path& review) {
    // Set before run_mix(), which takes the review to mix from this field.
    review_path_ = review;
    log("Review saved. Starting mix...");
    run_mix();
}

void ElvoraApp::on_add_standard(const fs::path& review) {
    // Stays true when the document cannot be read, so the key is asked for in that case too.
    bool sends = true;
    try {
        sends = orchestrator::sends_to_gemini(orchestrator::Review::from_document(
            orchestrator::parse_review_text(orchestrator::read_review_file_text(review))));
    } catch (const std::exception&) {
        // the run itself reports what is wrong with the document
    }
    // The key is read here: the key store is asked from the interface thread only.
    if (sends && !ready_to_send())
        return;
    review_path_ = review;
    log("Adding standard descriptions to existing review...");
    // Built after ready_to_send(), because run_request() copies the key as it is at that moment.
    RunRequest request = run_request(RunRequest::Kind::add_standard);
    request.review = review;
    request.sends = sends;
    start_run(std::move(request));
}

void ElvoraApp::new_project() {
    // Must come first: it finds the frames through review_path_ and output_dir_, which are cleared
    // below.
    cleanup_frames();
    input_path_.reset();
    is_batch_ = false;
    review_path_.reset();
    output_dir_.reset();
    controller_->drop_batch();
    show_input(std::nullopt, QString());
    output_entry_->clear();
    mix_button_->setEnabled(false);
    refresh_start_buttons();
    show_output_files({});
    log_box_->clear();
    log("New project. Select a video file to begin.");
}

// Looks in two places: the workspace named by the review document, then the output folder. A
// review that cannot be read skips only the first.
void ElvoraApp::cleanup_frames() {
    std::error_code error;
    if (review_path_ && fs::exists(*review_path_, error)) {
        try {
            const auto frames = orchestrator::Review::from_document(
                                    orchestrator::parse_review_text(
                                        orchestrator::read_review_file_text(*review_path_)))
                                    .frames_dir.value_or(std::string());
            if (!frames.empty()) {
                // The document names the frames folder and the workspace is its parent: for
                // /tmp/w/frames that is /tmp/w. The path comes from a file and could name any
                // folder, so only one recognized as an app workspace is cleaned.
                const fs::path workspace = fs::absolute(fs::path(frames)).parent_path();
                if (workspace::is_app_workspace(workspace))
                    workspace::cleanup_frames_workspace(workspace);
            }
        } catch (const std::exception&) {
        }
    }
    if (output_dir_)
        workspace::cleanup_frames_dir(*output_dir_);
}

void ElvoraApp::refresh_start_buttons() {
    const bool can_start = input_path_.has_value() && !running();
    analyze_button_->setEnabled(can_start);
    process_button_->setEnabled(can_start);
    sync_menu_states();
    update_hints();
    if (!input_path_ && !running())
        set_status("Choose a video file or folder to begin.");
}

// The flag rules the controls set here, while Analyze and Process follow input_path_ and
// running(). Callers must therefore pass true only once the run has really ended.
void ElvoraApp::set_buttons_enabled(bool idle) {
    refresh_start_buttons();
    sync_update_button(idle);
    for (auto* button : {browse_button_, choose_folder_button_, settings_button_, new_project_button_})
        button->setEnabled(idle);
    // The run took its choices when it started: changing them now would reach nothing.
    for (QWidget* choice : {static_cast<QWidget*>(mode_menu_), static_cast<QWidget*>(output_entry_),
                            static_cast<QWidget*>(output_button_),
                            static_cast<QWidget*>(subfolder_box_), exports_row_})
        choice->setEnabled(idle);
    mix_button_->setEnabled(idle && review_path_.has_value());
    // Needs no review, unlike the mix button, because opening without one leads to the file
    // chooser.
    open_review_button_->setEnabled(idle);
    // The mix and review buttons have changed since refresh_start_buttons() did this, so the menus
    // are brought up to date again.
    sync_menu_states();
    update_hints();
}

// Each hint is chosen in the same order: a run in progress, then what is still needed, then what
// the button does. A disabled button thus tells why it is disabled.
void ElvoraApp::update_hints() {
    const QString busy = "Processing. Wait for it to finish, or press Cancel.";
    const QString no_input =
        "Choose a video first: click Browse and pick a video file, or Choose Folder and pick a "
        "folder of videos to process as a batch.";
    auto hint = [](QPushButton* button, const QString& text) {
        button->setToolTip(text);
        // The same text goes to screen readers, which would otherwise miss what the tool tip tells
        // a mouse user.
        button->setAccessibleDescription(text);
    };
    hint(analyze_button_,
         running() ? busy
         : !input_path_
             ? no_input
             : "Find slides, charts and on-screen text, then open the review window so you can "
               "check the descriptions before mixing.");
    hint(process_button_, running() ? busy
                          : !input_path_
                              ? no_input
                              : "Analyze and mix in one step, skipping the review window.");
    hint(open_review_button_, running()        ? busy
                              : !review_path_ ? "Open a review you saved earlier with Save "
                                                "Descriptions."
                                              : "Reopen the review window to check and edit "
                                                "descriptions.");
    hint(mix_button_, running() ? busy
                      : !review_path_
                          ? "Available after Analyze Video finishes, or after opening a saved "
                            "review."
                          : "Turn the approved descriptions into the audio and video exports.");
}

}  // namespace elvora::gui
