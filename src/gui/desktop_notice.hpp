// A desktop notification (org.freedesktop.Notifications on the session bus) that says how a
// long run ended while the user was in another window; activating it raises Elvora. Sent
// without waiting: with no notification server, nothing is shown and nothing is said.
#pragma once

#include <QObject>
#include <QString>

namespace elvora::gui {

class DesktopNotice : public QObject {
    Q_OBJECT

  public:
    explicit DesktopNotice(QObject* parent = nullptr);
    void show(const QString& text);

  signals:
    void activated();  // the user chose the notification

  private slots:
    void on_action(uint id, const QString& action);

  private:
    uint shown_id_ = 0;  // the server's id of the last notification, 0 before its answer
};

}  // namespace elvora::gui
