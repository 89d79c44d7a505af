// For the desktop program's tests: reading a widget as assistive technology does.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QWidget>

namespace elvora::test {

// The widget's name in the accessibility tree (what a screen reader says).
inline QString accessible_name(QWidget* widget) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name) : QString();
}

}  // namespace elvora::test
