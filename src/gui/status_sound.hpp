// The status sounds for screen-reader users, played from the desktop's sound theme by their
// freedesktop names ("bell", "complete", "dialog-error") through libcanberra. A machine
// without sound plays nothing and says nothing: the status line carries the message anyway.
#pragma once

#include <map>
#include <string>

struct ca_context;

namespace elvora::gui {

class StatusSound {
  public:
    StatusSound();
    ~StatusSound();
    StatusSound(const StatusSound&) = delete;
    StatusSound& operator=(const StatusSound&) = delete;

    void play(const std::string& name);
    // How many times a sound of this name was asked for (for tests: the sound device may be
    // missing, the request is what this program decides).
    int times_played(const std::string& name) const;

  private:
    ca_context* context_ = nullptr;
    std::map<std::string, int> played_;
};

}  // namespace elvora::gui
