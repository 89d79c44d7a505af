// Dropping a video or a folder of videos on the main window chooses the input, as does starting
// the program with paths ("Open With" in the file manager). Only the main window takes drops;
// the review window and the dialogs refuse them.
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <fmt/format.h>

#include "core/text.hpp"
#include "gui/main_window.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

namespace {

// The local files a drag carries, in its order.
std::vector<fs::path> dropped_paths(const QMimeData* data) {
    std::vector<fs::path> paths;
    if (data == nullptr || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.emplace_back(url.toLocalFile().toStdString());
    }
    return paths;
}

// A drag is welcome (as a copy) only when it carries local files.
void welcome_files(QDropEvent* event) {
    if (dropped_paths(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

}  // namespace

void ElvoraApp::dragEnterEvent(QDragEnterEvent* event) {
    welcome_files(event);
}

void ElvoraApp::dragMoveEvent(QDragMoveEvent* event) {
    welcome_files(event);
}

void ElvoraApp::dropEvent(QDropEvent* event) {
    const auto paths = dropped_paths(event->mimeData());
    if (paths.empty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Taken after the drop has completed, as any other posted work.
    post([this, paths] { accept_dropped(paths); });
}

void ElvoraApp::accept_dropped(const std::vector<fs::path>& paths) {
    if (paths.empty())
        return;
    if (running()) {
        log("Already processing. Drop the file again when this run finishes.");
        return;
    }
    if (paths.size() > 1)
        log("Several items were dropped; using the first. To process many videos, drop a folder "
            "instead.");
    const fs::path& first = paths.front();
    std::error_code error;
    if (fs::is_directory(first, error) ||
        VIDEO_EXTENSIONS.contains(ascii_lower(first.extension().string()))) {
        set_input(first);
    } else {
        log("Not a video file or folder: " + first.filename().string());
    }
}

void ElvoraApp::open_paths(const std::vector<fs::path>& paths) {
    if (paths.empty())
        return;
    // A review document opens as Open Review would after its chooser; anything else is taken
    // as a drop of those items.
    const std::string first = paths.front().filename().string();
    const std::string review_suffix = "_elvora_review.json";
    if (first.size() >= review_suffix.size() &&
        first.compare(first.size() - review_suffix.size(), review_suffix.size(), review_suffix) ==
            0) {
        open_review_file(paths.front());
        return;
    }
    accept_dropped(paths);
}

}  // namespace elvora::gui
