// elvora-desktop: the desktop program.
#include <cstdlib>

#include <QApplication>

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
    return QApplication::exec();
}
