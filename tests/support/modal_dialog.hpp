// For the desktop program's tests: answering a modal dialog. The call that opens one returns only
// when it closes, so the answer is set up before: a timer looks for the dialog every 20 ms
// until it is up (however slow the machine), acts on it once and goes. It lives with `context`,
// so a dialog that never came cannot be answered by a later one of another case.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <memory>

namespace elvora::test {

// How long a dialog may take to come up before the timer gives up (the test then waits for
// ctest's limit in the call that opened it, and fails there by name).
inline constexpr int MODAL_WAIT_MS = 60000;

template <typename Dialog = QDialog, typename Act>
void when_modal_shows(QObject* context, Act act) {
    auto* poll = new QTimer(context);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, waited, act]() mutable {
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        } else if ((*waited += poll->interval()) > MODAL_WAIT_MS) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(20);
}

}  // namespace elvora::test
