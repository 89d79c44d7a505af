/*
 * Formats cue times and escapes cue text; negative times are clamped to zero before any division,
 * so no minus sign is written.
 */
#include "render/cue_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace elvora::cue_text {

std::string timestamp(std::int64_t ms, char separator) {
    ms = std::max<std::int64_t>(0, ms);
    // 3725004 ms with '.' gives 01:02:05.004.
    return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", ms / 3600000, ms / 60000 % 60,
                       ms / 1000 % 60, separator, ms % 1000);
}

std::string clock(std::int64_t ms) {
    // Part seconds are cut, not rounded: 59999 ms reads 0:59.
    const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
    if (seconds >= 3600)
        return fmt::format("{}:{:02d}:{:02d}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02d}", seconds / 60, seconds % 60);
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A single pass, so the "&" of an inserted reference is not escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace elvora::cue_text
