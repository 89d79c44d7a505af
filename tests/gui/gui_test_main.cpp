// The main of the desktop program's test programs: the application object on the test program's
// platform (offscreen, or xcb under Xvfb; QT_QPA_PLATFORM overrides it), then every test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QStyle>

// Screenshots (scripts/screenshots.sh) ask for a palette; the window follows it.
void apply_requested_palette() {
    const QByteArray wanted = qgetenv("ELVORA_PALETTE");
    if (wanted != "dark" && wanted != "light")
        return;
    QApplication::setStyle("Fusion");
    QPalette palette = QApplication::style()->standardPalette();
    if (wanted == "dark") {
        palette.setColor(QPalette::Window, QColor("#2b2b2e"));
        palette.setColor(QPalette::WindowText, QColor("#f2f2f2"));
        palette.setColor(QPalette::Base, QColor("#1e1e20"));
        palette.setColor(QPalette::AlternateBase, QColor("#2b2b2e"));
        palette.setColor(QPalette::Text, QColor("#f2f2f2"));
        palette.setColor(QPalette::PlaceholderText, QColor("#a0a0a6"));
        palette.setColor(QPalette::Button, QColor("#3a3a3c"));
        palette.setColor(QPalette::ButtonText, QColor("#f2f2f2"));
        palette.setColor(QPalette::ToolTipBase, QColor("#3a3a3c"));
        palette.setColor(QPalette::ToolTipText, QColor("#f5f5f7"));
        palette.setColor(QPalette::Highlight, QColor("#2f6db5"));
        palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    }
    QApplication::setPalette(palette);
}

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", ELVORA_TEST_PLATFORM);
    QApplication application(argc, argv);
    apply_requested_palette();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
