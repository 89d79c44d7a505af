// The review window with a large review: how long until the last row is built, the longest
// time the event loop was kept from running meanwhile (what a user feels as a freeze), the
// longest scroll step, and the save. Frames are 1280×720 JPEGs in a workspace of the program's
// own, so every row decodes and shrinks a real thumbnail.
//
//   bench_review_window [DESCRIPTIONS]   (default 500)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/frames/image.hpp"
#include "bench/bench_support.hpp"
#include "gui/review_window.hpp"
#include "system/workspace.hpp"

namespace fs = std::filesystem;
using namespace elvora;

namespace {

// Measures the longest gap between turns of the event loop with a timer that wants to run
// every millisecond.
class PauseMeter {
  public:
    PauseMeter() {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(1);
    }
    void reset() {
        longest_ = 0;
        last_ = clock_.nsecsElapsed();
    }
    double longest_ms() const { return static_cast<double>(longest_) / 1e6; }

  private:
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

fs::path write_frames_and_review(const fs::path& folder, int count) {
    const fs::path workspace = workspace::create_frames_workspace();
    const fs::path frames = workspace::workspace_frames_dir(workspace);
    fs::create_directories(frames);
    std::ofstream(frames / std::string(workspace::FRAMES_MARKER_NAME))
        << workspace::FRAMES_MARKER_TEXT;
    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        image::Image frame{1280, 720, 3, {}};
        frame.pixels.resize(1280 * 720 * 3);
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x) {
                auto* p = &frame.pixels[(static_cast<std::size_t>(y) * 1280 + x) * 3];
                p[0] = static_cast<std::uint8_t>((x + i * 7) & 0xFF);
                p[1] = static_cast<std::uint8_t>((y * 2 + i) & 0xFF);
                p[2] = static_cast<std::uint8_t>(((x ^ y) + i * 3) & 0xFF);
            }
        const fs::path path = frames / fmt::format("frame_{:06}.jpg", i + 1);
        image::encode_jpeg(frame, path, 85);
        descriptions.push_back(
            {{"id", i + 1},
             {"timestamp_ms", i * 7000},
             {"gap_duration_ms", 4000},
             {"frame_path", path.string()},
             {"source", "gemini"},
             {"category", i % 4 == 0 ? "LOWER_THIRD" : "SLIDE"},
             {"max_words", 10},
             {"standard_description", fmt::format("Slide {} of the budget.", i)},
             {"extended_description", fmt::format("Slide {} of the budget, with its chart of the "
                                                  "general fund and the capital plan.",
                                                  i)},
             {"status", "approved"}});
    }
    nlohmann::ordered_json document{{"input_file", (folder / "meeting.mp4").string()},
                                    {"mode", "both"},
                                    {"input_duration_ms", count * 7000},
                                    {"frames_dir", frames.string()},
                                    {"descriptions", descriptions}};
    const fs::path review = folder / "meeting_elvora_review.json";
    std::ofstream(review) << document.dump(2);
    return review;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    // The preferences and workspaces of this run stay in its own folder.
    const fs::path home = bench::make_bench_folder();
    setenv("HOME", home.c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    std::printf("Writing %d frames (1280x720) and their review...\n", count);
    std::fflush(stdout);
    const fs::path review = write_frames_and_review(home, count);

    PauseMeter meter;
    QElapsedTimer clock;
    auto* window = new gui::ReviewWindow(review, {});
    meter.reset();
    clock.start();
    window->open();
    double to_last_row = 0;
    // A loop of our own: quitting the application would close (and so delete) the window.
    QEventLoop loading;
    QObject::connect(window, &gui::ReviewWindow::loading_finished, [&] {
        to_last_row = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        loading.quit();
    });
    loading.exec();
    const double loading_pause = meter.longest_ms();
    double to_last_thumbnail = 0;
    if (!window->thumbnails_done()) {
        QEventLoop pictures;
        QObject::connect(window, &gui::ReviewWindow::thumbnails_finished, [&] { pictures.quit(); });
        pictures.exec();
    }
    to_last_thumbnail = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    std::printf("rows: %zu\n", window->rows().size());
    std::printf("time to the last row: %.2f s\n", to_last_row);
    std::printf("longest event-loop pause while loading: %.1f ms\n", loading_pause);
    std::printf(
        "every thumbnail in (made off the interface thread) by: %.2f s, longest pause "
        "meanwhile %.1f ms\n",
        to_last_thumbnail, meter.longest_ms());

    // Scroll from top to bottom a page at a time, letting the window paint each step.
    QScrollBar* bar = window->list_area()->verticalScrollBar();
    double longest_step = 0;
    int steps = 0;
    while (bar->value() < bar->maximum()) {
        QElapsedTimer step;
        step.start();
        bar->setValue(bar->value() + bar->pageStep());
        QApplication::processEvents();
        longest_step = std::max(longest_step, static_cast<double>(step.nsecsElapsed()) / 1e6);
        ++steps;
    }
    std::printf("scroll: %d page steps, longest %.1f ms\n", steps, longest_step);

    QElapsedTimer save;
    save.start();
    const bool saved = window->save_data();
    std::printf("save: %s in %.1f ms\n", saved ? "written" : "FAILED",
                static_cast<double>(save.nsecsElapsed()) / 1e6);
    delete window;
    std::error_code error;
    fs::remove_all(home, error);
    return saved ? 0 : 1;
}
