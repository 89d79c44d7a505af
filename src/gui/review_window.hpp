// The review window: one row per description of a review document, where the user reads,
// edits, rejects, redoes and listens to the texts, picks the exports, and saves (optionally
// starting the mix) or has standard descriptions added to an extended-only review.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QWidget>

#include "analysis/review/review.hpp"

#include "gui/widgets.hpp"

class QCloseEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace elvora {
class TemporaryFolder;
}

namespace elvora::gui {

class DescriptionRow;
class TextCell;
struct WorkerShared;

// Rows built per loading step.
inline constexpr int BATCH_SIZE = 15;
inline constexpr int TEXT_SIZES[] = {10, 12, 14, 16, 18, 20, 24, 28};
inline constexpr int DEFAULT_TEXT_SIZE = 12;
// About six lines of text at any size.
int _box_height(int size);
// The size one step up (+1) or down (-1); a size not in the list counts as the second.
int stepped_text_size(int size, int step);

// What a preview clip of secs seconds means for its cell: whether it fits the pause (standard
// texts) or how long the video pauses for it (extended texts, no pause).
QString fit_feedback(double secs, std::optional<std::int64_t> gap_ms, const std::string& text);

// What the window needs from the program that opens it.
struct ReviewHost {
    QWidget* parent = nullptr;
    std::function<void(const std::filesystem::path&)> on_save;          // Save & Mix
    std::function<void(const std::filesystem::path&)> on_add_standard;  // extended only
    // The shared export choices: a key's flag, and a change of it.
    std::function<bool(const std::string&)> export_flag;
    std::function<void(const std::string&, bool)> set_export_flag;
    // Before Redo sends a frame: the key (read on this thread) when the user may send,
    // or the reason shown on the row when not.
    std::function<std::pair<std::optional<std::string>, QString>()> redo_permission;
};

class ReviewWindow : public QWidget {
    Q_OBJECT

  public:
    // Reads the document; throws InputError "Cannot read review file: …" or ValidationError
    // "Review file is corrupted or not valid JSON: …" and leaves nothing behind.
    ReviewWindow(std::filesystem::path review_path, ReviewHost host);
    ~ReviewWindow() override;

    // Shows the window modal and starts loading rows 50 ms later.
    void open();

    void toggle_play(TextCell* cell);
    void redo(DescriptionRow* row);
    void step_text_size(int step);
    void reject_all();
    void reject_category(const std::string& category);
    // Writes the rows back and the document atomically; false (the reason shown in the
    // window) when it could not.
    bool save_data();
    void save_and_close();
    void save_and_mix();
    void save_and_add_standard();
    void mark_changed() { changed_ = true; }

    // Where the last frame preview was closed, for the life of the program.
    static std::optional<QPoint>& last_zoom_pos();

    // For tests and the rows.
    const std::vector<std::unique_ptr<DescriptionRow>>& rows() const { return rows_; }
    const std::string& mode() const { return mode_; }
    const std::filesystem::path& frames_root() const { return frames_root_; }
    std::filesystem::path preview_folder() const;
    int text_size() const { return text_size_; }
    QLabel* header() const { return header_; }
    QLabel* loading_label() const { return loading_; }
    QLabel* save_problem() const { return save_problem_; }
    QScrollArea* list_area() const { return scroll_; }
    QPushButton* button(const QString& text) const;
    std::vector<QPushButton*> category_buttons() const { return category_buttons_; }
    bool loaded() const { return loaded_; }
    bool thumbnails_done() const { return thumbnails_done_; }
    TextCell* playing_cell() const { return playing_; }

  signals:
    void loading_finished();
    void thumbnails_finished();
    void playback_ended();
    void redo_finished();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_layout();
    void build_exports(QHBoxLayout* strip);
    void load_batch();
    void build_category_buttons();
    void start_thumbnails();
    void thumbnail_ready(std::size_t index, const QImage& image);
    void stop_playback();
    void end_playback(TextCell* cell);
    void clean_up();
    // Whether a worker's row or cell is still one of this window's (rows are built again).
    bool has_row(const DescriptionRow* row) const;
    bool has_cell(const TextCell* cell) const;
    bool confirm_discard();
    // Saves, closes, then hands the review path on; a failed save stops before closing.
    void save_close_then(std::function<void(const std::filesystem::path&)> callback);

    std::filesystem::path review_path_;
    ReviewHost host_;
    orchestrator::Review data_;
    std::filesystem::path frames_root_;
    std::string mode_;
    std::vector<std::unique_ptr<DescriptionRow>> rows_;
    std::set<std::string> categories_;
    int text_size_ = DEFAULT_TEXT_SIZE;
    QFont text_font_;
    std::unique_ptr<TemporaryFolder> preview_folder_;
    std::shared_ptr<WorkerShared> shared_;
    WindowWorkers workers_;  // thumbnails, previews, Redo: stopped in clean_up
    TextCell* playing_ = nullptr;
    std::map<std::size_t, QImage> early_thumbnails_;  // made before their row was built
    bool changed_ = false;
    bool loaded_ = false;
    bool thumbnails_done_ = false;
    bool closing_ = false;

    QLabel* header_ = nullptr;
    QLabel* loading_ = nullptr;
    QLabel* save_problem_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* rows_layout_ = nullptr;
    QWidget* last_row_control_ = nullptr;  // where the next row's controls join the tab order
    QHBoxLayout* reject_strip_ = nullptr;
    std::vector<QPushButton*> category_buttons_;
    std::map<QString, QPushButton*> buttons_;
};

}  // namespace elvora::gui
