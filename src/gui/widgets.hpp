// Widget routines the desktop program's windows share: named buttons, the (light, dark)
// colour choice, announcements to assistive technology and trackpad scrolling.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

}  // namespace elvora::gui
