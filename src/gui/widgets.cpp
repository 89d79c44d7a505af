/*
 * Gives the windows their small shared widget helpers and the machinery for background work that
 * reports back to a window. A task started through WindowWorkers runs on its own thread and sends
 * results with post_guarded, which queues them for the target's thread while the shared guard is
 * open. Stopping raises the stop flag, closes the guard and then joins the threads, in that order.
 * Trackpad scrolling works separately, through an event filter on the whole application.
 */
#include "gui/widgets.hpp"

#include <algorithm>
#include <cstdint>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

#include "system/subprocess_tracker.hpp"

namespace elvora::gui {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QPushButton* make_button(const QString& text, int width, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(width);
    button->setAccessibleName(text);
    return button;
}

// Lightness runs from 0 to 255, so the window colour counts as dark in the lower half.
bool is_dark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QString pick_colour(bool dark, const char* light, const char* dark_colour) {
    return QString(dark ? dark_colour : light);
}

// The prefix goes into the accessible name only: a screen reader hears it before the text, while
// the label shows the text alone.
void announce(QLabel* label, const QString& text, const QString& name_prefix) {
    label->setText(text);
    label->setAccessibleName(name_prefix.isEmpty() ? text : name_prefix + text);
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

// A delta of 120 gives -40. A delta of 65416 has the low bits of -120, so it gives 40, the
// opposite way.
int trackpad_scroll_amount(int vertical_delta) {
    const auto amount =
        static_cast<std::int16_t>(static_cast<std::uint32_t>(vertical_delta) & 0xFFFF);
    return -(amount / 3);
}

namespace {

// Parented to the panel, so it goes when the panel goes (Qt drops a deleted filter).
class TrackpadScroll : public QObject {
  public:
    explicit TrackpadScroll(QAbstractScrollArea* panel) : QObject(panel), panel_(panel) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel || !panel_->isVisible())
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // The application filter also sees events sent to objects that are not widgets, such as
        // native windows, and to widgets elsewhere; those pass on untouched.
        if (widget == nullptr || (widget != panel_ && !panel_->isAncestorOf(widget)))
            return false;
        const int amount =
            trackpad_scroll_amount(static_cast<QWheelEvent*>(event)->angleDelta().y());
        if (amount != 0) {
            QScrollBar* bar = panel_->verticalScrollBar();
            bar->setValue(bar->value() + amount);
        }
        return true;
    }

  private:
    QAbstractScrollArea* panel_;
};

}  // namespace

// The lock is held across both the test and the queueing, so close_guard cannot slip in between
// them. Queueing returns without running the task, so a worker never waits here for the interface
// thread.
void post_guarded(const std::shared_ptr<PostGuard>& guard, QObject* target,
                  std::function<void()> task) {
    std::lock_guard lock(guard->mutex);
    if (!guard->closed)
        QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

void close_guard(PostGuard& guard) {
    std::lock_guard lock(guard.mutex);
    guard.closed = true;
}

WindowWorkers::WindowWorkers(std::shared_ptr<PostGuard> guard) : guard_(std::move(guard)) {}

WindowWorkers::~WindowWorkers() {
    stop();
}

bool WindowWorkers::stopping() const {
    return *stopping_;
}

void WindowWorkers::start(std::function<void()> task) {
    if (*stopping_)
        return;
    // Joins threads whose task has finished, so the list does not grow with each start. The flag
    // is set as the thread's last step, which keeps the join short.
    std::erase_if(workers_, [](Worker& worker) {
        if (!*worker.ended)
            return false;
        worker.thread.join();
        return true;
    });
    // Shared by the thread and its list entry, so the flag stays put when the vector moves its
    // entries.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([task = std::move(task), ended] {
                            // A window's own programs: a forced stop of a run spares them.
                            subprocess_tracker::keep_thread_outside_runs();
                            try {
                                task();
                            } catch (...) {
                                // A task reports its own failures; one that escapes must not
                                // end the program.
                            }
                            *ended = true;
                        }),
                        ended});
}

// The flag goes up first so that tasks polling stopping() can give up early. Joining cannot
// deadlock on a post, because posts only queue. A second call, such as the destructor's after an
// explicit stop, finds the list empty.
void WindowWorkers::stop() {
    *stopping_ = true;
    close_guard(*guard_);
    for (auto& worker : workers_) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
    workers_.clear();
}

void fix_trackpad_scroll(QAbstractScrollArea* panel) {
    // Watching the application sees the event before the widget under the pointer (a field
    // or a list inside the panel) takes it.
    qApp->installEventFilter(new TrackpadScroll(panel));
}

}  // namespace elvora::gui
