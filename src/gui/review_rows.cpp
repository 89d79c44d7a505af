/*
 * Builds the lines of the review list, one per description, and carries the user's edits back into
 * the data. A DescriptionRow lays out a frame, an info column and up to two TextCells, one for the
 * standard and one for the extended text. Edits and rejections stay in the widgets until
 * apply_to_data() writes them to the description. The cells report changes and Play presses to the
 * ReviewWindow; a Redo press goes there too, and its outcome comes back through apply_redo() or
 * redo_failed(). Frames are decoded apart from building the row and arrive later through
 * set_thumbnail().
 */
#include "gui/review_rows.hpp"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "analysis/frames/image.hpp"
#include "analysis/review/description.hpp"
#include "analysis/review/review_document.hpp"
#include "core/text.hpp"
#include "gui/review_window.hpp"
#include "gui/widgets.hpp"
#include "system/workspace.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

namespace {

// A small button of the rows: 70 by 22, 10-point.
QPushButton* row_button(const QString& text, QWidget* parent) {
    auto* button = make_button(text, 70, parent);
    // At least 70 wide, wider when the label needs it: nothing is clipped at large fonts.
    button->setMaximumWidth(QWIDGETSIZE_MAX);
    // The maximum is lifted first so that the layout may widen the button; this line then sets the
    // floor.
    button->setMinimumWidth(70);
    button->setFixedHeight(22);
    QFont font = button->font();
    font.setPointSize(10);
    button->setFont(font);
    return button;
}

QLabel* grey_label(const QString& text, int points, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet("color: grey;");
    QFont font = label->font();
    font.setPointSize(points);
    label->setFont(font);
    return label;
}

}  // namespace

// Fits a JPEG frame into width by height with its proportions kept, without enlarging a smaller
// one. Any failure to read or decode gives a null image, which set_thumbnail() and show_zoom()
// both test for.
QImage shrunk_frame(const fs::path& path, int width, int height) {
    try {
        const image::Image frame = image::decode_jpeg(path);
        // The tighter side decides: a 2800 by 900 frame in a 700 by 450 box gives min(1, 0.25,
        // 0.5) = 0.25, so 700 by 225. The 1.0 keeps small frames at their own size.
        const double scale = std::min({1.0, static_cast<double>(width) / frame.width,
                                       static_cast<double>(height) / frame.height});
        // A very flat or narrow frame can round down to nothing: 2000 by 1 at scale 0.35 has a
        // height of 0.35, cut to 0 and lifted back to 1.
        const int w = std::max(1, static_cast<int>(frame.width * scale));
        const int h = std::max(1, static_cast<int>(frame.height * scale));
        image::Image small = scale < 1.0 ? image::resize_lanczos(frame, w, h) : frame;
        const auto format = small.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
        // The bytes per line are given because QImage otherwise expects lines padded to four
        // bytes: an RGB line of 225 pixels is 675 bytes, not a multiple of four. QImage only
        // borrows the pixels, and small dies at the end of this block, so copy() is what makes the
        // result outlive it.
        return QImage(small.pixels.data(), small.width, small.height, small.width * small.channels,
                      format)
            .copy();
    } catch (const std::exception&) {
        return {};
    }
}

// Whole seconds, cut and not rounded: 75,900 ms gives "1:15". Minutes run past 59 instead of
// turning into hours, so 3,725,000 ms gives "62:05", and negative times show as "0:00".
QString minutes_seconds(std::int64_t ms) {
    ms = std::max<std::int64_t>(ms, 0);
    return QString::fromStdString(fmt::format("{}:{:02}", ms / 60000, (ms % 60000) / 1000));
}

// Turns underscores into spaces, capitalises the first letter of each word and lowers the rest:
// "scene_CHANGE" becomes "Scene Change". A hyphen does not start a new word.
QString category_title(const std::string& category) {
    std::string words;
    bool start = true;
    for (char c : category) {
        if (c == '_') {
            words += ' ';
            start = true;
        } else {
            // The cast to unsigned char is required: toupper and tolower are undefined for
            // negative values, which a plain char can hold for bytes outside ASCII.
            words += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            start = c == ' ';
        }
    }
    return QString::fromStdString(words);
}

// ---- Text cells ----

TextCell::TextCell(ReviewWindow* window, QWidget* parent, QHBoxLayout* row_layout, int stretch,
                   const QString& text, const QString& time_label, const QString& kind, int number,
                   std::optional<std::int64_t> gap_ms, const QFont& font, int box_height)
    : window_(window), gap_ms_(gap_ms), kind_(kind), number_(number) {
    auto* cell = new QWidget(parent);
    auto* layout = new QGridLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    box_ = new QPlainTextEdit(cell);
    box_->setFont(font);
    box_->setFixedHeight(box_height);
    box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box_->setUndoRedoEnabled(true);
    box_->setPlainText(text);
    box_->document()->clearUndoRedoStacks();  // the loaded text cannot be undone away
    box_->setTabChangesFocus(true);
    // A file dropped here would paste its path into the description; the review window takes
    // no drops anywhere.
    box_->setAcceptDrops(false);
    box_->viewport()->setAcceptDrops(false);
    const QString kind_title = kind == "standard" ? "Standard" : "Extended";
    box_->setAccessibleName(
        QString("%1 text of description %2 at %3").arg(kind_title).arg(number).arg(time_label));
    // Connected after the text is loaded, so filling the box does not count as a change by the
    // user. From here on any edit does, including the new text that replace_text() puts in.
    QObject::connect(box_, &QPlainTextEdit::textChanged, cell,
                     [window] { window->mark_changed(); });

    reject_ = row_button("Reject " + time_label, cell);
    reject_->setAccessibleName(QString("Reject %1 description %2").arg(kind).arg(number));
    play_ = row_button("\u25B6 Play", cell);
    play_->setAccessibleName(QString("Play %1 description %2").arg(kind).arg(number));
    // The change is marked here and not in toggle_reject(), so that set_status() can flip a cell
    // without this handler's mark.
    QObject::connect(reject_, &QPushButton::clicked, cell, [this] {
        toggle_reject();
        window_->mark_changed();
    });
    QObject::connect(play_, &QPushButton::clicked, cell, [this] { window_->toggle_play(this); });

    feedback_ = grey_label("", 11, cell);
    feedback_->setWordWrap(true);
    feedback_->setMinimumWidth(200);
    feedback_->setAccessibleName(QString("Playback of %1 description %2").arg(kind).arg(number));

    auto* buttons = new QVBoxLayout();
    buttons->addWidget(reject_);
    buttons->addWidget(play_);
    buttons->addStretch(1);
    layout->addWidget(box_, 0, 0);
    layout->addLayout(buttons, 0, 1);
    layout->addWidget(feedback_, 1, 0, 1, 2);
    layout->setColumnStretch(0, 1);
    row_layout->addWidget(cell, stretch);
    // Gives the button its first colours and description; it has to follow the creation of
    // reject_, whose palette it reads.
    restyle_reject();
}

// Trimmed, so a box holding only blanks reads as empty and apply_to_data() treats it as no text.
QString TextCell::text() const {
    return box_->toPlainText().trimmed();
}

// Replaces the whole text as one undo step, so a single Ctrl+Z brings the old text back;
// setPlainText() would have wiped the undo history. A rejected cell is restored first, since its
// box is read-only and the user could not undo there. Undoing the text does not bring the
// rejection back.
void TextCell::replace_text(const QString& text) {
    if (rejected_)
        toggle_reject();
    QTextCursor cursor(box_->document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
}

// The text stays in the box while rejected, so a second press restores the cell with nothing lost.
void TextCell::toggle_reject() {
    rejected_ = !rejected_;
    box_->setReadOnly(rejected_);
    restyle_reject();
}

void TextCell::restyle_reject() {
    const bool dark = is_dark(reject_->palette());
    reject_->setStyleSheet(
        rejected_ ? "QPushButton { background: #cc3333; color: white; border-radius: 4px; }"
                  : QString("QPushButton { background: %1; color: white; border-radius: 4px; }"
                            "QPushButton:hover { background: #cc3333; }")
                        .arg(pick_colour(dark, "#666666", "#555555")));
    // The state is part of what a screen reader says about the button.
    reject_->setAccessibleDescription(rejected_ ? "Rejected; press to restore" : "");
}

// Changes only what the button shows and is called; the playing itself is up to the window's
// toggle_play(). The accessible name must change along with the label, or a screen reader would go
// on saying Play.
void TextCell::set_playing(bool playing) {
    play_->setText(playing ? "\u25A0 Stop" : "\u25B6 Play");
    play_->setAccessibleName(
        QString("%1 %2 description %3").arg(playing ? "Stop" : "Play").arg(kind_).arg(number_));
}

void TextCell::show_feedback(const QString& message) {
    announce(feedback_, message);
}

void TextCell::set_height(int pixels) {
    box_->setFixedHeight(pixels);
}

void TextCell::set_font(const QFont& font) {
    box_->setFont(font);
}

// ---- Rows ----

DescriptionRow::DescriptionRow(ReviewWindow* window, QWidget* list_area, QVBoxLayout* rows_layout,
                               int position, orchestrator::Description& description, int number,
                               const std::string& mode, const fs::path& frames_root,
                               const QFont& font, int box_height)
    : window_(window), description_(description), number_(number) {
    auto* line = new QWidget(list_area);
    auto* columns = new QHBoxLayout(line);
    columns->setContentsMargins(0, 0, 0, 0);
    QWidget* const list = line;  // every widget of the row lives in its line
    const orchestrator::Description& described = description;
    category_ = described.category;
    const QString time = minutes_seconds(described.timestamp_ms.value_or(0));
    const std::string recorded = described.frame_path;
    // Only a frame proved to be the program's own is shown or sent.
    if (!recorded.empty())
        frame_path_ = workspace::resolve_app_frame(recorded, frames_root);

    std::error_code error;
    // The picture itself is made off the interface thread (set_thumbnail): decoding hundreds
    // of frames here would freeze the window while it fills.
    const bool has_thumbnail = frame_path_ && fs::is_regular_file(*frame_path_, error);
    // This shows that the file is there, not that it decodes. The button gets its full size now,
    // so the row does not shift when the picture arrives; set_thumbnail() deals with a file that
    // turns out unreadable.
    if (has_thumbnail) {
        thumbnail_ = new QPushButton(list);
        thumbnail_->setFixedSize(FRAME_COLUMN_WIDTH, 113);
        thumbnail_->setFlat(true);
        thumbnail_->setCursor(Qt::PointingHandCursor);
        thumbnail_->setAccessibleName(
            QString("Enlarge the frame of description %1 at %2").arg(number).arg(time));
        QObject::connect(thumbnail_, &QPushButton::clicked, list, [this] { show_zoom(); });
        columns->addWidget(thumbnail_, 0, Qt::AlignTop);
    } else {
        const std::string& source = described.source;
        // Without a frame the column shows where the text came from, and stays just as wide so the
        // columns line up. A "gemini" description whose file is gone shows "[gemini]".
        no_frame_ = grey_label(source.empty() ? "" : q("[" + source + "]"), 11, list);
        no_frame_->setFixedWidth(FRAME_COLUMN_WIDTH);
        columns->addWidget(no_frame_, 0, Qt::AlignTop);
    }

    auto* info_column = new QWidget(list);
    auto* info_layout = new QVBoxLayout(info_column);
    info_layout->setContentsMargins(0, 0, 0, 0);
    // The same lines serve eye and ear: joined by line breaks on screen, by commas for screen
    // readers. A description at 75,000 ms with a gap of 2500 ms, category "scene_change" and a
    // limit of 12 words reads "1:15, gap 2.5s, Scene Change, max 12w". A missing or zero word
    // limit is left out.
    QStringList lines{time};
    lines << QString::fromStdString(
        fmt::format("gap {:.1f}s", static_cast<double>(described.gap_duration_ms) / 1000.0));
    if (!category_.empty())
        lines << category_title(category_);
    if (const auto words = described.max_words.value_or(0); words != 0)
        lines << QString("max %1w").arg(words);
    info_ = grey_label(lines.join("\n"), 11, info_column);
    info_->setFixedWidth(120);
    info_->setAccessibleName(QString("Description %1: %2").arg(number).arg(lines.join(", ")));
    info_layout->addWidget(info_);
    // Redo needs a frame to describe again and a text that came from the model. The button and its
    // note are made together, so later code can test redo_ alone before touching either.
    if (has_thumbnail && described.source == "gemini") {
        redo_ = row_button("\u21BB Redo", info_column);
        redo_->setAccessibleName(QString("Redo description %1").arg(number));
        redo_->setAccessibleDescription("Describe this frame again with the vision model");
        QObject::connect(redo_, &QPushButton::clicked, info_column,
                         [this] { window_->redo(this); });
        note_ = grey_label("", 10, info_column);
        note_->setFixedWidth(120);
        note_->setWordWrap(true);
        note_->setAccessibleName(QString("Redo result of description %1").arg(number));
        info_layout->addWidget(redo_);
        info_layout->addWidget(note_);
    }
    info_layout->addStretch(1);
    info_column->setFixedWidth(INFO_COLUMN_WIDTH);
    columns->addWidget(info_column, 0, Qt::AlignTop);

    const int standard_stretch = 1;
    // In "both" mode the width left beside the two fixed columns is shared 1 to 2, giving the
    // extended text two thirds; with a single mode its column takes all of it.
    const int extended_stretch = mode == "both" ? 2 : 1;
    if (mode == "standard" || mode == "both") {
        const QString text = q(described.standard_text).trimmed();
        if (!text.isEmpty()) {
            // The gap's length goes to the standard cell alone; the extended cell below gets none.
            standard_ =
                new TextCell(window, list, columns, standard_stretch, text, time, "standard",
                             number, described.gap_duration_ms, font, box_height);
        } else {
            auto* no_gap = grey_label("No gap", 11, list);
            no_gap->setAccessibleName(
                QString("Description %1 has no standard text: no gap").arg(number));
            no_gap->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            columns->addWidget(no_gap, standard_stretch);
        }
    }
    if (mode == "extended" || mode == "both") {
        const QString text = q(described.extended_text()).trimmed();
        if (!text.isEmpty()) {
            extended_ = new TextCell(window, list, columns, extended_stretch, text, time,
                                     "extended", number, std::nullopt, font, box_height);
        } else {
            columns->addStretch(extended_stretch);  // the column stays where the others have it
        }
    }
    rows_layout->insertWidget(position, line);
    line->show();  // at once, not on the layout's next turn: the row is there when announced
}

// The row owns its two cells, and deleting an absent one does nothing. The line widget is not
// deleted here: it is a child of the list area and goes by Qt's parent ownership.
DescriptionRow::~DescriptionRow() {
    delete standard_;
    delete extended_;
}

void DescriptionRow::set_text_height(int pixels) {
    for (TextCell* cell : {standard_, extended_}) {
        if (cell)
            cell->set_height(pixels);
    }
}

void DescriptionRow::set_font(const QFont& font) {
    for (TextCell* cell : {standard_, extended_}) {
        if (cell)
            cell->set_font(font);
    }
}

// Must run on the interface thread, as it changes widgets, although the image may have been
// decoded elsewhere. A row built without a frame ignores the call.
void DescriptionRow::set_thumbnail(const QImage& image) {
    if (!thumbnail_)
        return;
    if (image.isNull()) {
        // A frame that does not load: an empty area, no enlarging and no Redo.
        thumbnail_->setEnabled(false);
        thumbnail_->setAccessibleName(QString("No picture for description %1").arg(number_));
        if (redo_) {
            redo_->hide();
            note_->hide();
        }
        return;
    }
    thumbnail_->setIcon(QPixmap::fromImage(image));
    thumbnail_->setIconSize(image.size());
}

// Starting a redo clears the previous note, so an old result is not taken for the new one. Ending
// it leaves the note alone, because the caller writes the outcome next.
void DescriptionRow::set_redoing(bool busy) {
    if (!redo_)
        return;
    redo_->setEnabled(!busy);
    redo_->setText(busy ? "Redoing\u2026" : "\u21BB Redo");
    if (busy)
        note_->clear();
}

void DescriptionRow::show_note(const QString& note) {
    if (note_)
        announce(note_, note);
}

// An empty string leaves that cell as it is, and a text for a cell this row never had is dropped,
// since no box is created here. Replacing the text also lifts a rejection.
void DescriptionRow::apply_redo(const QString& extended, const QString& standard) {
    set_redoing(false);
    if (extended_ && !extended.isEmpty())
        extended_->replace_text(extended);
    if (standard_ && !standard.isEmpty())
        standard_->replace_text(standard);
    show_note("New text in. Ctrl+Z in a box undoes it.");
}

// The texts stay untouched and the button works again, so the user can retry. The reason is cut to
// 160 code points to suit a note only 120 pixels wide.
void DescriptionRow::redo_failed(const std::string& message) {
    set_redoing(false);
    show_note(q(first_code_points(message, 160)));
}

// Applies one status to both cells: "rejected" rejects them, any other value restores them.
// Because toggle_reject() flips the state, only cells that differ are toggled; calling this twice
// with the same status changes nothing more.
void DescriptionRow::set_status(const std::string& status) {
    const bool reject = status == "rejected";
    for (TextCell* cell : {standard_, extended_}) {
        if (cell && cell->rejected() != reject)
            cell->toggle_reject();
    }
}

// Follows the row from left to right: the picture, Redo, then for each cell its box, Reject and
// Play. Widgets this row does not have are skipped, so the list holds no null pointers.
std::vector<QWidget*> DescriptionRow::focus_order() const {
    std::vector<QWidget*> order;
    for (QWidget* widget : {static_cast<QWidget*>(thumbnail_), static_cast<QWidget*>(redo_)}) {
        if (widget)
            order.push_back(widget);
    }
    for (TextCell* cell : {standard_, extended_}) {
        if (cell) {
            order.push_back(cell->box());
            order.push_back(cell->reject_button());
            order.push_back(cell->play_button());
        }
    }
    return order;
}

// A rejected, blank or absent cell is written as empty text, so rejected wording leaves the data
// here although the box still shows it. With standard text "A" kept and the extended one rejected,
// the description is approved with "A" as its main text. If both are kept, the extended text is
// the main one; if neither is, the status becomes "rejected".
void DescriptionRow::apply_to_data() {
    auto kept = [](TextCell* cell) {
        return cell && !cell->rejected() ? cell->text().toStdString() : std::string();
    };
    const std::string standard = kept(standard_);
    const std::string extended = kept(extended_);
    description_.standard_text = standard;
    description_.extended_description = extended;
    description_.status = standard.empty() && extended.empty() ? "rejected" : "approved";
    description_.description = extended.empty() ? standard : extended;
}

// Decodes the frame again at up to 700 by 450 instead of enlarging the small picture, and shows
// nothing if that fails. One frame is little enough to decode on the interface thread.
void DescriptionRow::show_zoom() {
    if (!frame_path_)
        return;
    const QImage large = shrunk_frame(*frame_path_, 700, 450);
    if (large.isNull())
        return;
    // Taken before the dialog claims the focus. exec() runs its own event loop, in which that
    // widget could be destroyed; the QPointer then turns null and the focus is left alone.
    QPointer<QWidget> had_focus = QApplication::focusWidget();
    QDialog preview(window_);
    preview.setWindowTitle("Frame Preview");
    auto* layout = new QVBoxLayout(&preview);
    auto* picture = new QPushButton(&preview);
    picture->setFlat(true);
    picture->setCursor(Qt::PointingHandCursor);
    picture->setIcon(QPixmap::fromImage(large));
    picture->setIconSize(large.size());
    picture->setFixedSize(large.size() + QSize(10, 10));
    picture->setAccessibleName(QString("Frame of description %1; press to close").arg(number_));
    QObject::connect(picture, &QPushButton::clicked, &preview, &QDialog::accept);
    layout->addWidget(picture);
    layout->addWidget(grey_label("Click image or press Escape to close", 10, &preview));
    preview.setFixedSize(preview.sizeHint());
    // A reference to the position shared by all previews, so storing into it after exec() makes
    // the next one open where the user left this one.
    auto& remembered = ReviewWindow::last_zoom_pos();
    if (remembered) {
        preview.move(*remembered);
    } else if (const QScreen* screen = window_->screen()) {
        const QRect area = screen->geometry();
        const int height = preview.height();
        // Centred across, and 80 pixels above the middle but at least 50 from the top: on a screen
        // 1080 high, a preview of 500 starts at 290 - 80 = 210, while one of 950 would start at
        // -15 and is put at 50.
        preview.move(area.x() + (area.width() - preview.width()) / 2,
                     area.y() + std::max(50, (area.height() - height) / 2 - 80));
    }
    picture->setFocus();
    preview.exec();
    remembered = preview.pos();
    if (had_focus)
        had_focus->setFocus();
}

}  // namespace elvora::gui
