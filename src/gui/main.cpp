// elvora-desktop: the desktop program.
#include <cstdlib>

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <vector>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "platform/openmp_limit.hpp"
#include "system/prefs.hpp"

int main(int argc, char** argv) {
    elvora::platform::limit_openmp_threads(argv);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Elvora");
    elvora::config::apply_saved_settings(elvora::prefs::load());
    elvora::gui::ElvoraApp window;
    window.show();
    // Paths given to the program (the file manager's "Open With") are taken once the window
    // is up.
    std::vector<std::filesystem::path> paths;
    for (const QString& argument : QApplication::arguments().mid(1))
        paths.emplace_back(argument.toStdString());
    QTimer::singleShot(0, &window, [&window, paths] { window.open_paths(paths); });
    return QApplication::exec();
}
