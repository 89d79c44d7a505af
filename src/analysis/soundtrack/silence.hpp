// Pauses of the soundtrack: FFmpeg's silencedetect over the whole input once, and the search
// for the qualifying pause nearest to a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::silence {

// One detected pause, in whole milliseconds from the start of the input.
struct SilentGap {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    // As FFmpeg reports it, rounded on its own, so it may differ from end − start by 1 ms.
    std::int64_t duration_ms = 0;

    bool operator==(const SilentGap&) const = default;
};

nlohmann::ordered_json to_json(const SilentGap& gap);

// "silencedetect=noise=-30dB:d=0.4" for the given floor and minimum length.
std::string silencedetect_filter(double noise_db, double min_duration_s);

// Turns FFmpeg's silencedetect log into gaps, in log order.
std::vector<SilentGap> parse_silencedetect_log(std::string_view log);

// Runs silencedetect over the whole input and returns its pauses sorted by start.
std::vector<SilentGap> detect_silences(const std::string& path);
std::vector<SilentGap> detect_silences(const std::string& path, double noise_db,
                                       double min_duration_s);

// The qualifying pause nearest to target_ms within the search window that suits how long the
// visual stays on screen; nothing when none qualifies. A mode other than "standard" is treated
// as extended; min_gap_ms, when given, replaces the mode's minimum.
std::optional<SilentGap> find_nearest_gap(const std::vector<SilentGap>& gaps,
                                          std::int64_t target_ms, std::int64_t visual_duration_ms,
                                          std::string_view mode = "standard",
                                          std::optional<std::int64_t> min_gap_ms = std::nullopt);

// The container duration of any media file in seconds; 0.0 when it cannot be known.
double _media_duration_seconds(const std::string& path);

}  // namespace elvora::silence
