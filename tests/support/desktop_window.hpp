// For the desktop program's tests: the main window opened as a user meets it, and what it shows.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "gui/main_window.hpp"
#include "updates/updater.hpp"

namespace elvora::test {

// Does act, then waits for done (up to within_ms): the longest the interface thread went
// without its events meanwhile, as the gaps between the ticks of a 50 ms timer show it. -1 when
// done never came.
inline int longest_stall_ms(const std::function<void()>& act, const std::function<bool()>& done,
                            int within_ms) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(50);
    act();
    if (!QTest::qWaitFor(done, within_ms))
        return -1;
    return static_cast<int>(std::max(longest, clock.elapsed() - last));
}

// The main window shown and made active: shortcuts reach the active window only, and under a
// real X server a shown window is not active until the window manager says so.
inline std::unique_ptr<gui::ElvoraApp> open_main_window(
    std::optional<updates::UpdateTrust> trust = std::nullopt) {
    auto window = std::make_unique<gui::ElvoraApp>(nullptr, std::move(trust));
    window->show();
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window.get(), 3000);
    QApplication::processEvents();
    return window;
}

// Everything the window's log says so far.
inline std::string log_text(const gui::ElvoraApp& window) {
    return window.log_box()->toPlainText().toStdString();
}

// The file names the output strip offers to open.
inline std::set<std::string> offered_outputs(const gui::ElvoraApp& window) {
    std::set<std::string> names;
    for (auto* button : window.output_strip()->findChildren<QPushButton*>())
        names.insert(button->text().toStdString());
    return names;
}

}  // namespace elvora::test
