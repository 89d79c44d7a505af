/*
 * Builds and runs the window where generated descriptions are edited, rejected, previewed aloud or
 * redone, then saved. Opening lays out the fixed strips first, then adds the rows in timed batches
 * while a worker shrinks the thumbnails. Widgets, data_ and rows_ belong to the interface thread;
 * workers take copies and hand results back through post_guarded, which the shared guard turns off
 * at destruction. Playback is governed by a generation number under the shared lock, so a stop
 * also reaches a clip still being prepared. Saving gathers the rows into data_, writes the review,
 * and only then closes and calls the host.
 */
#include "gui/review_window.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "analysis/review/review.hpp"
#include "analysis/review/review_edits.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "gui/main_window.hpp"
#include "gui/review_rows.hpp"
#include "gui/widgets.hpp"
#include "speech/tts.hpp"
#include "system/prefs.hpp"
#include "system/safe_output.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/temporary_folder.hpp"
#include "system/workspace.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

// What the interface thread and the workers (thumbnails, playback, Redo) share: the guard the
// window closes in its destructor, so a worker never posts to a window that is gone, and under
// the same lock the playback state.
struct WorkerShared : PostGuard {
    // Raised by each play, each stop and the clean-up. A playback worker remembers the number it
    // started with, and a different number here tells it that its clip is no longer wanted.
    int generation = 0;
    // Borrowed from the worker's unique_ptr so that the interface thread can kill the player. Read
    // and written only under the lock.
    subprocess_tracker::ChildProcess* player = nullptr;
};

// About nine and a half pixels per point, with a floor of 110: size 10 gives 95 and so 110, size
// 14 gives 133.
int _box_height(int size) {
    return std::max(110, static_cast<int>(std::lround(size * 9.5)));
}

// Steps by position in TEXT_SIZES, not by points, and stays at the first or last entry when a step
// would leave the list. A size that is not in the list counts as position 1, the second entry.
int stepped_text_size(int size, int step) {
    const auto* begin = std::begin(TEXT_SIZES);
    const auto* end = std::end(TEXT_SIZES);
    const auto* found = std::find(begin, end, size);
    const int position = found == end ? 1 : static_cast<int>(found - begin);
    const int last = static_cast<int>(std::size(TEXT_SIZES)) - 1;
    return TEXT_SIZES[std::clamp(position + step, 0, last)];
}

namespace {

// Rounds to one digit and keeps a trailing zero, so 4.96 and 5 both read "5.0". The decimal sign
// is a dot whatever the locale.
QString one_decimal(double value) {
    return QString::fromStdString(fmt::format("{:.1f}", value));
}

}  // namespace

// Foretells what the mix will do with a clip of this length. No gap means the video itself waits,
// so any length fits. For example, 4.2 s against a gap of 5000 ms reads "Fits: 4.2 s of the 5.0 s
// pause." as long as room_in_pause grants at least 4200 ms.
QString fit_feedback(double secs, std::optional<std::int64_t> gap_ms, const std::string& text) {
    if (!gap_ms)
        return QString("Plays for %1 s while the video pauses.").arg(one_decimal(secs));
    const double pause = static_cast<double>(*gap_ms) / 1000.0;
    // The rule the mix fits by.
    const double room = static_cast<double>(tts::room_in_pause(*gap_ms)) / 1000.0;
    // The verdict rests on the room, while the messages quote the whole pause, so the two figures
    // shown may not explain the verdict by themselves.
    if (secs <= room)
        return QString("Fits: %1 s of the %2 s pause.").arg(one_decimal(secs), one_decimal(pause));
    // A text of several sentences can lose its ending and still be heard; a single sentence has
    // nothing shorter to fall back on and is dropped whole.
    if (split_sentences(text).size() > 1)
        return QString("Too long for the %1 s pause (%2 s). The ending will be cut when mixing; "
                       "shorten it to keep it all.")
            .arg(one_decimal(pause), one_decimal(secs));
    return QString("Too long for the %1 s pause (%2 s), so it will be left out. Shorten it.")
        .arg(one_decimal(pause), one_decimal(secs));
}

// One value for the whole run of the program, shared by all review windows. It is handed out by
// reference so that callers can write to it, and is empty until one does.
std::optional<QPoint>& ReviewWindow::last_zoom_pos() {
    static std::optional<QPoint> position;
    return position;
}

namespace {

// Turns JSON errors, from broken syntax or from values of the wrong type, into a ValidationError
// that names the review. Errors from reading the file lie outside the try and pass through as they
// are.
orchestrator::Review read_document(const fs::path& path) {
    const std::string text = orchestrator::read_review_file_text(path);
    try {
        return orchestrator::Review::from_document(orchestrator::parse_review_text(text));
    } catch (const nlohmann::json::exception& e) {
        throw ValidationError(fmt::format("The review {} is not valid JSON ({}).", path.string(),
                                          orchestrator::json_problem(e)));
    }
}

// The colour is chosen once, from the parent's palette at this moment, and fixed in the style
// sheet.
QPushButton* coloured_button(const QString& text, int width, QWidget* parent, const char* light,
                             const char* dark_colour) {
    auto* button = make_button(text, width, parent);
    button->setStyleSheet(QString("QPushButton { background: %1; color: white; }")
                              .arg(pick_colour(is_dark(parent->palette()), light, dark_colour)));
    return button;
}

}  // namespace

// Throws when the review cannot be read, so a constructed window always has its data. It has no
// rows yet: open() starts those. The base class is initialised first, so host.parent is read
// before host is moved from.
ReviewWindow::ReviewWindow(fs::path review_path, ReviewHost host)
    : QWidget(host.parent, Qt::Window),
      review_path_(std::move(review_path)),
      host_(std::move(host)),
      shared_(std::make_shared<WorkerShared>()),
      workers_(shared_) {
    // An accepted close also schedules the window's deletion, so it must live on the heap and no
    // caller may rely on it after close().
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Elvora \u2014 Review Descriptions");
    const auto saved = prefs::load();
    // A saved size counts only if it is a whole number found in TEXT_SIZES, because stepping looks
    // the size up there. Anything else leaves the member's own default.
    if (saved.contains("review_text_size") && saved["review_text_size"].is_number_integer()) {
        const int size = saved["review_text_size"].get<int>();
        if (std::find(std::begin(TEXT_SIZES), std::end(TEXT_SIZES), size) != std::end(TEXT_SIZES))
            text_size_ = size;
    }
    text_font_ = font();
    text_font_.setPointSize(text_size_);

    data_ = read_document(review_path_);  // before the preview folder: nothing left on failure
    preview_folder_ = std::make_unique<TemporaryFolder>("elvora-preview-");
    frames_root_ = orchestrator::frames_root_for_review(review_path_, data_.frames_dir);
    // mode_ is the value to test from here on, never data_.mode: it decides the headings, the
    // rows' cells, the export boxes and the Add Standard Descriptions button.
    mode_ = data_.mode.empty() ? "standard" : data_.mode;
    build_layout();
}

// Done here rather than left to the members' destructors, so that the workers are stopped while
// everything they refer to still exists.
ReviewWindow::~ReviewWindow() {
    clean_up();
}

// Makes everything except the description rows and the category buttons, which load_batch adds
// later. Those rely on the places prepared here: the closing stretch of the list, the order of the
// reject strip and the entries in buttons_.
void ReviewWindow::build_layout() {
    const QScreen* screen = host_.parent ? host_.parent->screen() : this->screen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1280, 1024);
    // On a 1920 × 1080 screen this gives 800, with the left edge at 360 and the top at 140 − 40 =
    // 100. On a screen 768 high it gives 691, and the top would come out at −2, so the minimum of
    // 50 applies.
    const int height = std::min(800, area.height() * 9 / 10);
    setGeometry(area.x() + (area.width() - 1200) / 2,
                area.y() + std::max(50, (area.height() - height) / 2 - 40), 1200, height);
    setMinimumSize(950, 550);

    auto* column = new QVBoxLayout(this);

    // Header strip: the summary and the text size.
    auto* header_strip = new QHBoxLayout();
    header_ = new QLabel(QString("  %1 descriptions  |  %2 skipped  |  %3  |  mode: %4")
                             .arg(data_.descriptions.size())
                             .arg(data_.skipped_frames.size())
                             .arg(minutes_seconds(data_.input_duration_ms))
                             .arg(q(mode_)),
                         this);
    QFont bold = header_->font();
    bold.setBold(true);
    bold.setPointSize(13);
    header_->setFont(bold);
    header_strip->addWidget(header_, 1);
    auto* size_label = new QLabel("Text size:", this);
    header_strip->addWidget(size_label);
    // The label holds the true minus sign U+2212, not a hyphen, and button() finds it only under
    // that same character. The accessible name gives screen readers words instead of a symbol.
    auto* smaller = make_button("A\u2212", 36, this);
    smaller->setAccessibleName("Smaller text");
    auto* larger = make_button("A+", 36, this);
    larger->setAccessibleName("Larger text");
    for (auto [button, points] : {std::pair{smaller, 12}, std::pair{larger, 15}}) {
        QFont face = button->font();
        face.setBold(true);
        face.setPointSize(points);
        button->setFont(face);
        header_strip->addWidget(button);
    }
    buttons_["A\u2212"] = smaller;
    buttons_["A+"] = larger;
    // Start of the Tab chain for the rows: the first row's controls are linked after this button,
    // and load_batch then moves the pointer along.
    last_row_control_ = larger;
    connect(smaller, &QPushButton::clicked, this, [this] { step_text_size(-1); });
    connect(larger, &QPushButton::clicked, this, [this] { step_text_size(+1); });
    column->addLayout(header_strip);

    loading_ = new QLabel("Loading descriptions...", this);
    loading_->setStyleSheet("color: grey;");
    loading_->setAccessibleName("Loading descriptions...");
    column->addWidget(loading_);

    // The list.
    scroll_ = new QScrollArea(this);
    // Lets the list follow the width of the scroll area, without which the stretching text columns
    // would not use the space.
    scroll_->setWidgetResizable(true);
    scroll_->setAccessibleName("Descriptions");
    list_ = new QWidget(scroll_);
    rows_layout_ = new QVBoxLayout(list_);
    auto* headings_line = new QWidget(list_);
    auto* headings = new QHBoxLayout(headings_line);
    headings->setContentsMargins(0, 0, 0, 0);
    // A width of 0 means no fixed width: the column then shares the remaining space by its
    // stretch. Widths and stretches must match those of DescriptionRow, or the headings no longer
    // stand above their columns.
    auto heading = [&](const QString& title, int width, int stretch) {
        auto* label = new QLabel(title, headings_line);
        QFont face = label->font();
        face.setBold(true);
        face.setPointSize(11);
        label->setFont(face);
        if (width > 0)
            label->setFixedWidth(width);
        headings->addWidget(label, stretch);
    };
    heading("Frame", FRAME_COLUMN_WIDTH, 0);
    heading("Info", INFO_COLUMN_WIDTH, 0);
    if (mode_ == "standard" || mode_ == "both")
        heading("Standard", 0, 1);
    // With both texts shown, Extended gets twice the share: of 900 free pixels, roughly 300 go to
    // Standard and 600 to Extended.
    if (mode_ == "extended" || mode_ == "both")
        heading("Extended", 0, mode_ == "both" ? 2 : 1);
    rows_layout_->addWidget(headings_line);
    if (data_.descriptions.empty()) {
        auto* none = new QLabel("No descriptions were generated.", list_);
        none->setStyleSheet("color: grey;");
        rows_layout_->addWidget(none);
    }
    // Must stay the last item of the list: load_batch inserts each row at count() - 1, just before
    // it. It also keeps a short list at the top.
    rows_layout_->addStretch(1);
    scroll_->setWidget(list_);
    column->addWidget(scroll_, 1);
    fix_trackpad_scroll(scroll_);

    // Reject strip.
    reject_strip_ = new QHBoxLayout();
    auto* reject_all_button = coloured_button("Reject All", 90, this, "#666666", "#555555");
    buttons_["Reject All"] = reject_all_button;
    connect(reject_all_button, &QPushButton::clicked, this, [this] { reject_all(); });
    reject_strip_->addWidget(reject_all_button);
    // "Reject All" is item 0 of the strip and this stretch item 1. The category buttons are
    // inserted from 1 on and push the stretch to their right.
    reject_strip_->addStretch(1);
    if (mode_ == "extended") {
        auto* add = coloured_button("Add Standard Descriptions", 180, this, "#3B8ED0", "#2A6FA8");
        buttons_["Add Standard Descriptions"] = add;
        connect(add, &QPushButton::clicked, this, [this] { save_and_add_standard(); });
        reject_strip_->addWidget(add);
    }
    column->addLayout(reject_strip_);

    // Action strip.
    auto* action_strip = new QHBoxLayout();
    build_exports(action_strip);
    // Stays empty until a save fails; save_data then puts the reason here and the window remains
    // open.
    save_problem_ = new QLabel(this);
    save_problem_->setStyleSheet("color: #cc3333;");
    save_problem_->setWordWrap(true);
    action_strip->addWidget(save_problem_, 1);
    auto* save = make_button("Save Descriptions", 130, this);
    auto* save_mix = coloured_button("Save && Mix", 140, this, "#1a8a1a", "#2d8a2d");
    save_mix->setAccessibleName("Save & Mix");  // "&&" shows one ampersand, not a mnemonic
    buttons_["Save Descriptions"] = save;
    buttons_["Save & Mix"] = save_mix;
    connect(save, &QPushButton::clicked, this, [this] { save_and_close(); });
    connect(save_mix, &QPushButton::clicked, this, [this] { save_and_mix(); });
    action_strip->addWidget(save);
    action_strip->addWidget(save_mix);
    column->addLayout(action_strip);

    // On many keyboards plus is typed with Shift on the equals key, so Ctrl with equals is
    // accepted too. The keypad's plus carries its own modifier and needs its own sequence.
    for (const auto& keys : {QKeySequence(Qt::ControlModifier | Qt::Key_Equal),
                             QKeySequence(Qt::ControlModifier | Qt::Key_Plus),
                             QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Plus)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this,
                [this] { step_text_size(+1); });
    for (const auto& keys : {QKeySequence(Qt::ControlModifier | Qt::Key_Minus),
                             QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Minus)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this,
                [this] { step_text_size(-1); });
    // The main window's keys for saving and mixing work here too.
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this,
            [this] { save_and_close(); });
    connect(new QShortcut(QKeySequence(Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_M), this),
            &QShortcut::activated, this, [this] { save_and_mix(); });
}

// One line of boxes for each row that exports_by_mode gives. A change goes to the host at once,
// not on saving, so closing without saving does not take it back.
void ReviewWindow::build_exports(QHBoxLayout* strip) {
    strip->addWidget(new QLabel("Exports:", this));
    auto* grid = new QGridLayout();
    const auto& rows = exports_by_mode(mode_);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        int c = 0;
        for (const auto& choice : rows[r]) {
            auto* box = new QCheckBox(choice.label, this);
            box->setAccessibleName(choice.label);
            const std::string key = choice.key;
            // Set before the signal is connected, so the starting state is not reported back to
            // the host as a choice by the user. Without a host function the box starts ticked.
            box->setChecked(host_.export_flag ? host_.export_flag(key) : true);
            connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
                if (host_.set_export_flag)
                    host_.set_export_flag(key, on);
            });
            grid->addWidget(box, static_cast<int>(r), c++);
        }
    }
    strip->addLayout(grid);
}

void ReviewWindow::open() {
    // Modal: the main window takes no clicks while the review is open.
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    start_thumbnails();
    // The pause lets the window appear with its loading label before the first batch of rows keeps
    // the interface thread busy.
    QTimer::singleShot(50, this, [this] { load_batch(); });
}

// Copies the frame paths first, because the worker must not read data_ while the interface thread
// may change it. A path's position in the copy is also the index of its row.
void ReviewWindow::start_thumbnails() {
    std::vector<std::string> recorded;
    for (const auto& entry : data_.descriptions)
        recorded.push_back(entry.description.frame_path);
    const auto shared = shared_;
    const fs::path root = frames_root_;
    workers_.start([this, shared, root, recorded = std::move(recorded)] {
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            {
                // Asked again before every frame, so closing the window waits for one picture at
                // most, not for the whole list.
                std::lock_guard lock(shared->mutex);
                if (shared->closed)
                    return;
            }
            if (recorded[i].empty())
                continue;
            // The same proof the row makes: only the program's own frame is ever read.
            const auto frame = workspace::resolve_app_frame(recorded[i], root);
            std::error_code error;
            if (!frame || !fs::is_regular_file(*frame, error))
                continue;
            // 200 × 113 is the column's width at 16:9. A file that cannot be decoded is still
            // posted, as a null image, which tells the row to offer neither picture nor Redo; the
            // frames skipped above post nothing.
            QImage image = shrunk_frame(*frame, 200, 113);
            post_guarded(shared, this, [this, i, image = std::move(image)] { thumbnail_ready(i, image); });
        }
        post_guarded(shared, this, [this] {
            thumbnails_done_ = true;
            emit thumbnails_finished();
        });
    });
}

// The worker may be ahead of the rows. An image whose row does not exist yet waits under its index
// until load_batch makes that row.
void ReviewWindow::thumbnail_ready(std::size_t index, const QImage& image) {
    if (index < rows_.size())
        rows_[index]->set_thumbnail(image);
    else
        early_thumbnails_[index] = image;
}

// Adds up to BATCH_SIZE rows, then comes back through a timer so the window stays responsive in
// between. The progress is simply rows_.size(): with batches of 10, 25 descriptions would give 10,
// 20 and then 25 rows.
void ReviewWindow::load_batch() {
    auto& descriptions = data_.descriptions;
    const std::size_t total = descriptions.size();
    const std::size_t end = std::min(total, rows_.size() + BATCH_SIZE);
    const int box_height = _box_height(text_size_);
    // Each row keeps a reference into data_.descriptions, so that vector must not be resized or
    // replaced while rows exist.
    for (std::size_t i = rows_.size(); i < end; ++i) {
        // Before the closing stretch.
        rows_.push_back(std::make_unique<DescriptionRow>(
            this, list_, rows_layout_, rows_layout_->count() - 1, descriptions[i].description,
            static_cast<int>(i) + 1, mode_, frames_root_, text_font_, box_height));
        if (!rows_.back()->category().empty())
            categories_.insert(rows_.back()->category());
        // Rows are made after the window's strips: put their controls in reading order
        // between the text-size buttons and "Reject All".
        for (QWidget* control : rows_.back()->focus_order()) {
            QWidget::setTabOrder(last_row_control_, control);
            last_row_control_ = control;
        }
        // Linked again after every row, so the Tab order is complete between batches too, not just
        // after the last one.
        QWidget::setTabOrder(last_row_control_, button("Reject All"));
        if (auto early = early_thumbnails_.find(i); early != early_thumbnails_.end()) {
            rows_.back()->set_thumbnail(early->second);
            early_thumbnails_.erase(early);
        }
    }
    if (rows_.size() < total) {
        loading_->setText(QString("Loading descriptions... %1/%2").arg(rows_.size()).arg(total));
        QTimer::singleShot(10, this, [this] { load_batch(); });
        return;
    }
    announce(loading_, QString("%1 descriptions loaded").arg(total));
    // Tied to the label, so the timer does nothing if the window is destroyed within the two
    // seconds.
    QTimer::singleShot(2000, loading_, &QLabel::hide);
    // Waits for the last batch because categories_ is complete only then. An empty review comes
    // straight here and adds no buttons.
    build_category_buttons();
    loaded_ = true;
    emit loading_finished();
}

void ReviewWindow::build_category_buttons() {
    int at = 1;  // after "Reject All"
    for (const auto& category : categories_) {  // std::set: plain character order
        auto* button = coloured_button("Reject " + category_title(category), 100, this,
                                       "#666666", "#555555");
        button->setFixedHeight(26);
        button->setMaximumWidth(QWIDGETSIZE_MAX);  // at least 100, wider for a long category
        button->setMinimumWidth(100);
        QFont face = button->font();
        face.setPointSize(10);
        button->setFont(face);
        // Measured after the font is set, since the hint depends on it: a hint of 164 widens the
        // button to 164, one of 80 leaves it at 100.
        button->setMinimumWidth(std::max(100, button->sizeHint().width()));
        connect(button, &QPushButton::clicked, this,
                [this, category] { reject_category(category); });
        reject_strip_->insertWidget(at++, button);
        category_buttons_.push_back(button);
        buttons_[button->text()] = button;
    }
}

// Looks up by the label as shown, and gives null for an unknown one. Category buttons are found
// only once loading has finished.
QPushButton* ReviewWindow::button(const QString& text) const {
    auto it = buttons_.find(text);
    return it == buttons_.end() ? nullptr : it->second;
}

// At either end of the list the size stays the same, and nothing is restyled or stored. Rows not
// made yet need no call here: load_batch reads the new font and height when it makes them.
void ReviewWindow::step_text_size(int step) {
    const int size = stepped_text_size(text_size_, step);
    if (size == text_size_)
        return;
    text_size_ = size;
    text_font_.setPointSize(size);
    const int height = _box_height(size);
    for (auto& row : rows_) {
        row->set_font(text_font_);
        row->set_text_height(height);
    }
    try {
        prefs::update({{"review_text_size", size}});
    } catch (const std::exception&) {
        // The size still applies to this window; only remembering it for the next one failed,
        // which is not worth interrupting a review for.
    }
}

// Marks the review as changed even if the rows were already rejected, so closing asks before
// discarding.
void ReviewWindow::reject_all() {
    for (auto& row : rows_)
        row->set_status("rejected");
    changed_ = true;
}

// Compares the raw category string that the button captured, not the title shown on it.
void ReviewWindow::reject_category(const std::string& category) {
    for (auto& row : rows_) {
        if (row->category() == category)
            row->set_status("rejected");
    }
    changed_ = true;
}

// ---- Playback ----

void ReviewWindow::toggle_play(TextCell* cell) {
    // Pressing the playing cell's button stops it; pressing another cell's button stops the first
    // clip and starts the new one.
    if (playing_ == cell) {
        stop_playback();
        return;
    }
    stop_playback();
    const QString text = cell->text();
    // An empty cell plays nothing, though by now the press has stopped any other clip.
    if (text.isEmpty())
        return;
    int generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        // If the number was 4, the stop above made it 5 and this makes it 6, which the worker
        // keeps. The next stop makes it 7, and the worker sees that its clip is out of date.
        generation = ++shared_->generation;
    }
    playing_ = cell;
    cell->set_playing(true);
    cell->show_feedback("Preparing\u2026");
    // All that the worker needs is copied here, as widgets may be read only on the interface
    // thread. Editing the cell during the preparation therefore changes neither the clip nor its
    // feedback.
    const auto shared = shared_;
    const fs::path folder = preview_folder_->path();
    const auto gap = cell->gap_ms();
    const std::string spoken = text.toStdString();
    workers_.start([this, shared, cell, generation, folder, gap, spoken] {
        // The cell pointer is only handed along on the worker. It is followed on the interface
        // thread, once has_cell has confirmed that the cell still exists.
        auto post_feedback = [&](const QString& message) {
            post_guarded(shared, this, [this, cell, message] {
                if (has_cell(cell))
                    cell->show_feedback(message);
            });
        };
        try {
            // The number in the name, as in preview_6.wav, gives every preview its own file, so a
            // new one does not overwrite a clip that an ending player may still be reading.
            const auto clip = tts::synthesize(spoken, folder, fmt::format("preview_{}.wav", generation));
            const double secs = static_cast<double>(clip.duration_ms) / 1000.0;
            std::unique_ptr<subprocess_tracker::ChildProcess> player;
            {
                // Checked and recorded under the stop's lock, so a stop never misses a player
                // that is just starting.
                std::lock_guard lock(shared->mutex);
                // Synthesis can take a while, and a stop may have come meanwhile. Nothing is
                // posted in that case, since whoever raised the number has already reset the cell.
                if (shared->generation != generation || shared->closed)
                    return;
                player = subprocess_tracker::ChildProcess::start(
                    {"ffplay", "-nodisp", "-autoexit", "-loglevel", "error", clip.wav_path},
                    false);
                shared->player = player.get();
            }
            // Tests playing_ rather than has_cell, so a cell stopped in the meantime does not
            // receive the fit message.
            post_guarded(shared, this, [this, cell, message = fit_feedback(secs, gap, spoken)] {
                if (playing_ == cell)
                    cell->show_feedback(message);
            });
            subprocess_tracker::Listed listed(player.get());
            const int status = player->wait();
            listed.end();
            {
                // Cleared before the unique_ptr frees the process, so a later stop does not follow
                // a pointer to it.
                std::lock_guard lock(shared->mutex);
                shared->player = nullptr;
            }
            // Only a positive status is reported as a failure; zero and negative values end
            // quietly.
            if (status > 0)
                post_feedback(QString("Could not play: the player ffplay exited with status %1.")
                                  .arg(status));
        } catch (const std::exception& e) {
            post_feedback("Could not play: " + q(e.what()));
        }
        // Reached after a failure as well as after a normal end, so the button is reset either
        // way. A worker that has been replaced leaves the state to the newer one.
        bool current = false;
        {
            std::lock_guard lock(shared->mutex);
            current = shared->generation == generation;
        }
        if (current)
            post_guarded(shared, this, [this, cell] { end_playback(cell); });
    });
}

void ReviewWindow::stop_playback() {
    {
        std::lock_guard lock(shared_->mutex);
        // Raised even when no player runs yet: that is what stops a worker still busy with
        // synthesis. The kill happens under the same lock, while the pointer is known to be valid.
        ++shared_->generation;
        if (shared_->player != nullptr)
            shared_->player->send_signal(SIGKILL);
    }
    end_playback(playing_);
}

// Three cases: the playing cell has its button reset, null just clears the state, and any other
// cell is ignored. The first two emit playback_ended, so a stop with nothing playing emits it too.
void ReviewWindow::end_playback(TextCell* cell) {
    if (cell != nullptr && cell == playing_)
        cell->set_playing(false);
    else if (cell != nullptr)
        return;  // an older clip's end: another cell plays now
    playing_ = nullptr;
    emit playback_ended();
}

// Compares addresses without following the given pointer, so it can be asked about a row that may
// already be gone.
bool ReviewWindow::has_row(const DescriptionRow* row) const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [row](const auto& held) { return held.get() == row; });
}

// Both cell pointers start as null in a row, so a null argument could match an absent cell. The
// callers pass the cell whose playback they started.
bool ReviewWindow::has_cell(const TextCell* cell) const {
    return std::any_of(rows_.begin(), rows_.end(), [cell](const auto& row) {
        return row->standard_cell() == cell || row->extended_cell() == cell;
    });
}

// ---- Redo ----

void ReviewWindow::redo(DescriptionRow* row) {
    // Stays empty when the review does not go to Gemini or the host has no permission function.
    // Otherwise the host returns a key or a refusal, and a refusal is shown in the row before
    // anything has been started.
    std::optional<std::string> key;
    if (orchestrator::sends_to_gemini(data_) && host_.redo_permission) {
        auto [permitted_key, refusal] = host_.redo_permission();
        if (!refusal.isEmpty()) {
            row->show_note(refusal);
            return;
        }
        key = std::move(permitted_key);
    }
    row->set_redoing(true);
    // The worker gets copies: the window may close while it waits on the server.
    const orchestrator::Review document = data_;
    const orchestrator::Description entry = row->description();
    const fs::path review = review_path_;
    const auto shared = shared_;
    workers_.start([this, shared, row, document, entry, review, key] {
        // The worker only chooses what is to happen. The function itself touches the row and runs
        // on the interface thread, after checking that the row is still there.
        std::function<void()> result;
        try {
            const auto [extended, standard] =
                orchestrator::redescribe(review, document, entry, key);
            result = [this, row, extended = q(extended), standard = q(standard)] {
                if (!has_row(row))
                    return;  // the rows were built again meanwhile
                row->apply_redo(extended, standard);
                // The new texts are not in the review file yet, so closing must ask about them.
                changed_ = true;
                emit redo_finished();
            };
        } catch (const std::exception& e) {
            result = [this, row, message = std::string(e.what())] {
                if (has_row(row))
                    row->redo_failed(message);
                emit redo_finished();
            };
        }
        post_guarded(shared, this, std::move(result));
    });
}

// ---- Saving and closing ----

bool ReviewWindow::save_data() {
    // Comes first because the loop over statuses and the save below both read data_, not the rows.
    for (auto& row : rows_)
        row->apply_to_data();
    try {
        frames_root_ = orchestrator::frames_root_for_review(review_path_, data_.frames_dir);
        // Saving is the point at which a rejection reaches the picture: the frame is handed over
        // for removal. Descriptions without a recorded frame have nothing to remove.
        for (const auto& entry : data_.descriptions) {
            if (entry.description.status == "rejected" && !entry.description.frame_path.empty())
                workspace::safe_remove_frame(entry.description.frame_path, frames_root_);
        }
        data_.save(review_path_);
    } catch (const std::exception& e) {
        announce(save_problem_, "Not saved: " + q(e.what()));
        return false;
    }
    // Reached only after the file was written. After a failure changed_ keeps its value, and
    // closing still warns about unsaved edits.
    changed_ = false;
    return true;
}

// The callback is taken by value, so it remains usable even if the window that held the original
// in host_ is deleted. An empty one means just save and close.
void ReviewWindow::save_close_then(std::function<void(const fs::path&)> callback) {
    if (!save_data())
        return;  // the window stays, edits and all; no callback runs
    // Makes closeEvent accept without asking.
    closing_ = true;
    const fs::path path = review_path_;  // the window may be gone once closed
    close();
    if (callback)
        callback(path);
}

void ReviewWindow::save_and_close() {
    save_close_then(nullptr);
}

void ReviewWindow::save_and_mix() {
    save_close_then(host_.on_save);
}

void ReviewWindow::save_and_add_standard() {
    save_close_then(host_.on_add_standard);
}

bool ReviewWindow::confirm_discard() {
    if (!changed_)
        return true;
    // Edits live only in the boxes until saved; closing would lose them without a word.
    const auto answer = QMessageBox::question(
        this, "Unsaved Changes",
        "Close the review without saving? Your changes to the descriptions will be lost.",
        QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Cancel);
    // Cancel is the default, and dismissing the dialog with Escape counts as Cancel, so only a
    // deliberate Discard loses the edits.
    return answer == QMessageBox::Discard;
}

// Handles closing by the user and by save_close_then alike. Ignoring the event keeps the window
// open with its edits; accepting it silences the preview at once instead of leaving that to the
// destructor.
void ReviewWindow::closeEvent(QCloseEvent* event) {
    if (!closing_ && !confirm_discard()) {
        event->ignore();
        return;
    }
    closing_ = true;
    stop_playback();
    event->accept();
}

// The order matters. The guard closes first, so no worker posts any more and no new player starts;
// then the running player is killed and the workers are stopped. Only after that do the rows and
// the folder go, since a worker may still be writing a clip there.
void ReviewWindow::clean_up() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        ++shared_->generation;
        if (shared_->player != nullptr)
            shared_->player->send_signal(SIGKILL);
    }
    // Each ends soon: a preview's player is killed above, the thumbnails stop at the next
    // frame, a Redo returns with its request.
    workers_.stop();
    playing_ = nullptr;
    // The rows go while data_ and the child widgets still exist: they refer to the descriptions in
    // the one and hold plain pointers to the others.
    rows_.clear();
    preview_folder_.reset();  // the played clips go with it
}

// An empty path once clean_up has released the folder.
fs::path ReviewWindow::preview_folder() const {
    return preview_folder_ ? preview_folder_->path() : fs::path();
}

}  // namespace elvora::gui
