// Widget routines the desktop program's windows share: named buttons, the (light, dark)
// colour choice, announcements to assistive technology and trackpad scrolling.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

class QAbstractScrollArea;
class QLabel;
class QObject;
class QPalette;
class QPushButton;
class QWidget;

namespace elvora::gui {

QString q(const std::string& text);

// A button with a fixed width, named for assistive technology by its label.
QPushButton* make_button(const QString& text, int width, QWidget* parent);

bool is_dark(const QPalette& palette);

// The light or the dark colour of a pair, by the palette in use.
QString pick_colour(bool dark, const char* light, const char* dark_colour);

// Shows text on the label and tells assistive technology, so a screen reader hears it.
void announce(QLabel* label, const QString& text, const QString& name_prefix = QString());

// The scroll of one wheel event by the trackpad rule: the low 16 bits of the vertical delta
// as a signed number, scrolled by minus a third of it (toward zero), so -2..2 move nothing.
int trackpad_scroll_amount(int vertical_delta);

// Every wheel event over the panel (or anything inside it) while it is shown scrolls the panel
// by the rule above and goes no further; elsewhere wheels do what they always do. The rule
// lives as long as the panel.
void fix_trackpad_scroll(QAbstractScrollArea* panel);

// What a window shares with its detached workers: the window sets closed under the lock when
// it goes, so a worker holding the guard never posts to a window that is gone.
struct PostGuard {
    std::mutex mutex;
    bool closed = false;
};
// Queues task for target's thread unless the guard is closed.
void post_guarded(const std::shared_ptr<PostGuard>& guard, QObject* target,
                  std::function<void()> task);
// Closes the guard: nothing more is posted through it.
void close_guard(PostGuard& guard);

// The background work of one window, on threads that it owns: each task runs on a thread of
// its own, and the window stops them all before it goes. Stopping closes the guard first, so a
// task that ends meanwhile posts nothing to the window, then waits for every thread: none
// outlives the window, or the program. Used from the interface thread only.
class WindowWorkers {
  public:
    explicit WindowWorkers(std::shared_ptr<PostGuard> guard = std::make_shared<PostGuard>());
    ~WindowWorkers();
    WindowWorkers(const WindowWorkers&) = delete;
    WindowWorkers& operator=(const WindowWorkers&) = delete;

    // What the tasks post through.
    const std::shared_ptr<PostGuard>& guard() const { return guard_; }
    // Set once stopping began: a long task asks it between its steps and gives up.
    bool stopping() const;
    // Runs task on a thread of its own; the threads of tasks that have ended are joined here.
    void start(std::function<void()> task);
    // Closes the guard and waits for every task; nothing can be started afterwards.
    void stop();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::shared_ptr<PostGuard> guard_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> workers_;
};

}  // namespace elvora::gui
