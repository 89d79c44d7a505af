// The desktop notification of a long run that ends while the user is in another program: a
// notification server of the test's own on the test's own session bus (dbus-run-session)
// records what it is asked to show, and activating the notification raises the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "support/desktop_window.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// What a notification server is asked: one body per notification; every one gets id 7.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    std::vector<QString> bodies;
    std::vector<QStringList> actions;

  public slots:
    uint Notify(const QString& /*app*/, uint /*replaces*/, const QString& /*icon*/,
                const QString& /*summary*/, const QString& body, const QStringList& offered,
                const QVariantMap& /*hints*/, int /*timeout*/) {
        bodies.push_back(body);
        actions.push_back(offered);
        return 7;
    }
};

// A file manager that takes a second and a half to answer "show this file".
class SlowFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    explicit SlowFileManager(QDBusConnection connection) : connection_(std::move(connection)) {}
    QStringList shown;
    bool answered = false;

  public slots:
    void ShowItems(const QStringList& uris, const QString& /*startup*/,
                   const QDBusMessage& message) {
        shown = uris;
        message.setDelayedReply(true);
        QTimer::singleShot(1500, this, [this, reply = message.createReply()] {
            connection_.send(reply);
            answered = true;
        });
    }

  private:
    QDBusConnection connection_;
};

class DesktopNoticeTest : public ::testing::Test {
  protected:
    DesktopNoticeTest() : server(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "notes")) {
        config::DESCRIBER = "local";  // no key store, nothing sent
        config::ACCESSIBILITY_SOUNDS = false;
        registered = server.isConnected() &&
                     server.registerObject("/org/freedesktop/Notifications", &notifications,
                                           QDBusConnection::ExportAllSlots) &&
                     server.registerService("org.freedesktop.Notifications");
        window = test::open_main_window();
    }
    ~DesktopNoticeTest() override {
        server.unregisterService("org.freedesktop.Notifications");
        server.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus("notes");
    }
    // A run that fails at once: the input is no video.
    void run_and_wait() {
        const fs::path not_video = dir / "minutes.mp4";
        test::write_file(not_video, "these are the minutes, not a video");
        window->set_input(not_video);
        QSignalSpy finished(window.get(), &gui::ElvoraApp::run_finished);
        window->run_analyze();
        ASSERT_TRUE(finished.wait(60000)) << test::log_text(*window);
    }
    // A call to the server on the window's own connection and its answer: a notification the
    // window sent before it has reached the server by then (one connection keeps its order).
    void bus_round_trip() {
        QDBusPendingCall ping = QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.DBus.Peer", "Ping"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ping.isFinished(); }, 10000));
        QApplication::processEvents();
    }
    // The user goes to another program: no window of Elvora is active.
    void leave_the_window() {
        window->hide();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isActiveWindow(); }, 5000));
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    FakeNotifications notifications;
    QDBusConnection server;
    bool registered = false;
    std::unique_ptr<gui::ElvoraApp> window;
};

TEST_F(DesktopNoticeTest, ALongRunEndingWhileTheUserIsElsewhereIsToldAndRaisesTheWindow) {
    ASSERT_TRUE(registered) << "the test's notification server is not on the session bus";
    window->set_notice_after(std::chrono::milliseconds(0));
    leave_the_window();
    run_and_wait();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !notifications.bodies.empty(); }, 10000));
    ASSERT_EQ(notifications.bodies.size(), 1u);
    const std::string log = test::log_text(*window);
    const std::string body = notifications.bodies[0].toStdString();
    EXPECT_FALSE(body.empty());
    EXPECT_THAT(log, HasSubstr("ERROR: " + body)) << "the notification says the run's error";
    EXPECT_EQ(notifications.actions[0], (QStringList{"default", "Show Elvora"}));

    // Chosen in the notification: the server says so, and the window comes back.
    QDBusMessage chosen = QDBusMessage::createSignal(
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    chosen << 7u << QString("default");
    ASSERT_TRUE(server.send(chosen));
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 10000));
}

TEST_F(DesktopNoticeTest, ARunWatchedInTheWindowIsNotToldOf) {
    ASSERT_TRUE(registered);
    window->set_notice_after(std::chrono::milliseconds(0));
    window->showNormal();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 10000));
    run_and_wait();
    bus_round_trip();
    EXPECT_TRUE(window->isActiveWindow());
    EXPECT_TRUE(notifications.bodies.empty());
}

TEST_F(DesktopNoticeTest, AShortRunIsNotToldOf) {
    ASSERT_TRUE(registered);
    struct Case {
        const char* name;
        std::chrono::milliseconds after;
        bool away;
    };
    for (const Case& c : {Case{"short run", std::chrono::hours(1), true}}) {
        if (c.away)
            leave_the_window();
        window->set_notice_after(c.after);
        run_and_wait();
        bus_round_trip();
        EXPECT_TRUE(notifications.bodies.empty()) << c.name;
        window->showNormal();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 10000));
    }
}

// Show in Folder asks the file manager without waiting for it: the window answers meanwhile.
TEST_F(DesktopNoticeTest, ShowInFolderDoesNotHoldTheWindowWhileTheFileManagerAnswers) {
    QDBusConnection files = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "files");
    SlowFileManager manager(files);
    ASSERT_TRUE(files.registerObject("/org/freedesktop/FileManager1", &manager,
                                     QDBusConnection::ExportAllSlots) &&
                files.registerService("org.freedesktop.FileManager1"));
    const fs::path made = dir / "talk_elvora_standard.mp3";
    test::write_file(made, "x");
    window->show_output_files({made});
    auto* button = window->output_strip()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    const int stall = test::longest_stall_ms([&] { button->click(); },
                                             [&] { return manager.answered; }, 10000);
    EXPECT_GE(stall, 0) << "the file manager was never asked";
    EXPECT_LT(stall, 1000) << "the window waited on the bus";
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(QString::fromStdString(made.string()))
                                             .toString()});
    files.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("files");
}

}  // namespace

#include "test_desktop_notice.moc"
