// The settings panel at the bottom of the main window: the tunable settings (applied all at
// once or not at all, saved as their differences from the built-in values), the Gemini API
// key (save and test), the voice (pick and hear), the status sounds (applied at once) and the
// update check.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "gui/widgets.hpp"
#include "system/subprocess_tracker.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QGridLayout;

namespace elvora::gui {

class ElvoraApp;

class SettingsPanel : public QWidget {
    Q_OBJECT

  public:
    explicit SettingsPanel(ElvoraApp* app);
    ~SettingsPanel() override;

    // Checks every field in order; at the first failure logs it and changes nothing.
    bool apply_settings();
    void save_api_key();
    void test_api_key();
    void test_voice();
    void toggle_advanced();

    // For tests.
    QLineEdit* field(const std::string& setting) const;
    QCheckBox* check_box(const std::string& setting) const;
    QComboBox* voice_menu() const { return voice_menu_; }
    QComboBox* describer_menu() const { return describer_menu_; }
    QLineEdit* key_entry() const { return key_entry_; }
    QPushButton* button(const QString& text) const;
    QPushButton* test_key_button() const { return test_key_; }
    QCheckBox* sounds_box() const { return sounds_box_; }
    QLabel* transcript_hint() const { return transcript_hint_; }
    QWidget* advanced_area() const { return advanced_; }
    QLabel* update_result() const { return update_result_; }

  signals:
    void key_test_finished();
    // The stored key and the synthesizer's voices are in (read off the interface thread).
    void stored_choices_loaded();

  private:
    void build();
    void load_stored_choices();
    QLabel* section(const QString& title, QGridLayout* grid, int& row);
    QLineEdit* number_field(const QString& label, const std::string& setting, QGridLayout* grid,
                            int& row);
    void hint(const QString& text, QGridLayout* grid, int& row);
    void show_key_result(const QString& text, const QString& face, int milliseconds);

    ElvoraApp* app_;
    std::map<std::string, QLineEdit*> fields_;
    std::map<std::string, QCheckBox*> boxes_;
    std::vector<std::string> number_order_;
    std::map<QString, QPushButton*> buttons_;
    QLineEdit* key_entry_ = nullptr;
    QPushButton* test_key_ = nullptr;
    QLineEdit* model_entry_ = nullptr;
    QComboBox* voice_menu_ = nullptr;
    QComboBox* describer_menu_ = nullptr;
    QCheckBox* sounds_box_ = nullptr;
    QLabel* transcript_hint_ = nullptr;
    QLineEdit* intro_text_ = nullptr;
    QLineEdit* outro_text_ = nullptr;
    QPushButton* advanced_button_ = nullptr;
    QWidget* advanced_ = nullptr;
    QLabel* update_result_ = nullptr;
    subprocess_tracker::RunGroup voice_player_;  // the voice test's player, stopped on close
    WindowWorkers workers_;  // the key and voice tests; stopped when the panel goes
};

}  // namespace elvora::gui
