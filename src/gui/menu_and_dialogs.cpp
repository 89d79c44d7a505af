// The menu bar (every main action with its shortcut, usable in the same states as its button),
// the API-key dialog and the one-time cloud-processing notice.
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "gui/main_window.hpp"
#include "gui/widgets.hpp"
#include "platform/app_paths.hpp"
#include "platform/words.hpp"
#include "system/keychain.hpp"
#include "system/prefs.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

// Every item goes through the local add, which files it in actions_ under its displayed text.
// action() and sync_menu_states() look items up by that same text, ellipsis character included, so
// a label changed here has to change there too.
void ElvoraApp::build_menu() {
    auto add = [this](QMenu* menu, const QString& text, const QKeySequence& keys,
                      std::function<void()> run) {
        auto* item = menu->addAction(text);
        item->setShortcut(keys);
        // With the application-wide context the keys also work while another window of the program
        // has the focus, such as the review window. That is one reason handlers below test the
        // state again instead of leaning on the item being greyed out.
        item->setShortcutContext(Qt::ApplicationShortcut);
        // The lambda keeps its own copy of run, because the parameter is gone long before the item
        // is triggered.
        connect(item, &QAction::triggered, this, [run] { run(); });
        actions_[text] = item;
        return item;
    };
    QMenu* file = menuBar()->addMenu("&File");
    // Presses the button instead of repeating its work, so menu and button share one path. Qt
    // ignores click() on a disabled button, which adds a second guard to idle_main().
    add(file, "Open Video\u2026", QKeySequence::Open, [this] {
        if (idle_main())
            browse_button_->click();
    });
    add(file, "Choose Folder\u2026", QKeySequence("Ctrl+Alt+O"), [this] {
        if (idle_main())
            choose_folder_button_->click();
    });
    add(file, "Open Saved Review\u2026", QKeySequence("Ctrl+Shift+O"),
        [this] { open_review_file(); });
    file->addSeparator();
    add(file, "New Project", QKeySequence::New, [this] {
        if (idle_main())
            new_project();
    });
    file->addSeparator();
    add(file, "Settings\u2026", QKeySequence("Ctrl+,"), [this] { show_settings(); });
    file->addSeparator();
    add(file, "Quit", QKeySequence::Quit, [this] { close(); });

    QMenu* actions = menuBar()->addMenu("&Actions");
    // Needs both a chosen input and an idle window; Mix Audio below asks for a review document
    // instead of an input.
    add(actions, "Analyze Video", QKeySequence("Ctrl+R"), [this] {
        if (input_path_ && idle_main())
            run_analyze();
    });
    add(actions, "Open Review", QKeySequence("Ctrl+E"), [this] { open_review_ui(); });
    add(actions, "Mix Audio", QKeySequence("Ctrl+Shift+M"), [this] {
        if (review_path_ && idle_main())
            run_mix();
    });
    add(actions, "Process (No Review)", QKeySequence("Ctrl+Shift+R"), [this] {
        if (input_path_ && idle_main())
            run_process();
    });
    actions->addSeparator();
    // The one item here with the opposite condition: it acts while a run is going and is greyed
    // out otherwise.
    add(actions, "Cancel", QKeySequence("Ctrl+."), [this] {
        if (running())
            cancel();
    });

    QMenu* help = menuBar()->addMenu("&Help");
    add(help, "User Guide", QKeySequence::HelpContents, [this] { open_help(); });
    add(help, "Check for Updates", QKeySequence(), [this] { check_for_updates_background(); });
    add(help, "About Elvora", QKeySequence(), [this] {
        QMessageBox::about(this, "About Elvora",
                           QString("Elvora %1\nAudio description for recorded meetings, lectures "
                                   "and presentations.")
                               .arg(QString::fromStdString(std::string(config::APP_VERSION))));
    });
    // The menu bar's own overflow button, shown when the window is too narrow for every menu.
    if (auto* more = menuBar()->findChild<QWidget*>("qt_menubar_ext_button"))
        more->setAccessibleName("More menus");
    // Has to come after the last add: it dereferences the items it finds by text without a null
    // check.
    sync_menu_states();
}

// Uses find rather than the map's index operator, so asking for an unknown text answers null and
// does not leave an empty entry behind.
QAction* ElvoraApp::action(const QString& text) const {
    auto it = actions_.find(text);
    return it == actions_.end() ? nullptr : it->second;
}

// Items do not follow the window's state by themselves: call this after a run starts or ends and
// after input_path_ or review_path_ changes. For example, when idle with a video chosen but no
// review, Analyze and Process are enabled while Mix Audio and Cancel are not. Before build_menu()
// has filled actions_, it returns at once.
void ElvoraApp::sync_menu_states() {
    if (actions_.empty())
        return;
    const bool idle = !running();
    action("Analyze Video")->setEnabled(idle && input_path_.has_value());
    action("Process (No Review)")->setEnabled(idle && input_path_.has_value());
    action("Open Review")->setEnabled(idle);
    action("Mix Audio")->setEnabled(idle && review_path_.has_value());
    action("Cancel")->setEnabled(running());
    action("Open Video\u2026")->setEnabled(idle);
    action("Choose Folder\u2026")->setEnabled(idle);
    action("Open Saved Review\u2026")->setEnabled(idle);
    action("New Project")->setEnabled(idle);
    action("Settings\u2026")->setEnabled(idle);
}

// A key store that throws is treated like one without a key: both end at the key dialog. The
// dialog does not block, so false is returned while it is still open, and saving a key there does
// not resume what the caller was about to start.
bool ElvoraApp::check_api_key() {
    std::optional<std::string> key;
    try {
        key = keychain::get_api_key();
    } catch (const std::exception&) {
    }
    if (key && !key->empty()) {
        log(fmt::format("Gemini API key loaded from {}.", platform::KEY_STORE));
        // Read here, on the interface thread: the key store answers through its event loop,
        // which a worker thread does not run.
        std::lock_guard lock(handover_);
        run_key_ = std::move(key);
        return true;
    }
    show_key_dialog();
    return false;
}

// The dialog lives on the heap and deletes itself on closing, because show() returns at once and
// this method ends while the dialog is still up. Being modal, it still blocks input to the main
// window.
void ElvoraApp::show_key_dialog() {
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Gemini API Key Required");
    dialog->setFixedSize(500, 220);
    dialog->setModal(true);
    auto* column = new QVBoxLayout(dialog);
    auto* welcome = new QLabel("<b style='font-size:16pt'>Welcome to Elvora</b>", dialog);
    welcome->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(
        QString::fromStdString(fmt::format("Enter your Gemini API key to get started.\nIt will "
                                           "be saved securely in {}.",
                                           platform::KEY_STORE_SECURELY)),
        dialog);
    text->setAlignment(Qt::AlignCenter);
    auto* entry = new QLineEdit(dialog);
    entry->setEchoMode(QLineEdit::Password);
    entry->setFixedWidth(400);
    entry->setPlaceholderText("Paste your Gemini API key here");
    entry->setAccessibleName("Gemini API key");
    auto* message = new QLabel(dialog);
    // Lightness runs from 0 to 255. A window colour of #202020 has lightness 32, below 128, so the
    // message takes the paler red that reads better on a dark ground.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    message->setStyleSheet(dark ? "color: #ff6666;" : "color: #cc3333;");
    message->setAccessibleName("Key problem");
    auto* save = new QPushButton("Save && Continue", dialog);
    save->setFixedWidth(150);
    save->setAccessibleName("Save & Continue");  // "&&" shows one ampersand, not a mnemonic
    for (QWidget* widget : {static_cast<QWidget*>(welcome), static_cast<QWidget*>(text)})
        column->addWidget(widget);
    column->addWidget(entry, 0, Qt::AlignCenter);
    column->addWidget(message, 0, Qt::AlignCenter);
    column->addWidget(save, 0, Qt::AlignCenter);
    // Shared by the button and the Enter key. Spaces around a pasted key are dropped first, so an
    // entry of nothing but spaces counts as empty and does not reach the key store.
    auto submit = [this, dialog, entry, message] {
        const std::string key = entry->text().trimmed().toStdString();
        if (key.empty()) {
            announce(message, "Please enter a key.");
            return;
        }
        try {
            keychain::save_api_key(key);
        } catch (const keychain::KeyStoreError& e) {
            // The dialog stays open with the key typed, so the user can start or unlock the
            // key store and press the button again; the whole reason goes to the log.
            log(std::string("ERROR: ") + e.what());
            announce(message, "Not saved: the key store did not answer. See the log.");
            return;
        }
        log(fmt::format("Gemini API key saved to {}.", platform::KEY_STORE));
        dialog->accept();
    };
    connect(save, &QPushButton::clicked, dialog, submit);
    connect(entry, &QLineEdit::returnPressed, dialog, submit);
    QWidget::setTabOrder(entry, save);
    // Centres the dialog over the main window: with the window at x 100 and 1100 wide, it lands at
    // 100 + (1100 - 500) / 2 = 400. The 500 and 220 must match setFixedSize above.
    dialog->move(x() + (width() - 500) / 2, y() + (height() - 220) / 2);
    dialog->show();
    entry->setFocus();
}

// True when the current notice has been accepted, earlier or just now. Acceptance is stored as a
// version number, so raising CLOUD_NOTICE_VERSION shows the notice again to everyone who accepted
// an older one.
bool ElvoraApp::confirm_cloud_disclosure() {
    const auto preferences = prefs::load();
    int accepted = 0;
    // The version entry wins when present, and a value that is not an integer counts as 0. Without
    // it, the plain yes/no entry counts as version 1, which is below 2, so that user is asked
    // again.
    if (preferences.contains("cloud_disclosure_version")) {
        const auto& version = preferences["cloud_disclosure_version"];
        accepted = version.is_number_integer() ? version.get<int>() : 0;
    } else if (preferences.value("cloud_disclosure_ack", nlohmann::json()) == true) {
        accepted = 1;
    }
    if (accepted >= CLOUD_NOTICE_VERSION)
        return true;
    const QString text =
        "To generate descriptions, Elvora uploads still images extracted from your video "
        "(roughly one frame every few seconds), plus short text prompts, to Google's Gemini API "
        "over HTTPS using your API key.\n\n"
        "The video and audio themselves are never uploaded, but the extracted frames can show "
        "anything visible on screen. The audio is transcribed on this computer, and short "
        "excerpts of that text go with each frame. Do not process confidential or restricted "
        "footage unless Gemini has been approved for that content.\n\n"
        "Google's handling of API data is described in the Gemini API terms "
        "(https://ai.google.dev/gemini-api/terms).\n\n"
        "Continue? This notice is shown only once.";
    const auto answer = QMessageBox::question(this, "Cloud Processing Notice", text,
                                              QMessageBox::Ok | QMessageBox::Cancel);
    if (answer != QMessageBox::Ok)
        return false;
    // Accepted for this run even when it cannot be remembered (the log says why).
    save_preferences(
        {{"cloud_disclosure_ack", true}, {"cloud_disclosure_version", CLOUD_NOTICE_VERSION}});
    return true;
}

// Opens the first candidate that exists, so the installed copy wins over the one in the source
// tree. The check reports trouble through an error code and does not throw; a place that cannot be
// examined is passed over.
void ElvoraApp::open_help() {
    // Installed beside the program's share folder; in a development tree, its source.
    std::vector<fs::path> places;
    // Two levels matter here: a program in /opt/elvora/bin looks for
    // /opt/elvora/share/elvora/help.html.
    const fs::path program_dir = QCoreApplication::applicationDirPath().toStdString();
    places.push_back(program_dir.parent_path() / "share" / "elvora" / "help.html");
    if (auto root = platform::development_root())
        places.push_back(*root / "src" / "gui" / "help.html");
    for (const auto& place : places) {
        std::error_code error;
        if (fs::exists(place, error)) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(place.string())));
            return;
        }
    }
    log("Help file not found.");
}

}  // namespace elvora::gui
