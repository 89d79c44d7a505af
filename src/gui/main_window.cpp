/*
 * Builds the main window and joins its controls to a RunController, whose signals come back as log
 * lines, status, progress, output file buttons and a final result. An input passes through
 * set_input, which decides between single file and batch and fills in an output folder;
 * validate_input then checks it, with the key and consent questions last. The export choices live
 * in two places, the check boxes of the current mode and other_export_flags_ for keys without a
 * box, and selected_exports merges them. Widgets must be built before restyle or a handler touches
 * them, and the destructor stops background work before they go.
 */
#include "gui/main_window.hpp"
#include "gui/review_window.hpp"
#include "gui/settings_panel.hpp"
#include "gui/widgets.hpp"

#include <algorithm>

#include <QAccessible>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/text.hpp"
#include "render/mix_run.hpp"
#include "system/prefs.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

// Entries are lower case and keep their dot, because scan_video_files looks up a lower-cased
// extension exactly as std::filesystem returns it.
const std::set<std::string> VIDEO_EXTENSIONS = {".ts",  ".avi", ".flv", ".m4v", ".mkv",  ".mov",
                                                ".mp4", ".mpg", ".mts", ".wmv", ".mpeg", ".webm"};

// The check boxes of each mode, in two columns; their texts are the deliverables' own.
const std::vector<std::vector<ExportChoice>>& exports_by_mode(const std::string& mode) {
    // Each inner list becomes one inner vector, which build_export_checkboxes places as one row of
    // the grid. The label is passed as a bare pointer without a length, so the deliverable's text
    // has to be null-terminated.
    auto choices = [](std::initializer_list<std::initializer_list<const char*>> columns) {
        std::vector<std::vector<ExportChoice>> result;
        for (const auto& column : columns) {
            result.emplace_back();
            for (const char* key : column)
                result.back().push_back({key, orchestrator::deliverable(key).choice.data()});
        }
        return result;
    };
    // All three tables are built on the first call, whatever the mode, and live until the program
    // ends. That is why a reference to them can be returned and kept.
    static const auto standard = choices(
        {{"standard_video", "standard_audio", "descriptions_only"}, {"descriptions_script"}});
    static const auto extended = choices(
        {{"extended_video", "extended_audio", "descriptions_only"}, {"descriptions_script"}});
    static const auto both = choices({{"standard_video", "standard_audio", "descriptions_only"},
                                      {"extended_video", "extended_audio", "descriptions_script"}});
    // Any other text, "standard" included, falls through to the standard table, so there is no
    // failing case.
    if (mode == "extended")
        return extended;
    if (mode == "both")
        return both;
    return standard;
}

// Lists the videos directly inside the folder, without going into subfolders. A folder that cannot
// be opened gives an empty list, since the error code stops the iterator's constructor from
// throwing. set_input uses the size of the result for its batch count.
std::vector<fs::path> scan_video_files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());  // plain character order: upper case first
    std::vector<fs::path> videos;
    for (const auto& name : names) {
        const fs::path path = folder / name;
        // The extension is tested first, so the file system is asked only about names that match.
        // "Clip.MP4" gives ".mp4" and is kept, while a folder called "old.mov" passes the first
        // test and is dropped by the second.
        if (VIDEO_EXTENSIONS.contains(ascii_lower(path.extension().string())) &&
            fs::is_regular_file(path, error)) {
            videos.push_back(path);
        }
    }
    return videos;
}

namespace {

// The grey of a label that says nothing is chosen yet.
QString muted_text_style(const QPalette& palette) {
    return QString("color: %1;").arg(pick_colour(is_dark(palette), "grey", "#8E8E93"));
}

// The window's colours: each pair is (light, dark), chosen by the palette in use.
QString window_style(bool dark) {
    auto pick = [dark](const char* light, const char* dark_colour) {
        return QString(dark ? dark_colour : light);
    };
    // The six values fill %1 to %6 in order, so a new colour must be added to both the text and
    // the list. The general :disabled rule stands last so that it overrides the grey, folder and
    // cancel roles; the "go" role keeps its own disabled colours because its selector is more
    // specific.
    return QString(
               "QPushButton[role=\"go\"] { background: #1E7B34; color: #FFFFFF; font-weight: bold; "
               "}"
               "QPushButton[role=\"go\"]:hover { background: #17602A; }"
               "QPushButton[role=\"go\"]:disabled { background: %1; color: %2; }"
               "QPushButton[role=\"grey\"] { background: %3; color: white; }"
               "QPushButton[role=\"folder\"] { background: %4; color: white; }"
               "QPushButton[role=\"cancel\"] { background: #cc3333; color: white; }"
               "QPushButton[role=\"cancel\"]:hover { background: #aa2222; }"
               "QPushButton:disabled { background: %5; color: %6; }")
        .arg(pick("#CFE0D3", "#263A2C"), pick("#6F8274", "#7E9083"), pick("#555555", "#444444"),
             pick("#666666", "#555555"), pick("#C9DAEA", "#22374A"), pick("#6E7F8C", "#7F8E9A"));
}

}  // namespace

// Without a given trust the window uses the built-in one. The signals are connected before the
// widgets exist, which works because nothing is started until later; build_layout must still come
// before restyle, which styles the input label.
ElvoraApp::ElvoraApp(QWidget* parent, std::optional<updates::UpdateTrust> trust)
    : QMainWindow(parent), update_trust_(trust ? std::move(*trust) : updates::built_in_trust()) {
    setWindowTitle(q("Elvora " + std::string(config::APP_VERSION)));
    resize(900, 750);
    setMinimumSize(800, 650);
    controller_ = new RunController(this);
    // Naming the window as context makes each of these handlers run in the window's thread, even
    // when a worker emits the signal, and ends the connection when the window is destroyed.
    connect(controller_, &RunController::logged, this,
            [this](const std::string& line) { log(line); });
    connect(controller_, &RunController::status_changed, this,
            [this](const std::string& status) { show_status(status); });
    connect(controller_, &RunController::progress_changed, this,
            [this](double fraction) { show_progress(fraction); });
    connect(controller_, &RunController::outputs_made, this,
            [this](const std::vector<fs::path>& made) { show_output_files(made); });
    connect(controller_, &RunController::finished, this,
            [this](const RunResult& result) { on_run_finished(result); });
    notice_ = new DesktopNotice(this);
    connect(notice_, &DesktopNotice::activated, this, [this] {
        // showNormal brings the window back when it is minimised; raise and activateWindow then
        // put it in front and give it the focus.
        showNormal();
        raise();
        activateWindow();
    });
    build_layout();
    build_menu();
    setAcceptDrops(true);
    restyle();
    // Off the interface thread: the frames of many earlier runs take a while to delete. Neither
    // throws; what cannot be deleted now is tried again at the next start.
    background_.start([this, guard = post_guard_] {
        workspace::purge_stale_workspaces();
        // The result is optional: a line is logged only when there is something to tell. It is
        // posted rather than written here because this job runs off the interface thread.
        if (auto removed = workspace::clear_stopped_scratch_workspaces())
            post_guarded(guard, this, [this, message = *removed] { log(message); });
    });
    // main hands over its paths with a 0 ms timer, so at half a second they have normally been
    // taken before review_path_ is tested.
    QTimer::singleShot(500, this, [this] {
        // The local describer needs no key; a review opened at start is asked for one only
        // when the user does something that sends (Redo, Analyze).
        if (config::DESCRIBER != "local" && !review_path_)
            check_api_key();
    });
    QTimer::singleShot(3000, this, [this] { check_for_updates_background(); });
}

ElvoraApp::~ElvoraApp() {
    // The update check ends with its request, a download at its next second.
    background_.stop();
    // However the window goes: the run stopped and its worker ended before anything it
    // reports to goes, no child left running, no frames of this project left behind.
    try {
        // A destructor must not let an exception out, or the program terminates. Each step has a
        // try block of its own so that a failure in one does not skip those after it.
        controller_->stop_and_wait();
    } catch (...) {
    }
    try {
        subprocess_tracker::kill_all();
    } catch (...) {
    }
    // Frames are deleted last, after the steps that end the worker and the child processes, so
    // that nothing is still writing them.
    try {
        cleanup_frames();
    } catch (...) {
    }
}

// Called once, from the constructor. It adds the rows from top to bottom, connects the buttons,
// and last fills the export row, which needs the mode menu and the grid to exist.
void ElvoraApp::build_layout() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(10, 10, 10, 10);

    auto* input_row = new QHBoxLayout();
    auto* input_title = new QLabel("<b>Input:</b>", central);
    browse_button_ = make_button("Browse", 90, central);
    choose_folder_button_ = make_button("Choose Folder\u2026", 130, central);
    input_label_ = new QLabel("No file selected", central);
    // A first colour only: the restyle at the end of the constructor replaces it with one that
    // suits the palette.
    input_label_->setStyleSheet("color: grey;");
    input_label_->setAccessibleName("Input: No file selected");
    // A buddy ties the visible title to the control, so assistive technology can announce the
    // control by it. The other titles below do the same.
    input_title->setBuddy(browse_button_);
    mode_label_ = new QLabel(central);
    mode_label_->setAccessibleName("Input kind");
    input_row->addWidget(input_title);
    input_row->addWidget(browse_button_);
    input_row->addWidget(choose_folder_button_);
    input_row->addWidget(input_label_, 1);
    input_row->addWidget(mode_label_);
    column->addLayout(input_row);

    auto* controls = new QHBoxLayout();
    auto* mode_title = new QLabel("Mode:", central);
    mode_menu_ = new QComboBox(central);
    // These texts are also the values exports_by_mode compares with, so renaming one here alone
    // would silently give the standard boxes. Adding the first item selects it, but no handler is
    // connected yet.
    mode_menu_->addItems({"standard", "extended", "both"});
    mode_menu_->setFixedWidth(120);
    mode_menu_->setAccessibleName("Mode");
    mode_title->setBuddy(mode_menu_);
    auto* output_title = new QLabel("Output:", central);
    output_entry_ = new QLineEdit(central);
    output_entry_->setFixedWidth(250);
    output_entry_->setPlaceholderText("Output directory");
    output_entry_->setAccessibleName("Output directory");
    output_title->setBuddy(output_entry_);
    output_button_ = make_button("Output...", 70, central);
    output_button_->setAccessibleName("Choose output directory");
    subfolder_box_ = new QCheckBox("Create subfolder", central);
    subfolder_box_->setChecked(true);
    controls->addWidget(mode_title);
    controls->addWidget(mode_menu_);
    controls->addWidget(output_title);
    controls->addWidget(output_entry_);
    controls->addWidget(output_button_);
    controls->addWidget(subfolder_box_);
    controls->addStretch(1);
    column->addLayout(controls);

    exports_row_ = new QWidget(central);
    exports_grid_ = new QGridLayout(exports_row_);
    exports_grid_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(exports_row_);

    auto* buttons = new QHBoxLayout();
    new_project_button_ = make_button("New Project", 90, central);
    analyze_button_ = make_button("Analyze Video", 120, central);
    open_review_button_ = make_button("Open Review", 110, central);
    mix_button_ = make_button("Mix Audio", 90, central);
    process_button_ = make_button("Process (No Review)", 150, central);
    settings_button_ = make_button("Settings", 80, central);
    cancel_button_ = make_button("Cancel", 80, central);
    cancel_button_->hide();
    // The role is a dynamic property matched by the selectors in window_style. It is set before
    // the style sheet is applied; changing it later would need the widget to be polished again.
    for (auto* grey : {new_project_button_, settings_button_})
        grey->setProperty("role", "grey");
    analyze_button_->setProperty("role", "go");
    cancel_button_->setProperty("role", "cancel");
    for (auto* button :
         {new_project_button_, analyze_button_, open_review_button_, mix_button_, process_button_})
        buttons->addWidget(button);
    buttons->addStretch(1);
    buttons->addWidget(settings_button_);
    buttons->addWidget(cancel_button_);
    column->addLayout(buttons);
    build_update_banner(column, central);

    log_box_ = new QPlainTextEdit(central);
    log_box_->setReadOnly(true);
    log_box_->setAccessibleName("Log");
    column->addWidget(log_box_, 1);

    auto* status_strip = new QHBoxLayout();
    status_label_ = new QLabel("Ready", central);
    status_label_->setAccessibleName("Status");
    progress_ = new QProgressBar(central);
    progress_->setFixedSize(200, 12);
    // Equal limits of 0 make Qt draw a moving busy bar instead of a share done.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setAccessibleName("Progress");
    progress_->hide();
    status_strip->addWidget(status_label_, 1);
    status_strip->addWidget(progress_);
    column->addLayout(status_strip);
    column_ = column;
    // Remembers the layout position just below the status strip. The output row added next takes
    // that position, and is pushed down by one when toggle_settings inserts the panel there.
    settings_slot_ = column->count();

    // The files of the last run: their buttons scroll sideways rather than clip, with the
    // label before them and "Open Folder" after them always in view.
    output_row_ = new QWidget(central);
    auto* output_row_layout = new QHBoxLayout(output_row_);
    output_row_layout->setContentsMargins(0, 0, 0, 0);
    output_row_layout->addWidget(new QLabel("<b>Output Files:</b>", output_row_));
    auto* strip_scroll = new QScrollArea(output_row_);
    strip_scroll->setWidgetResizable(true);
    strip_scroll->setFrameShape(QFrame::NoFrame);
    strip_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_scroll->setAccessibleName("Output files");
    output_strip_ = new QWidget(strip_scroll);
    output_strip_layout_ = new QHBoxLayout(output_strip_);
    output_strip_layout_->setContentsMargins(0, 0, 0, 0);
    output_strip_->setAccessibleName("Output files");
    strip_scroll->setWidget(output_strip_);
    // Leaves room for the 26 pixel buttons plus the horizontal scroll bar, so that the bar does
    // not cover them when it appears.
    strip_scroll->setFixedHeight(30 + strip_scroll->horizontalScrollBar()->sizeHint().height());
    output_row_layout->addWidget(strip_scroll, 1);
    open_folder_button_ = make_button("Open Folder", 100, output_row_);
    open_folder_button_->setFixedHeight(26);
    open_folder_button_->setProperty("role", "folder");
    // output_folder_ is read at the click, not now, so the button follows the latest call of
    // show_output_files.
    connect(open_folder_button_, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(q(output_folder_.string()))); });
    output_row_layout->addWidget(open_folder_button_);
    output_row_->hide();
    column->addWidget(output_row_);
    setCentralWidget(central);

    connect(browse_button_, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getOpenFileName(
            this, "Select video file", QString(),
            "Video files (*.mp4 *.mkv *.avi *.mov *.wmv *.flv *.webm *.m4v *.mpg *.mpeg *.ts "
            "*.mts);;All files (*.*)");
        // An empty answer means the chooser was cancelled, and the earlier input stays. The folder
        // choosers below treat it the same way.
        if (!chosen.isEmpty())
            set_input(chosen.toStdString());
    });
    // Browse chooses files only, so a folder for a batch has a chooser of its own (a keyboard
    // or screen-reader user cannot drop one on the window).
    connect(choose_folder_button_, &QPushButton::clicked, this, [this] {
        const QString chosen =
            QFileDialog::getExistingDirectory(this, "Select a folder of videos", QString());
        if (!chosen.isEmpty())
            set_input(chosen.toStdString());
    });
    connect(output_button_, &QPushButton::clicked, this, [this] {
        const QString chosen =
            QFileDialog::getExistingDirectory(this, "Select output directory", QString());
        if (!chosen.isEmpty())
            output_entry_->setText(chosen);
    });
    connect(mode_menu_, &QComboBox::currentTextChanged, this,
            [this] { build_export_checkboxes(); });
    connect(analyze_button_, &QPushButton::clicked, this, [this] { run_analyze(); });
    connect(mix_button_, &QPushButton::clicked, this, [this] { run_mix(); });
    connect(process_button_, &QPushButton::clicked, this, [this] { run_process(); });
    connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel(); });
    connect(open_review_button_, &QPushButton::clicked, this, [this] { open_review_ui(); });
    connect(new_project_button_, &QPushButton::clicked, this, [this] { new_project(); });
    connect(settings_button_, &QPushButton::clicked, this, [this] { toggle_settings(); });

    setTabOrder(browse_button_, choose_folder_button_);
    setTabOrder(choose_folder_button_, mode_menu_);
    setTabOrder(mode_menu_, output_entry_);
    setTabOrder(output_entry_, output_button_);
    setTabOrder(output_button_, subfolder_box_);

    // The menu already had its first item before its signal was connected, so the boxes for that
    // mode are built here by hand.
    build_export_checkboxes();
    mix_button_->setEnabled(false);
    refresh_start_buttons();
}

// Throws the whole export row away and builds it for the current mode, with every box ticked.
// Earlier ticks are therefore lost when the mode changes.
void ElvoraApp::build_export_checkboxes() {
    // Choices the review window made for another mode's exports go with that mode.
    other_export_flags_.clear();
    // Deleting a widget also takes it out of its layout, so the loop over the grid below does not
    // meet these boxes a second time.
    for (auto& [key, box] : export_boxes_)
        delete box;
    export_boxes_.clear();
    delete export_toggle_;
    export_toggle_ = nullptr;
    // Clears what is left, such as the "Exports:" label. takeAt passes ownership of the item to
    // the caller, and deleting an item does not delete its widget, hence the two deletes.
    while (auto* item = exports_grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* label = new QLabel("Exports:", exports_row_);
    exports_grid_->addWidget(label, 0, 0);
    const auto& rows = exports_by_mode(mode_menu_->currentText().toStdString());
    // Becomes the first column to the right of all boxes. Column 0 holds the label, so a row of
    // three boxes fills columns 1 to 3 and ends with c at 4, and a row of one ends at 2; widest is
    // then 4. The toggle button goes there across both rows, and column 5 takes the spare width.
    int widest = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        int c = 1;
        for (const auto& choice : rows[r]) {
            auto* box = new QCheckBox(choice.label, exports_row_);
            // Ticked before toggled is connected: on_export_changed writes to export_toggle_,
            // which is still null while this loop runs.
            box->setChecked(true);
            box->setAccessibleName(choice.label);
            exports_grid_->addWidget(box, static_cast<int>(r), c++);
            export_boxes_[choice.key] = box;
            connect(box, &QCheckBox::toggled, this, [this] { on_export_changed(); });
        }
        widest = std::max(widest, c);
    }
    export_toggle_ = make_button("Clear All", 70, exports_row_);
    export_toggle_->setProperty("role", "grey");
    exports_grid_->addWidget(export_toggle_, 0, widest, static_cast<int>(rows.size()), 1);
    exports_grid_->setColumnStretch(widest + 1, 1);
    connect(export_toggle_, &QPushButton::clicked, this, [this] {
        // Decided once before the loop, because every changed box calls on_export_changed and
        // alters the button's text on the way. With three of four boxes ticked all_on is false, so
        // the fourth is ticked too and the button ends as "Clear All".
        const bool all_on =
            std::all_of(export_boxes_.begin(), export_boxes_.end(),
                        [](const auto& entry) { return entry.second->isChecked(); });
        for (auto& [key, box] : export_boxes_)
            box->setChecked(!all_on);
    });
}

// Keeps the toggle's text in step with what its next click will do, whether a box was changed by
// the user, by the toggle or by set_export_flag.
void ElvoraApp::on_export_changed() {
    const bool all_on = std::all_of(export_boxes_.begin(), export_boxes_.end(),
                                    [](const auto& entry) { return entry.second->isChecked(); });
    export_toggle_->setText(all_on ? "Clear All" : "Select All");
    export_toggle_->setAccessibleName(export_toggle_->text());
}

// Hiding keeps the panel, so the slow first construction is paid once and later calls only show it
// again.
void ElvoraApp::toggle_settings() {
    if (settings_visible_) {
        hide_settings();
        return;
    }
    // Built when first shown: listing the voices and asking for transcription support start
    // programs, which the start-up should not wait for.
    if (settings_frame_ == nullptr) {
        settings_frame_ = new SettingsPanel(this);
        column_->insertWidget(settings_slot_, settings_frame_);
    }
    settings_frame_->show();
    settings_visible_ = true;
}

// The visibility test is needed because toggle_settings would close a panel that is already open.
// During a run the call does nothing.
void ElvoraApp::show_settings() {
    if (!settings_visible_ && !running())
        toggle_settings();
}

void ElvoraApp::hide_settings() {
    if (settings_frame_ != nullptr)
        settings_frame_->hide();
    settings_visible_ = false;
}

// Turns a failed save into an error line and false, so callers need no handler of their own for
// standard exceptions.
bool ElvoraApp::save_preferences(const std::vector<prefs::Change>& changes) {
    try {
        prefs::update(changes);
        return true;
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
        return false;
    }
}

// The configuration is reset first, so that a panel built again below is constructed with the
// defaults in place.
void ElvoraApp::restore_default_settings() {
    config::restore_defaults();
    save_preferences({{"settings", nullptr}});
    // Copied before the flag is cleared: toggle_settings reads settings_visible_ and would hide
    // instead of build if it were still true.
    const bool shown = settings_visible_;
    delete settings_frame_;
    settings_frame_ = nullptr;
    settings_visible_ = false;
    if (shown)
        toggle_settings();
    log("Settings restored to defaults.");
}

// A box on screen decides for its key. A key without one counts as on, and asking stores that
// answer: in standard mode, export_flag("extended_video") adds a true entry, which
// selected_exports then reports. This is why the method is not const.
bool ElvoraApp::export_flag(const std::string& key) {
    if (auto it = export_boxes_.find(key); it != export_boxes_.end())
        return it->second->isChecked();
    return other_export_flags_.try_emplace(key, true).first->second;
}

// Setting a box goes through its toggled signal, so the toggle button's text is updated as well.
void ElvoraApp::set_export_flag(const std::string& key, bool on) {
    if (auto it = export_boxes_.find(key); it != export_boxes_.end())
        it->second->setChecked(on);
    else
        other_export_flags_[key] = on;
}

// For a key held in both places the box wins, since stored flags are skipped when a box exists.
// The set removes duplicates and orders the keys by text.
std::set<std::string> ElvoraApp::selected_exports() const {
    std::set<std::string> keys;
    for (const auto& [key, on] : other_export_flags_) {
        if (on && !export_boxes_.contains(key))
            keys.insert(key);
    }
    for (const auto& [key, box] : export_boxes_) {
        if (box->isChecked())
            keys.insert(key);
    }
    return keys;
}

// Takes a new file or folder, also during a run, when the status text is left to the run. A path
// that cannot be examined is treated as a single file; validate_input checks later that it exists.
void ElvoraApp::set_input(const fs::path& path) {
    input_path_ = path;
    std::error_code error;
    is_batch_ = fs::is_directory(path, error);
    QString kind = "Single file";
    if (is_batch_) {
        const auto count = scan_video_files(path).size();
        // One video gives "Batch: 1 video found"; 0 or 2 take the plural.
        kind = q(fmt::format("Batch: {} video{} found", count, count == 1 ? "" : "s"));
    }
    show_input(path, kind);
    // Only a blank field is filled: "/v/a.mp4" gives "/v", and a folder gives itself. A directory
    // already entered stays, even when the next input lies elsewhere.
    if (output_entry_->text().trimmed().isEmpty())
        output_entry_->setText(q((is_batch_ ? path : path.parent_path()).string()));
    refresh_start_buttons();
    if (!running())
        set_status("Ready");
}

void ElvoraApp::show_input(const std::optional<fs::path>& path, const QString& kind) {
    // Qt's labels give assistive technology their name, not their text: the name carries both.
    if (path) {
        const std::string whole = path->string();
        // Counted in characters, not bytes, so accented names are not shortened early. A path of
        // 61 characters shows just its file name, while the accessible name below keeps the whole
        // path.
        input_label_->setText(q(utf8_length(whole) <= 60 ? whole : path->filename().string()));
        input_label_->setStyleSheet("");
        input_label_->setAccessibleName("Input: " + q(whole));
    } else {
        input_label_->setText("No file selected");
        input_label_->setStyleSheet(muted_text_style(palette()));
        input_label_->setAccessibleName("Input: No file selected");
    }
    mode_label_->setText(kind);
    mode_label_->setAccessibleName(kind.isEmpty() ? QString("Input kind") : "Input kind: " + kind);
    for (QLabel* label : {input_label_, mode_label_}) {
        QAccessibleEvent changed(label, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

// Stops at the first failure and logs it. The plain checks come first, so the user is not asked
// about keys or consent for an input that could not run anyway.
bool ElvoraApp::validate_input() {
    std::error_code error;
    if (!input_path_) {
        log("ERROR: No input file or folder selected.");
        return false;
    }
    // With the error code, a path that cannot be examined counts as not existing instead of
    // throwing.
    if (!fs::exists(*input_path_, error)) {
        log("ERROR: Input path does not exist: " + input_path_->string());
        return false;
    }
    if (output_entry_->text().trimmed().isEmpty()) {
        log("ERROR: No output directory selected.");
        return false;
    }
    if (config::DESCRIBER == "local")
        return true;  // no key and no notice: nothing leaves the computer
    return ready_to_send();
}

// The key is checked before the consent question, so nobody is asked to accept cloud processing
// without a usable key. Both must succeed.
bool ElvoraApp::ready_to_send() {
    if (!check_api_key()) {
        log("ERROR: No Gemini API key. Opening key dialog...");
        return false;
    }
    if (!confirm_cloud_disclosure()) {
        log("Processing cancelled \u2014 cloud processing was not accepted.");
        return false;
    }
    return true;
}

// May be called from any thread. The message is captured by value because a posted line can run
// after the caller's string is gone.
void ElvoraApp::log(const std::string& message) {
    auto append = [this, message] {
        log_box_->appendPlainText(q(message));
        log_box_->verticalScrollBar()->setValue(log_box_->verticalScrollBar()->maximum());
    };
    // The interface thread writes at once; a worker's lines wait their turn in the queue.
    if (QThread::currentThread() == thread())
        append();
    else
        post(append);
}

void ElvoraApp::show_output_files(const std::vector<fs::path>& paths) {
    // The trailing stretch is an item too, but its widget() is null, which delete accepts.
    while (auto* item = output_strip_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (paths.empty()) {
        output_row_->hide();
        return;
    }
    for (const auto& path : paths) {
        const std::string name = path.filename().string();
        // 7 pixels a character, or what the font needs when it is wider.
        const int text_width = std::max(static_cast<int>(7 * utf8_length(name)),
                                        fontMetrics().horizontalAdvance(q(name)));
        // A name of 12 characters reckons as 84 pixels; if the font needs 96, that wins and the
        // button is 116 wide with its margin.
        auto* button = make_button(q(name), text_width + 20, output_strip_);
        button->setFixedHeight(26);
        button->setAccessibleDescription("Show this file in the file manager");
        connect(button, &QPushButton::clicked, this, [this, path] { reveal(path); });
        output_strip_layout_->addWidget(button);
    }
    output_strip_layout_->addStretch(1);
    // "Open Folder" goes to the folder of the first file, even if the others lie elsewhere. The
    // list is known not to be empty here.
    output_folder_ = paths.front().parent_path();
    output_row_->show();
}

void ElvoraApp::reveal(const fs::path& file) {
    // The freedesktop file manager interface shows the file selected; without a file manager
    // that speaks it, the folder opens.
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                               "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    // The interface takes URIs rather than plain paths, so the path is turned into a file URL
    // first.
    call << QStringList{QUrl::fromLocalFile(q(file.string())).toString()} << QString();
    // Asked without waiting: a file manager that is slow to answer must not hold the window.
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000), this);
    // Worked out now and copied into the handler, which runs after reveal has returned.
    const QUrl folder = QUrl::fromLocalFile(q(file.parent_path().string()));
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [folder](QDBusPendingCallWatcher* answered) {
                // No answer within 2000 ms is reported as an error as well, so a silent file
                // manager also leads to the folder.
                if (answered->isError())
                    QDesktopServices::openUrl(folder);
                // Deleted later because the watcher is the sender of the signal being handled.
                answered->deleteLater();
            });
}

// Called at the end of construction and at each palette change. The input label is recoloured only
// while nothing is chosen, as show_input removes its colour for a real path.
void ElvoraApp::restyle() {
    setStyleSheet(window_style(is_dark(palette())));
    restyle_update_banner();
    if (!input_path_)
        input_label_->setStyleSheet(muted_text_style(palette()));
}

void ElvoraApp::closeEvent(QCloseEvent* event) {
    if (running()) {
        QMessageBox ask(QMessageBox::Question, "Quit Elvora",
                        "A run is in progress. Stop it and quit?", QMessageBox::NoButton, this);
        QPushButton* stop = ask.addButton("Stop and Quit", QMessageBox::AcceptRole);
        QPushButton* keep = ask.addButton("Keep Running", QMessageBox::RejectRole);
        // "Keep Running" is both the default and the escape button, so Enter, Escape or closing
        // the question leaves the run going.
        ask.setDefaultButton(keep);
        ask.setEscapeButton(keep);
        ask.exec();
        // Compared with the stop button, so every other way out of the question keeps the window
        // open. Ignoring the event is what cancels the close.
        if (ask.clickedButton() != stop) {
            event->ignore();
            return;
        }
        log("Stopping the run before quitting...");
        controller_->stop_and_wait();
    }
    QMainWindow::closeEvent(event);
}

void ElvoraApp::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Light and dark follow the desktop's palette, also when it changes while running.
    if (event->type() == QEvent::PaletteChange && !restyling_) {
        // Setting style sheets can itself raise a palette change. The flag ends that second round,
        // which would otherwise call restyle again from within itself.
        restyling_ = true;
        restyle();
        restyling_ = false;
    }
}

// isVisible is also false while the window itself is not shown, even if the row has files.
bool ElvoraApp::output_strip_shown() const {
    return output_row_->isVisible();
}

// Finds a button at any depth by its exact text, dots included, and returns the first match or
// null. The export toggle changes its text, so it is found under "Clear All" or "Select All"
// depending on the boxes.
QPushButton* ElvoraApp::button(const QString& text) const {
    for (auto* candidate : findChildren<QPushButton*>()) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

}  // namespace elvora::gui
