// How a run reports and is stopped: a message callback for the log and a cancel check polled
// at fixed points. An absent callback does nothing; an absent check never stops.
#pragma once

#include <functional>
#include <string>

namespace elvora {

using ProgressCallback = std::function<void(const std::string& message)>;
using CancelCheck = std::function<bool()>;

inline void report(const ProgressCallback& progress, const std::string& message) {
    if (progress)
        progress(message);
}

}  // namespace elvora
