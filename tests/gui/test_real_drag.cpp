// A real drag under an X server (Xvfb): another program drags a video, the pointer is moved
// by XTest, and the drop reaches the main window through the window system's drag protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "support/desktop_window.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
namespace fs = std::filesystem;

// Runs xdotool with these arguments, keeping this program's event loop turning meanwhile.
bool xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForStarted(5000))
        return false;
    for (int waited = 0; tool.state() != QProcess::NotRunning && waited < 20000; waited += 20)
        QTest::qWait(20);
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

TEST(RealDrag, AFileDraggedFromAnotherProgramBecomesTheInput) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs an X server";
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    config::ACCESSIBILITY_SOUNDS = false;
    config::DESCRIBER = "local";  // no key wanted: the key dialog would block the window
    const fs::path video = dir / "council meeting.mp4";
    test::write_file(video, "x");

    gui::ElvoraApp window;
    window.move(300, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));

    QProcess source;
    source.start(DRAG_SOURCE_PROGRAM, {QString::fromStdString(video.string())});
    ASSERT_TRUE(source.waitForStarted(5000));
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "drag source"}));
    // Pressed before it has drawn itself, the source would start no drag.
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.canReadLine(); }, 10000) &&
                source.readLine() == "ready\n");

    const QPoint target = window.input_label()->mapToGlobal(window.input_label()->rect().center());
    const QString x = QString::number(target.x());
    const QString y = QString::number(target.y());
    // Press in the source, travel in steps (drags start after some movement), release over
    // the window's input label.
    ASSERT_TRUE(xdotool({"mousemove", "60", "60", "mousedown", "1", "sleep", "0.3",
                         "mousemove", "90", "90", "sleep", "0.3",
                         "mousemove", "200", "150", "sleep", "0.3",
                         "mousemove", x, y, "sleep", "0.5",
                         "mousemove", QString::number(target.x() + 4), y, "sleep", "0.5",
                         "mouseup", "1"}));

    const QString wanted = QString::fromStdString(video.string());
    for (int waited = 0; waited < 10000 && window.input_label()->text() != wanted; waited += 50)
        QTest::qWait(50);
    EXPECT_EQ(window.input_label()->text().toStdString(), video.string())
        << test::log_text(window);
    EXPECT_TRUE(window.button("Analyze Video")->isEnabled());
    for (int waited = 0; waited < 5000 && source.state() != QProcess::NotRunning; waited += 50)
        QTest::qWait(50);
    EXPECT_EQ(source.state(), QProcess::NotRunning) << "the drag ended in the source too";
    if (source.state() != QProcess::NotRunning)
        source.kill();
}

}  // namespace
