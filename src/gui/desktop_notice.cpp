/*
 * Sends notices over the session bus and turns a click on the latest one into activated(). show()
 * passes shown_id_ as the notification to replace, and the server's answer updates it. on_action()
 * compares ids because the signal can concern another program's notification.
 */
#include "gui/desktop_notice.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace elvora::gui {

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";

}  // namespace

DesktopNotice::DesktopNotice(QObject* parent) : QObject(parent) {
    QDBusConnection::sessionBus().connect(kService, kPath, kInterface, "ActionInvoked", this,
                                          SLOT(on_action(uint, QString)));
}

void DesktopNotice::show(const QString& text) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // app name, replaces id, icon, summary, body, actions (key, label), hints, time-out (-1:
    // the server's default)
    call << QString("Elvora") << shown_id_ << QString("elvora") << QString("Elvora") << text
         << QStringList{"default", "Show Elvora"} << QVariantMap() << -1;
    auto* answer =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                // The answer arrives later through the event loop. An error, such as no server on
                // the bus, keeps the earlier id.
                QDBusPendingReply<uint> reply = *finished;
                if (!reply.isError())
                    shown_id_ = reply.value();
                finished->deleteLater();
            });
}

void DesktopNotice::on_action(uint id, const QString& action) {
    // 0 means that no id is known yet, so no action is taken as ours.
    if (shown_id_ != 0 && id == shown_id_ && action == "default")
        emit activated();
}

}  // namespace elvora::gui
