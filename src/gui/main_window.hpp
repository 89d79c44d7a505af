// The desktop program's one main window: the user's choices (a video or a folder of videos,
// the mode, the output folder, the exports), the log, the status strip and the files of the
// last run; it starts the runs on a worker thread and hosts the menus and dialogs.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include "analysis/run/analysis.hpp"
#include "gui/desktop_notice.hpp"
#include "gui/run_controller.hpp"
#include "gui/status_sound.hpp"
#include "gui/widgets.hpp"
#include "system/prefs.hpp"
#include "updates/updater.hpp"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;

namespace elvora::gui {

class ReviewWindow;
class SettingsPanel;

// Export choices per mode: rows of (key, label).
struct ExportChoice {
    const char* key;
    const char* label;
};
const std::vector<std::vector<ExportChoice>>& exports_by_mode(const std::string& mode);

// Lower-case extensions of the files a folder's scan takes for videos.
extern const std::set<std::string> VIDEO_EXTENSIONS;

// The folder's videos (not recursing), sorted by name in plain character order.
std::vector<std::filesystem::path> scan_video_files(const std::filesystem::path& folder);

// The update banner's text for an announced release: notes on one line, cut to 100 characters.
QString update_banner_text(const updates::UpdateInfo& update);
// What one progress message of the download does to the banner: the bar's fraction and the
// banner text, or nothing.
struct BannerChange {
    std::optional<double> fraction;
    std::optional<QString> text;
};
BannerChange banner_change(const std::string& message, const std::string& version);
// False for the not-configured update host of a build without a publisher's anchors.
bool update_host_configured(const updates::UpdateTrust& trust);

class ElvoraApp : public QMainWindow {
    Q_OBJECT

  public:
    // trust: whom updates are trusted from; the built-in anchors unless a test gives its own.
    explicit ElvoraApp(QWidget* parent = nullptr,
                       std::optional<updates::UpdateTrust> trust = std::nullopt);
    ~ElvoraApp() override;

    // ---- Choices (main_window.cpp) ----
    void set_input(const std::filesystem::path& path);
    bool validate_input();
    std::set<std::string> selected_exports() const;
    // The export choices the review window shares: a key of the mode menu's boxes reads and
    // ticks its box; any other key has a flag of its own, on until changed.
    bool export_flag(const std::string& key);
    void set_export_flag(const std::string& key, bool on);
    void build_export_checkboxes();
    // Saves preference changes; a failure is logged with its reason and answered false.
    bool save_preferences(const std::vector<prefs::Change>& changes);
    void log(const std::string& message);  // any thread
    void show_output_files(const std::vector<std::filesystem::path>& paths);

    // ---- Job control (job_control.cpp) ----
    void run_analyze();
    void run_mix();
    void run_process();
    void cancel();
    void open_review_ui();
    void open_review_file(const std::optional<std::filesystem::path>& chosen = std::nullopt);
    void new_project();
    void set_status(const std::string& message);   // any thread
    // Interface thread, at once; a phase-start word rings the bell unless told not to.
    void show_status(const std::string& message, bool ring_for_keywords = true);
    void show_progress(double fraction);           // interface thread
    bool running() const { return controller_->running(); }
    // Called by the review window when it exists (the next issue).
    void on_review_saved(const std::filesystem::path& review);
    void on_add_standard(const std::filesystem::path& review);

    // ---- Menus and dialogs (menu_and_dialogs.cpp) ----
    bool check_api_key();  // true when a key is stored; else the key dialog opens
    // The key read and the cloud notice accepted before anything is sent to Gemini; each
    // refusal is logged.
    bool ready_to_send();
    bool confirm_cloud_disclosure();
    static constexpr int CLOUD_NOTICE_VERSION = 2;

    // For tests: the widgets users reach.
    QPushButton* button(const QString& text) const;
    QLabel* input_label() const { return input_label_; }
    QLabel* mode_label() const { return mode_label_; }
    QLineEdit* output_entry() const { return output_entry_; }
    QComboBox* mode_menu() const { return mode_menu_; }
    QLabel* status_label() const { return status_label_; }
    QPlainTextEdit* log_box() const { return log_box_; }
    QWidget* output_strip() const { return output_strip_; }
    bool output_strip_shown() const;
    QPushButton* export_toggle() const { return export_toggle_; }
    const std::map<std::string, QCheckBox*>& export_boxes() const { return export_boxes_; }
    std::optional<std::filesystem::path> review_path() const { return review_path_; }
    QAction* action(const QString& text) const;
    ReviewWindow* review_window() const;
    SettingsPanel* settings_panel() const { return settings_frame_; }
    bool settings_shown() const { return settings_visible_; }
    const StatusSound& status_sound() const { return sound_; }
    // A run that took at least this long and ends while no Elvora window is active is told of
    // in a desktop notification (tests shorten it).
    void set_notice_after(std::chrono::milliseconds after) { notice_after_ = after; }

    // ---- Settings panel (main_window.cpp; the panel is settings_panel.cpp) ----
    void toggle_settings();  // the Settings button
    void show_settings();    // the menu command: only when hidden and idle
    void hide_settings();
    void restore_default_settings();
    bool review_window_open() const;

    // ---- File drop (file_drop.cpp) ----
    // What a drop (or opening files with the program) does with its paths.
    void accept_dropped(const std::vector<std::filesystem::path>& paths);
    // The program's arguments: a review document ("…_elvora_review.json") opens as Open
    // Review would; videos and folders are taken as a drop of them.
    void open_paths(const std::vector<std::filesystem::path>& paths);

    // ---- Update prompts (update_prompts.cpp) ----
    void check_for_updates_background();
    void check_for_updates_manual(QLabel* result);
    void show_update_banner();
    void dismiss_update();
    void download_update();
    std::optional<updates::UpdateInfo> pending_update() const;
    QFrame* update_banner() const { return update_banner_; }
    QLabel* banner_label() const { return banner_label_; }
    QProgressBar* banner_progress() const { return banner_progress_; }
    QPushButton* banner_download_button() const { return banner_download_; }

  signals:
    void update_download_finished();
    void run_finished();  // after each completion, for tests and the review window

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void build_layout();
    void build_menu();
    void restyle();
    void build_update_banner(QVBoxLayout* column, QWidget* parent);
    void restyle_update_banner();
    void end_update_download(const QString& text);
    void sync_update_button(bool idle);
    void record_update(const updates::UpdateInfo& update);
    void refresh_start_buttons();
    // The chosen input on screen and to assistive technology (its whole path, and the kind:
    // "Single file", "Batch: 2 videos found"), announced as it changes; no path: none chosen.
    void show_input(const std::optional<std::filesystem::path>& path, const QString& kind);
    void set_buttons_enabled(bool idle);
    void sync_menu_states();
    void update_hints();
    bool idle_main() const;
    void on_export_changed();

    // The window's choices now, as the request of a run of this kind.
    RunRequest run_request(RunRequest::Kind kind) const;
    void start_run(RunRequest request);
    void show_run_started();
    void on_run_finished(const RunResult& result);
    // The input check, then the videos to work on (the folder's, for a batch); nothing, with
    // the reason logged, when a run cannot start.
    std::optional<std::vector<std::filesystem::path>> checked_videos();
    void post(std::function<void()> task);  // runs on the interface thread, in order
    void on_analyze_complete();
    // The key the input check read from the key store (none with the local describer).
    std::optional<std::string> run_key();
    void cleanup_frames();
    void show_review_window();
    void open_help();
    void show_key_dialog();
    void reveal(const std::filesystem::path& file);
    void ring_bell();

    std::optional<std::filesystem::path> input_path_;
    QPointer<ReviewWindow> review_window_;
    updates::UpdateTrust update_trust_;
    std::shared_ptr<PostGuard> post_guard_ = std::make_shared<PostGuard>();
    WindowWorkers background_{post_guard_};  // the cleanup at start, the update check and download
    std::optional<updates::UpdateInfo> pending_update_;  // guarded by handover_
    QFrame* update_banner_ = nullptr;
    QLabel* banner_label_ = nullptr;
    QProgressBar* banner_progress_ = nullptr;
    QPushButton* banner_download_ = nullptr;
    QPushButton* banner_dismiss_ = nullptr;
    SettingsPanel* settings_frame_ = nullptr;
    bool settings_visible_ = false;
    QVBoxLayout* column_ = nullptr;
    int settings_slot_ = 0;  // where the panel sits in the column: under the status strip
    std::map<std::string, bool> other_export_flags_;
    bool is_batch_ = false;
    std::optional<std::filesystem::path> review_path_;
    std::optional<std::filesystem::path> output_dir_;
    mutable std::mutex handover_;  // guards what update workers hand to the interface thread
    std::optional<std::string> run_key_;  // the key read for the runs, kept in memory only
    RunController* controller_ = nullptr;
    StatusSound sound_;
    DesktopNotice* notice_ = nullptr;
    QElapsedTimer run_clock_;
    std::chrono::milliseconds notice_after_{60000};

    QPushButton* browse_button_ = nullptr;
    QPushButton* choose_folder_button_ = nullptr;
    QLabel* input_label_ = nullptr;
    QLabel* mode_label_ = nullptr;
    QComboBox* mode_menu_ = nullptr;
    QLineEdit* output_entry_ = nullptr;
    QPushButton* output_button_ = nullptr;
    QCheckBox* subfolder_box_ = nullptr;
    QGridLayout* exports_grid_ = nullptr;
    QWidget* exports_row_ = nullptr;
    std::map<std::string, QCheckBox*> export_boxes_;
    QPushButton* export_toggle_ = nullptr;
    QPushButton* new_project_button_ = nullptr;
    QPushButton* analyze_button_ = nullptr;
    QPushButton* open_review_button_ = nullptr;
    QPushButton* mix_button_ = nullptr;
    QPushButton* process_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPlainTextEdit* log_box_ = nullptr;
    QLabel* status_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* output_strip_ = nullptr;
    QWidget* output_row_ = nullptr;
    QPushButton* open_folder_button_ = nullptr;
    std::filesystem::path output_folder_;
    QHBoxLayout* output_strip_layout_ = nullptr;
    std::map<QString, QAction*> actions_;
    bool restyling_ = false;
};

}  // namespace elvora::gui
