#include "gui/status_sound.hpp"

#include <canberra.h>

namespace elvora::gui {

StatusSound::StatusSound() {
    if (ca_context_create(&context_) != CA_SUCCESS)
        context_ = nullptr;
    else
        ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Elvora", nullptr);
}

StatusSound::~StatusSound() {
    if (context_ != nullptr)
        ca_context_destroy(context_);
}

void StatusSound::play(const std::string& name) {
    ++played_[name];
    // Fire and forget: no sound device, or no such sound in the theme, is not an error here.
    if (context_ != nullptr)
        ca_context_play(context_, 0, CA_PROP_EVENT_ID, name.c_str(), nullptr);
}

int StatusSound::times_played(const std::string& name) const {
    auto it = played_.find(name);
    return it == played_.end() ? 0 : it->second;
}

}  // namespace elvora::gui
