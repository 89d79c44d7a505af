// For the desktop program's tests: reading a widget as assistive technology does.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace elvora::test {

// The widget's name in the accessibility tree (what a screen reader says).
inline QString accessible_name(QWidget* widget) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name) : QString();
}

// The controls under root that a screen reader would announce without a name, each as its
// class and its object name or text; empty when every control is named.
inline std::vector<std::string> unnamed_controls(QWidget* root) {
    std::vector<std::string> unnamed;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        const bool control =
            qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ||
            qobject_cast<QProgressBar*>(widget) || qobject_cast<QScrollArea*>(widget);
        if (!control || !accessible_name(widget).trimmed().isEmpty())
            continue;
        const QString label = widget->objectName().isEmpty()
                                  ? widget->property("text").toString()
                                  : widget->objectName();
        unnamed.push_back(std::string(widget->metaObject()->className()) + " '" +
                          label.toStdString() + "'");
    }
    return unnamed;
}

}  // namespace elvora::test
