// One row of the review window per description: the frame's thumbnail, the time, pause,
// category and word budget with a Redo button, and one editable text cell per text of the
// review's mode, each with Reject and Play and a feedback line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QImage>
#include <QString>

#include "analysis/review/description.hpp"

class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace elvora::gui {

class ReviewWindow;

// Column widths shared by the rows and the headings.
inline constexpr int FRAME_COLUMN_WIDTH = 200;
inline constexpr int INFO_COLUMN_WIDTH = 120;

// "M:SS" of milliseconds (minutes not capped at 59).
QString minutes_seconds(std::int64_t ms);
// LOWER_THIRD → "Lower Third".
QString category_title(const std::string& category);
// The frame shrunk with Lanczos resampling to fit within width × height (never enlarged); a
// null image when it cannot be read. Safe on any thread.
QImage shrunk_frame(const std::filesystem::path& path, int width, int height);

class TextCell {
  public:
    // kind is "standard" or "extended"; number is the description's place (from 1).
    // The cell goes at the end of the row's layout with the column's stretch.
    TextCell(ReviewWindow* window, QWidget* parent, QHBoxLayout* row_layout, int stretch,
             const QString& text, const QString& time_label, const QString& kind, int number,
             std::optional<std::int64_t> gap_ms, const QFont& font, int box_height);

    QString text() const;
    void replace_text(const QString& text);  // one undoable step; un-rejects first
    void toggle_reject();
    void set_playing(bool playing);
    void show_feedback(const QString& message);
    void set_height(int pixels);
    void set_font(const QFont& font);

    bool rejected() const { return rejected_; }
    std::optional<std::int64_t> gap_ms() const { return gap_ms_; }
    QPlainTextEdit* box() const { return box_; }
    QPushButton* reject_button() const { return reject_; }
    QPushButton* play_button() const { return play_; }
    QLabel* feedback() const { return feedback_; }

  private:
    void restyle_reject();

    ReviewWindow* window_;
    std::optional<std::int64_t> gap_ms_;
    bool rejected_ = false;
    QString kind_;
    int number_;
    QPlainTextEdit* box_;
    QPushButton* reject_;
    QPushButton* play_;
    QLabel* feedback_;
};

class DescriptionRow {
  public:
    // The row is one widget of the list, inserted into rows_layout at position; each row lays
    // out its own columns (fixed Frame and Info widths, text columns stretching 1 and 2), so
    // adding rows never lays out the whole list again.
    DescriptionRow(ReviewWindow* window, QWidget* list, QVBoxLayout* rows_layout, int position,
                   orchestrator::Description& description, int number, const std::string& mode,
                   const std::filesystem::path& frames_root, const QFont& font, int box_height);
    ~DescriptionRow();
    DescriptionRow(const DescriptionRow&) = delete;
    DescriptionRow& operator=(const DescriptionRow&) = delete;

    void set_text_height(int pixels);
    void set_font(const QFont& font);
    // The thumbnail made off the interface thread; a null image means the frame does not load:
    // no picture and no Redo.
    void set_thumbnail(const QImage& image);
    void set_redoing(bool busy);
    void apply_redo(const QString& extended, const QString& standard);
    void redo_failed(const std::string& message);
    void show_note(const QString& note);
    void set_status(const std::string& status);
    void apply_to_data();
    // The row's controls in the order the Tab key visits them.
    std::vector<QWidget*> focus_order() const;

    const orchestrator::Description& description() const { return description_; }
    const std::string& category() const { return category_; }
    int number() const { return number_; }
    TextCell* standard_cell() const { return standard_; }
    TextCell* extended_cell() const { return extended_; }
    QPushButton* redo_button() const { return redo_; }
    QLabel* note() const { return note_; }
    QLabel* info() const { return info_; }
    QPushButton* thumbnail() const { return thumbnail_; }
    QLabel* no_frame_label() const { return no_frame_; }
    const std::optional<std::filesystem::path>& frame_path() const { return frame_path_; }

  private:
    void show_zoom();

    ReviewWindow* window_;
    orchestrator::Description& description_;
    int number_;
    std::string category_;
    std::optional<std::filesystem::path> frame_path_;
    QPushButton* thumbnail_ = nullptr;
    QLabel* no_frame_ = nullptr;
    QLabel* info_ = nullptr;
    QPushButton* redo_ = nullptr;
    QLabel* note_ = nullptr;
    TextCell* standard_ = nullptr;
    TextCell* extended_ = nullptr;
};

}  // namespace elvora::gui
