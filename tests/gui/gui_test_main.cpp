// The main of the desktop program's test programs: the application object on the test program's
// platform (offscreen, or xcb under Xvfb; QT_QPA_PLATFORM overrides it), then every test.
#include <gtest/gtest.h>

#include <utility>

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
        const std::pair<QPalette::ColorRole, const char*> dark[] = {
            {QPalette::Window, "#2b2b2e"},          {QPalette::WindowText, "#f2f2f2"},
            {QPalette::Base, "#1e1e20"},            {QPalette::AlternateBase, "#2b2b2e"},
            {QPalette::Text, "#f2f2f2"},            {QPalette::PlaceholderText, "#a0a0a6"},
            {QPalette::Button, "#3a3a3c"},          {QPalette::ButtonText, "#f2f2f2"},
            {QPalette::ToolTipBase, "#3a3a3c"},     {QPalette::ToolTipText, "#f5f5f7"},
            {QPalette::Highlight, "#2f6db5"},       {QPalette::HighlightedText, "#ffffff"}};
        for (const auto& [role, colour] : dark)
            palette.setColor(role, QColor(colour));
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
