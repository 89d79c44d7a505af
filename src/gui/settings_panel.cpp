/*
 * Builds a scrolling form of settings, fills it from the configuration, and writes it back when
 * the user applies it. build() creates the widgets and records them in maps by setting name;
 * apply_settings() reads them through those maps, checks all values, then stores them. Slow work
 * (reading the key store, listing voices, testing the key or a voice) runs on workers_, and
 * results that touch widgets are posted back to the interface thread. The widgets must exist
 * before any such result arrives, so build() runs first. The destructor stops the player and the
 * workers while the members they use still exist.
 */
#include "gui/settings_panel.hpp"

#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/describers/gemini_api.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "gui/main_window.hpp"
#include "gui/widgets.hpp"
#include "platform/words.hpp"
#include "speech/tts.hpp"
#include "system/keychain.hpp"
#include "system/prefs.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/temporary_folder.hpp"

namespace elvora::gui {

namespace {

// The numbers of "Gaps & Timing" before the frame intervals, and of "Dedup & Categories".
const std::vector<std::pair<const char*, const char*>> kTimingFields = {
    {"Standard Min Gap (ms):", "STANDARD_MIN_GAP_MS"},
    {"Extended Min Gap (ms):", "EXTENDED_MIN_GAP_MS"},
    {"TTS WPM Estimate:", "TTS_WPM_ESTIMATE"},
    {"API Call Delay (s):", "GEMINI_API_DELAY_SECONDS"},
};
// Row order here is also checking order: number_field() appends each key to number_order_ as
// build() walks the table, and apply_settings() follows that list. Each label must end in a colon,
// because its last character is cut off for the accessible name.
const std::vector<std::pair<const char*, const char*>> kDedupFields = {
    {"Hash Distance:", "HASH_DISTANCE_THRESHOLD"},
    {"Hash Dedup Window (s):", "HASH_DEDUP_TIME_WINDOW_SECONDS"},
    {"Text Similarity:", "TEXT_SIMILARITY_THRESHOLD"},
    {"Lower Third Min Gap (ms):", "LOWER_THIRD_MIN_GAP_MS"},
    {"Lower Third Suppress (s):", "LOWER_THIRD_SUPPRESS_SECONDS"},
    {"Consolidation Window (s):", "CONSOLIDATION_WINDOW_SECONDS"},
    {"Speaker Suppress (s):", "SPEAKER_SUPPRESS_SECONDS"},
    {"Max Speaker Descriptions:", "SPEAKER_MAX_DESCRIPTIONS"},
    {"Unknown Frame Interval (s):", "UNKNOWN_THIN_INTERVAL_SECONDS"},
    {"Max Scene Descriptions:", "SCENE_DEDUP_MAX"},
};

// A setting as its field shows it: reals keep their decimal point (-40 shows as -40.0).
QString field_text(const std::string& setting) {
    // The setting is a variant. Only a double takes the format_real path; whole numbers and other
    // types go through format_setting.
    const auto value = config::get_setting(setting);
    if (const auto* real = std::get_if<double>(&value))
        return q(format_real(*real));
    return q(config::format_setting(value));
}

// For text settings only: std::get throws std::bad_variant_access when the setting holds another
// type.
QString text_setting(const std::string& setting) {
    return q(std::get<config::Text>(config::get_setting(setting)));
}

// For on/off settings only; as with text_setting, a setting of another type throws.
bool flag_setting(const std::string& setting) {
    return std::get<bool>(config::get_setting(setting));
}

QLabel* grey_hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet("color: grey;");
    QFont face = label->font();
    face.setPointSize(11);
    label->setFont(face);
    label->setWordWrap(true);
    return label;
}

// These two texts are shown as an empty field with its placeholder, and an empty field is turned
// back into them on apply. Both directions must use the same constants, or an untouched field
// would change the setting.
const char* const kIntroDefault = "Video Open";
const char* const kOutroDefault = "Video Credits";

}  // namespace

// load_stored_choices() comes second because its result is written into key_entry_ and
// voice_menu_, which are null until build() has run.
SettingsPanel::SettingsPanel(ElvoraApp* app) : QWidget(app), app_(app) {
    build();
    load_stored_choices();
}

// One worker reads both the key and the voices and posts a single result. Each read has its own
// try block, so a key store that fails does not keep the voices from being listed.
void SettingsPanel::load_stored_choices() {
    // The key store and the synthesizer may take seconds to answer: the panel is up before.
    workers_.start([this, guard = workers_.guard()] {
        // Stays empty when no key is stored or the read fails; the entry is then left as it is.
        std::optional<std::string> stored;
        try {
            stored = keychain::get_api_key();
        } catch (const std::exception&) {
            // an unavailable key store shows an empty entry; Save reports the problem
        }
        // Stays empty when listing fails, and the menu then keeps just the configured voice that
        // build() put there.
        std::vector<std::string> voices;
        try {
            voices = tts::list_voices(true);
        } catch (const std::exception&) {
        }
        // The results are captured by value because the worker's own variables may be gone by the
        // time the interface thread runs this.
        post_guarded(guard, this, [this, stored, voices] {
            if (stored && key_entry_->text().isEmpty())  // nothing typed meanwhile
                key_entry_->setText(q(*stored));
            // The user may already have picked a voice, so the current choice is noted before the
            // list grows and set again afterwards.
            const QString chosen = voice_menu_->currentText();
            for (const auto& voice : voices) {
                // The configured voice is already in the menu, and this test keeps it from
                // appearing twice when the synthesizer lists it too.
                if (voice_menu_->findText(q(voice)) < 0)
                    voice_menu_->addItem(q(voice));
            }
            voice_menu_->setCurrentText(chosen);
            // Emitted even when both reads failed, so a listener waits for the end of loading, not
            // for its success.
            emit stored_choices_loaded();
        });
    });
}

SettingsPanel::~SettingsPanel() {
    // A key test ends with its request; a voice test as soon as its player is stopped.
    voice_player_.stop();
    // Done in the destructor's body, before any member is destroyed: the workers hold a pointer to
    // this panel, and a voice test also uses voice_player_.
    workers_.stop();
}

// Adds a bold heading across all four columns and moves row on, so the caller's next widget lands
// below it. The label begins as a child of the panel, but adding it to the grid moves it to the
// widget that the grid lays out.
QLabel* SettingsPanel::section(const QString& title, QGridLayout* grid, int& row) {
    auto* label = new QLabel(title, this);
    QFont face = label->font();
    face.setBold(true);
    face.setPointSize(13);
    label->setFont(face);
    label->setContentsMargins(0, 10, 0, 0);
    grid->addWidget(label, row++, 0, 1, 4);
    return label;
}

// Starts in column 1, so the hint lines up under the fields and not under their labels.
void SettingsPanel::hint(const QString& text, QGridLayout* grid, int& row) {
    grid->addWidget(grey_hint(text, this), row++, 1, 1, 3);
}

// Makes a label and field on one row and registers the field for apply_settings(). Needs a label
// that ends in a colon and a setting that field_text() can show.
QLineEdit* SettingsPanel::number_field(const QString& label, const std::string& setting,
                                       QGridLayout* grid, int& row) {
    auto* title = new QLabel(label, this);
    auto* entry = new QLineEdit(field_text(setting), this);
    entry->setFixedWidth(80);
    entry->setAccessibleName(label.chopped(1));  // the label without its colon
    title->setBuddy(entry);
    grid->addWidget(title, row, 0);
    grid->addWidget(entry, row++, 1, Qt::AlignLeft);
    fields_[setting] = entry;
    // fields_ is a map sorted by key, so the order of the form is kept separately here. It decides
    // which of several wrong numbers is reported first.
    number_order_.push_back(setting);
    return entry;
}

// Nests a four-column grid and a row of action buttons in a scroll area of fixed height. row is
// the next free grid row and is raised by whichever call finishes a row. Qt parents own the
// widgets; the pointers kept in members and maps only refer to them.
void SettingsPanel::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(300);
    scroll->setAccessibleName("Settings");
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    auto* grid = new QGridLayout();
    // Spare width goes to column 2, which keeps labels and narrow fields together on the left.
    grid->setColumnStretch(2, 1);
    column->addLayout(grid);
    int row = 0;

    // API & Model, and the describer choice that decides whether they are needed at all.
    section("API & Model", grid, row);
    auto* key_label = new QLabel("API Key:", body);
    key_entry_ = new QLineEdit(body);
    key_entry_->setEchoMode(QLineEdit::Password);
    key_entry_->setFixedWidth(250);
    key_entry_->setAccessibleName("Gemini API key");
    key_label->setBuddy(key_entry_);
    auto* save_key = make_button("Save", 60, body);
    save_key->setAccessibleName("Save API key");
    test_key_ = make_button("Test Key", 70, body);
    buttons_["Save"] = save_key;
    buttons_["Test Key"] = test_key_;
    connect(save_key, &QPushButton::clicked, this, [this] { save_api_key(); });
    connect(test_key_, &QPushButton::clicked, this, [this] { test_api_key(); });
    auto* key_row = new QHBoxLayout();
    key_row->addWidget(key_entry_);
    key_row->addWidget(save_key);
    key_row->addWidget(test_key_);
    key_row->addStretch(1);
    grid->addWidget(key_label, row, 0);
    grid->addLayout(key_row, row++, 1, 1, 3);
    auto* model_label = new QLabel("Gemini Model:", body);
    model_entry_ = new QLineEdit(text_setting("GEMINI_MODEL"), body);
    model_entry_->setFixedWidth(280);
    model_entry_->setAccessibleName("Gemini Model");
    model_label->setBuddy(model_entry_);
    // Registered for lookup but left out of number_order_: apply_settings() names the model
    // itself, and listing it there too would submit it twice.
    fields_["GEMINI_MODEL"] = model_entry_;
    grid->addWidget(model_label, row, 0);
    grid->addWidget(model_entry_, row++, 1, 1, 2, Qt::AlignLeft);
    hint("Recommended: gemini-3.6-flash  (cheaper: gemini-3.5-flash-lite)", grid, row);
    auto* describer_label = new QLabel("Describer:", body);
    describer_menu_ = new QComboBox(body);
    // The second argument is the value that gets stored. apply_settings() reads it through
    // currentData(), so the visible wording can change without touching saved settings.
    describer_menu_->addItem("Gemini (sends frames to Google)", "gemini");
    describer_menu_->addItem("On this computer (reads on-screen text only)", "local");
    // The index follows the order of the two addItem calls above. Any value other than "local"
    // shows as Gemini.
    describer_menu_->setCurrentIndex(config::DESCRIBER == "local" ? 1 : 0);
    describer_menu_->setAccessibleName("Describer");
    describer_label->setBuddy(describer_menu_);
    grid->addWidget(describer_label, row, 0);
    grid->addWidget(describer_menu_, row++, 1, 1, 2, Qt::AlignLeft);

    // Voice.
    section("Voice", grid, row);
    auto* voice_label = new QLabel("TTS Voice:", body);
    voice_menu_ = new QComboBox(body);
    voice_menu_->setFixedWidth(200);
    voice_menu_->setAccessibleName("TTS Voice");
    voice_label->setBuddy(voice_menu_);
    // The chosen voice now, the others once the synthesizer has listed them.
    voice_menu_->addItem(text_setting("TTS_VOICE"));
    voice_menu_->setCurrentText(text_setting("TTS_VOICE"));
    auto* test_voice_button = make_button("Test Voice", 80, body);
    buttons_["Test Voice"] = test_voice_button;
    connect(test_voice_button, &QPushButton::clicked, this, [this] { test_voice(); });
    auto* voice_row = new QHBoxLayout();
    voice_row->addWidget(voice_menu_);
    voice_row->addWidget(test_voice_button);
    voice_row->addStretch(1);
    grid->addWidget(voice_label, row, 0);
    grid->addLayout(voice_row, row++, 1, 1, 3);

    // Meeting audio.
    section("Meeting Audio", grid, row);
    const QString this_computer = q(std::string(platform::THIS_COMPUTER));
    const QString listen = QString("Listen to the meeting audio on %1").arg(this_computer);
    auto* transcript = new QCheckBox(listen, body);
    transcript->setAccessibleName(listen);
    transcript->setChecked(config::TRANSCRIPT_ENABLED);
    boxes_["TRANSCRIPT_ENABLED"] = transcript;
    grid->addWidget(transcript, row++, 0, 1, 4);
    const bool supported = transcript::is_supported();
    // Where transcription is not supported the box is greyed but keeps its tick, so applying the
    // settings passes the stored choice on unchanged.
    transcript->setEnabled(supported);
    transcript_hint_ = grey_hint(
        supported ? QString("Descriptions skip what the speaker already says. The audio is "
                            "transcribed on %1 and never uploaded; short excerpts of\nthe text go "
                            "to Gemini with each frame.")
                        .arg(this_computer)
                  : QString("Not available: %1.").arg(q(transcript::unsupported_reason())),
        body);
    // The explanation sits in a separate label, so it is also attached to the box for a screen
    // reader that lands there.
    transcript->setAccessibleDescription(transcript_hint_->text());
    grid->addWidget(transcript_hint_, row++, 0, 1, 4);
    transcript_hint_->setContentsMargins(20, 0, 0, 0);

    // Accessibility: applied at once.
    section("Accessibility", grid, row);
    sounds_box_ = new QCheckBox("Enable status sounds (for screen reader users)", body);
    sounds_box_->setAccessibleName(sounds_box_->text());
    sounds_box_->setChecked(config::ACCESSIBILITY_SOUNDS);
    // Connected after setChecked, so showing the stored state does not count as a change and write
    // the preferences.
    connect(sounds_box_, &QCheckBox::toggled, this, [this](bool on) {
        config::ACCESSIBILITY_SOUNDS = on;
        app_->save_preferences({{"accessibility_sounds", on}});
    });
    grid->addWidget(sounds_box_, row++, 0, 1, 4);

    // Silence detection.
    section("Silence Detection", grid, row);
    auto* threshold_label = new QLabel("<b>Threshold (dB):</b>", body);
    // Built by hand because the bold markup in the label would end up in the accessible name that
    // number_field() derives. The key is therefore not in number_order_, and apply_settings()
    // reads it by name.
    auto* threshold = new QLineEdit(field_text("SILENCE_NOISE_DB"), body);
    threshold->setFixedWidth(80);
    threshold->setAccessibleName("Threshold (dB)");
    threshold_label->setBuddy(threshold);
    fields_["SILENCE_NOISE_DB"] = threshold;
    grid->addWidget(threshold_label, row, 0);
    grid->addWidget(threshold, row++, 1, Qt::AlignLeft);
    hint("Start at -40 for rooms with HVAC/ambient noise", grid, row);

    // Video open and close.
    section("Video Open / Close", grid, row);
    // Adds the three rows for one end of the video: a box, a duration and a text, and returns the
    // text field. The duration joins number_order_ through number_field(); the box and the text
    // are read by name in apply_settings(). row is captured by reference, so the second call
    // continues below the first.
    auto open_close = [&](const char* enabled_key, const QString& box_text,
                          const char* duration_key, const QString& duration_label,
                          const char* text_key, const QString& text_label,
                          const QString& placeholder, const char* default_text) {
        auto* box = new QCheckBox(box_text, body);
        box->setAccessibleName(box_text);
        box->setChecked(flag_setting(enabled_key));
        boxes_[enabled_key] = box;
        grid->addWidget(box, row++, 0, 1, 4);
        number_field(duration_label, duration_key, grid, row);
        auto* label = new QLabel(text_label, body);
        auto* entry = new QLineEdit(body);
        entry->setFixedWidth(400);
        entry->setPlaceholderText(placeholder);
        entry->setAccessibleName(text_label.chopped(1));
        const QString current = text_setting(text_key);
        // A stored "Video Open" leaves the opening's field blank with its placeholder visible; any
        // other text is shown for editing.
        if (current != default_text)
            entry->setText(current);
        label->setBuddy(entry);
        fields_[text_key] = entry;
        grid->addWidget(label, row, 0);
        grid->addWidget(entry, row++, 1, 1, 3, Qt::AlignLeft);
        return entry;
    };
    intro_text_ = open_close("INTRO_ENABLED", "Include Open description", "INTRO_DURATION_SECONDS",
                             "Open Duration (s):", "INTRO_DESCRIPTION", "Open Text:",
                             "Describe what viewers see during the opening...", kIntroDefault);
    outro_text_ =
        open_close("OUTRO_ENABLED", "Include Close description", "OUTRO_DURATION_SECONDS",
                   "Close Duration (s):", "OUTRO_DESCRIPTION", "Close Text:",
                   "Describe what viewers see during the credits...", kOutroDefault);
    auto* keep_audio = new QCheckBox("Keep the original audio as a second track of the standard "
                                     "video",
                                     body);
    keep_audio->setAccessibleName(keep_audio->text());
    keep_audio->setChecked(config::KEEP_ORIGINAL_AUDIO);
    boxes_["KEEP_ORIGINAL_AUDIO"] = keep_audio;
    grid->addWidget(keep_audio, row++, 0, 1, 4);

    // Advanced settings: always applied, shown on request.
    advanced_button_ = make_button("Show Advanced Settings", 180, body);
    advanced_button_->setProperty("role", "grey");
    // The lookup name stays this first caption, even after toggle_advanced() has changed the text
    // on the button.
    buttons_["Show Advanced Settings"] = advanced_button_;
    connect(advanced_button_, &QPushButton::clicked, this, [this] { toggle_advanced(); });
    grid->addWidget(advanced_button_, row++, 0, 1, 2, Qt::AlignLeft);
    // The advanced fields are created now, though hidden, because apply_settings() reads every key
    // in number_order_ with at(), which throws for a missing one.
    advanced_ = new QWidget(body);
    auto* advanced_grid = new QGridLayout(advanced_);
    advanced_grid->setContentsMargins(0, 0, 0, 0);
    advanced_grid->setColumnStretch(3, 1);
    int advanced_row = 0;
    section("Gaps & Timing", advanced_grid, advanced_row);
    for (const auto& [label, key] : kTimingFields)
        number_field(label, key, advanced_grid, advanced_row);
    auto* interval_label = new QLabel("Frame check interval:", advanced_);
    auto* intervals = new QHBoxLayout();
    // Two fields share one row here, so number_field() cannot be used; the loop does the same
    // registration itself. The shorter-video interval comes first and is checked first.
    for (const auto& [key, unit] :
         {std::pair{"FRAME_INTERVAL_SECONDS", "s (under 1hr)"},
          std::pair{"FRAME_INTERVAL_LONG_VIDEO_SECONDS", "s (over 1hr)"}}) {
        auto* entry = new QLineEdit(field_text(key), advanced_);
        entry->setFixedWidth(50);
        // Spells the unit out for speech: "s (under 1hr)" is read as "seconds (under 1hr)".
        entry->setAccessibleName(QString("Frame check interval, %1").arg(unit).replace(
            "s (", "seconds ("));
        fields_[key] = entry;
        number_order_.push_back(key);
        intervals->addWidget(entry);
        intervals->addWidget(new QLabel(unit, advanced_));
    }
    intervals->addStretch(1);
    interval_label->setBuddy(fields_["FRAME_INTERVAL_SECONDS"]);
    advanced_grid->addWidget(interval_label, advanced_row, 0);
    advanced_grid->addLayout(intervals, advanced_row++, 1, 1, 3);
    section("Dedup & Categories", advanced_grid, advanced_row);
    for (const auto& [label, key] : kDedupFields)
        number_field(label, key, advanced_grid, advanced_row);
    // The explicit hide sets the state that toggle_advanced() tests, so the first click shows the
    // area.
    advanced_->hide();
    grid->addWidget(advanced_, row++, 0, 1, 4);

    // Updates.
    section("Updates", grid, row);
    auto* version = new QLabel(QString("Elvora v%1").arg(q(config::APP_VERSION)), body);
    auto* check_updates = make_button("Check for Updates", 140, body);
    buttons_["Check for Updates"] = check_updates;
    update_result_ = grey_hint("", body);
    update_result_->setAccessibleName("Update check result");
    // The label is handed to the main window, which runs the update check.
    connect(check_updates, &QPushButton::clicked, this,
            [this] { app_->check_for_updates_manual(update_result_); });
    auto* update_row = new QHBoxLayout();
    update_row->addWidget(version);
    update_row->addWidget(check_updates);
    update_row->addWidget(update_result_, 1);
    grid->addLayout(update_row, row++, 0, 1, 4);

    // Apply and restore.
    auto* apply = make_button("Apply Settings", 140, body);
    apply->setProperty("role", "go");
    auto* restore = make_button("Restore Defaults", 140, body);
    restore->setProperty("role", "grey");
    buttons_["Apply Settings"] = apply;
    buttons_["Restore Defaults"] = restore;
    connect(apply, &QPushButton::clicked, this, [this] { apply_settings(); });
    // The main window is the context object and the handler holds only app, so it uses nothing of
    // this panel while it runs.
    connect(restore, &QPushButton::clicked, app_, [app = app_] { app->restore_default_settings(); });
    auto* actions = new QHBoxLayout();
    actions->addWidget(apply);
    actions->addWidget(restore);
    actions->addStretch(1);
    column->addLayout(actions);
    column->addStretch(1);
    // Called after body has its layout: a layout added later would leave the contents invisible.
    // The scroll area takes ownership of body.
    scroll->setWidget(body);
    fix_trackpad_scroll(scroll);
}

// Returns null for an unknown setting. find() is used because operator[] would insert an empty
// entry and is not allowed in a const method.
QLineEdit* SettingsPanel::field(const std::string& setting) const {
    auto it = fields_.find(setting);
    return it == fields_.end() ? nullptr : it->second;
}

QCheckBox* SettingsPanel::check_box(const std::string& setting) const {
    auto it = boxes_.find(setting);
    return it == boxes_.end() ? nullptr : it->second;
}

// Looks up the caption given in build(), not the one now shown; null when there is no such button.
QPushButton* SettingsPanel::button(const QString& text) const {
    auto it = buttons_.find(text);
    return it == buttons_.end() ? nullptr : it->second;
}

void SettingsPanel::toggle_advanced() {
    // isHidden() reports the area's own state. isVisible() would also be false while a parent is
    // not shown, and the toggle could then go the wrong way.
    const bool show = advanced_->isHidden();
    advanced_->setVisible(show);
    advanced_button_->setText(show ? "Hide Advanced Settings" : "Show Advanced Settings");
    advanced_button_->setAccessibleName(advanced_button_->text());
}

// Works in three passes: collect the raw values, check them all into a second list, then apply
// that list. Returns false only when a value is refused.
bool SettingsPanel::apply_settings() {
    // A field holding only spaces counts as empty, so "   " in the opening text gives "Video
    // Open".
    auto trimmed_or = [](QLineEdit* entry, const char* fallback) {
        const QString text = entry->text().trimmed();
        return text.isEmpty() ? std::string(fallback) : text.toStdString();
    };
    // The order is the checking order: these named settings, then the numbers in form order, then
    // the describer and the audio track. With a bad silence threshold and a bad minimum gap, the
    // threshold is the one reported.
    std::vector<std::pair<std::string, nlohmann::json>> raw = {
        {"TTS_VOICE", voice_menu_->currentText().toStdString()},
        {"GEMINI_MODEL", model_entry_->text().toStdString()},
        {"SILENCE_NOISE_DB", fields_.at("SILENCE_NOISE_DB")->text().toStdString()},
        {"INTRO_DESCRIPTION", trimmed_or(intro_text_, kIntroDefault)},
        {"INTRO_ENABLED", boxes_.at("INTRO_ENABLED")->isChecked()},
        {"OUTRO_DESCRIPTION", trimmed_or(outro_text_, kOutroDefault)},
        {"OUTRO_ENABLED", boxes_.at("OUTRO_ENABLED")->isChecked()},
        {"TRANSCRIPT_ENABLED", boxes_.at("TRANSCRIPT_ENABLED")->isChecked()},
    };
    // Numbers are passed on as the typed text; check_setting() does the conversion and refuses
    // what does not fit.
    for (const auto& key : number_order_)
        raw.emplace_back(key, fields_.at(key)->text().toStdString());
    raw.emplace_back("DESCRIBER", describer_menu_->currentData().toString().toStdString());
    raw.emplace_back("KEEP_ORIGINAL_AUDIO", boxes_.at("KEEP_ORIGINAL_AUDIO")->isChecked());

    // Holds the converted values until all have passed. Applying inside the checking loop would
    // leave earlier settings changed when a later one fails.
    std::vector<std::pair<std::string, config::SettingValue>> checked;
    for (const auto& [key, value] : raw) {
        try {
            checked.emplace_back(key, config::check_setting(key, value));
        } catch (const ValidationError& e) {
            app_->log(fmt::format("ERROR applying settings: {}. Nothing was changed.", e.what()));
            return false;
        }
    }
    for (const auto& [key, value] : checked)
        config::apply_setting(key, value);
    config::ACCESSIBILITY_SOUNDS = sounds_box_->isChecked();
    // Worked out after the new values are in force, so the saved set reflects them. When nothing
    // differs, a JSON null is passed in place of an empty set.
    const auto differing = config::settings_differing_from_defaults();
    if (app_->save_preferences({{"settings", differing.empty() ? nlohmann::json() : differing},
                                {"accessibility_sounds", config::ACCESSIBILITY_SOUNDS}})) {
        app_->log("Settings applied and saved.");
    } else {
        app_->log("Settings applied for this session only: they could not be saved.");
    }
    // Also true when saving failed, since the values are already in use for this session.
    return true;
}

// Works on its own, apart from apply_settings(). The key is trimmed so that blanks picked up in
// pasting are not stored, and an empty entry leaves the stored key alone.
void SettingsPanel::save_api_key() {
    const std::string key = key_entry_->text().trimmed().toStdString();
    if (key.empty()) {
        app_->log("No API key entered.");
        return;
    }
    try {
        keychain::save_api_key(key);
        app_->log(fmt::format("API key saved to {}.", platform::KEY_STORE));
    } catch (const std::exception& e) {
        app_->log(std::string("ERROR: ") + e.what());
    }
}

// Shows the state of a key test on the button itself. An empty face restores the normal look; a
// positive time brings the button back to "Test Key" afterwards, and zero leaves the text
// standing.
void SettingsPanel::show_key_result(const QString& text, const QString& face, int milliseconds) {
    test_key_->setText(text);
    // The result is added to the button's purpose, as in "Test Key: OK", so the spoken name still
    // says what the button does.
    test_key_->setAccessibleName(text == "Test Key" ? "Test Key" : "Test Key: " + text);
    test_key_->setStyleSheet(face.isEmpty()
                                 ? QString()
                                 : QString("QPushButton { background: %1; color: white; }").arg(face));
    // Reports the new name to assistive technology directly, because the focus does not move when
    // the result appears.
    QAccessibleEvent changed(test_key_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (milliseconds > 0) {
        // With the button as context, Qt drops the timer if the button is destroyed first. The
        // nested call passes 0 and so starts no further timer: "OK" shown with 3000 returns to
        // "Test Key" after three seconds and stays.
        QTimer::singleShot(milliseconds, test_key_, [this] {
            test_key_->setEnabled(true);
            show_key_result("Test Key", QString(), 0);
        });
    }
}

// Sends one tiny request from a worker and shows the outcome on the button. key_test_finished is
// emitted both here, when there is no key, and from the posted result.
void SettingsPanel::test_api_key() {
    // The stored key is tested, not what the entry holds.
    std::optional<std::string> key;
    try {
        key = keychain::get_api_key();
    } catch (const std::exception&) {
    }
    // No stored key, an empty one and a key store that failed all end the same way, with no
    // request sent.
    if (!key || key->empty()) {
        show_key_result("No Key", "#cc3333", 2000);
        emit key_test_finished();
        return;
    }
    show_key_result("Testing...", QString(), 0);
    test_key_->setEnabled(false);
    const QString typed_model = model_entry_->text().trimmed();
    // A model name that is typed but not yet applied is the one tested, so it can be tried first;
    // a blank entry falls back to the model in force.
    const std::string model =
        typed_model.isEmpty() ? std::string(config::GEMINI_MODEL) : typed_model.toStdString();
    // The key and the model are copied in, so the worker reads no widgets, which belong to the
    // interface thread.
    workers_.start([this, guard = workers_.guard(), key = *key, model] {
        std::string failure;
        try {
            // The key has to be set before get_client(), which is given none itself.
            vision::configure_api(key);
            const auto client = vision::get_client();
            (void)client->generate_content(model,
                                           nlohmann::json::array({gemini::text_part("Say OK")}),
                                           vision::_generation_config(model));
        } catch (const std::exception& e) {
            // An empty failure means success further down, so an exception without a message needs
            // some text or it would show as "OK".
            failure = e.what();
            if (failure.empty())
                failure = "unknown error";
        }
        // Everything else happens on the interface thread, and only while the panel is there.
        post_guarded(guard, this, [this, failure] {
            if (!failure.empty())
                app_->log("API test failed: " + failure);
            // The palette is read when the result is shown. It selects between two greens for
            // success; the red for failure is the same in both themes.
            const bool dark = is_dark(palette());
            test_key_->setEnabled(true);
            show_key_result(failure.empty() ? "OK" : "Failed",
                            failure.empty() ? pick_colour(dark, "#1a8a1a", "#2d8a2d") : "#cc3333",
                            3000);
            emit key_test_finished();
        });
    });
}

// Plays the voice now selected, applied or not. The name is read here on the interface thread, and
// no guard is needed because nothing is posted back.
void SettingsPanel::test_voice() {
    const std::string voice = voice_menu_->currentText().toStdString();
    workers_.start([this, voice] {
        // Spoken by the program's own synthesizer and played as the review window plays its
        // clips; a failing test is silent.
        try {
            // Declared before the clip is made and played, so the folder lasts until run_tracked()
            // is done with the file.
            TemporaryFolder folder("elvora-voice-test");
            const auto clip =
                tts::synthesize("Audio description test.", folder.path(), "voice_test.wav", voice);
            subprocess_tracker::RunOptions options;
            // Bounds a player that hangs. The group set below is what lets the destructor end
            // playback earlier.
            options.timeout_seconds = 10.0;
            options.capture = true;
            options.group = &voice_player_;
            // -autoexit makes ffplay quit at the end of the clip; without it the player would stay
            // until the timeout. -nodisp keeps it from opening a window.
            subprocess_tracker::run_tracked(
                {"ffplay", "-nodisp", "-autoexit", "-loglevel", "error", clip.wav_path}, options);
        } catch (const std::exception&) {
        }
    });
}

}  // namespace elvora::gui
