/*
 * Turns mixer clips into two texts: a WebVTT description track and a dated plain-text script. For
 * the track, heard() decides when each clip starts, cues() adds the end from the clip's duration,
 * and render_vtt() numbers, formats and escapes the result. render_script() takes a separate path:
 * it ignores those placements and lists each description once, at its own timestamp. No state is
 * kept between calls, but the script also depends on the day it is made.
 */
#include "render/script_export.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "core/config.hpp"
#include "core/text.hpp"

namespace elvora::script_export {

namespace {

// Today's local date as "December 5, 2026".
std::string today_in_words() {
    // tm_mon counts from 0, so it indexes this table directly, and tm_year counts from 1900: 126
    // gives 2026.
    static const char* const months[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return fmt::format("{} {}, {}", months[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

}  // namespace

std::vector<Heard> heard(const std::vector<mixer::Clip>& standard_clips,
                         const std::vector<mixer::Clip>& extended_clips) {
    std::vector<Heard> result;
    // A single standard clip is enough to leave the extended clips out altogether; the two kinds
    // are not mixed in one track.
    if (!standard_clips.empty()) {
        for (const auto& placement : mixer::plan_standard_placements(standard_clips))
            result.push_back({placement.tts, placement.position_ms});
        return result;
    }
    std::int64_t current = 0;
    for (const auto* clip : mixer::by_pause_start(extended_clips)) {
        // Starts may repeat but not run backwards: placements of 5000 and then 4800 ms both become
        // 5000.
        const std::int64_t at =
            std::max(mixer::placement_ms(clip->first, clip->second.duration_ms), current);
        result.push_back({clip->second, at});
        current = at;
    }
    return result;
}

std::vector<Cue> cues(const std::vector<mixer::Clip>& standard_clips,
                      const std::vector<mixer::Clip>& extended_clips) {
    std::vector<Cue> result;
    for (const Heard& description : heard(standard_clips, extended_clips)) {
        // A clip with duration 0 gives a cue whose start and end are equal, which render_vtt()
        // widens.
        result.push_back({description.start_ms, description.start_ms + description.tts.duration_ms,
                          description.tts.description_text});
    }
    return result;
}

std::string _vtt_time(std::int64_t ms) {
    // Negative times count as 0. Hours take at least two digits: 3,723,004 ms becomes
    // 01:02:03.004.
    ms = std::max<std::int64_t>(0, ms);
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

std::string _clock(std::int64_t ms) {
    // Fractions of a second are cut, not rounded: 65,900 ms shows as 1:05 and 3,725,000 ms as
    // 1:02:05.
    const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
    const std::int64_t hours = seconds / 3600;
    if (hours > 0)
        return fmt::format("{}:{:02d}:{:02d}", hours, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02d}", seconds / 60, seconds % 60);
}

std::string _vtt_text(const std::string& text) {
    std::string escaped;
    // White space is collapsed first because a blank line inside the text would end the cue. Each
    // character is then looked at once, so the & of an added entity is not escaped again.
    for (char c : collapse_whitespace(without_control_characters(text))) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string render_vtt(const std::vector<Cue>& cues) {
    std::vector<std::string> lines = {"WEBVTT", "Kind: descriptions", "Language: en", ""};
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Cue& cue = cues[i];
        // WebVTT wants an end later than the start, so an empty or reversed cue lasts 1 ms: 2000
        // to 2000 becomes 2000 to 2001.
        const std::int64_t end = cue.end_ms > cue.start_ms ? cue.end_ms : cue.start_ms + 1;
        lines.push_back(std::to_string(i + 1));
        lines.push_back(_vtt_time(cue.start_ms) + " --> " + _vtt_time(end));
        lines.push_back(_vtt_text(cue.text));
        // Becomes the blank line between cues. After the last cue it leaves just the closing line
        // feed, since the join adds nothing behind it.
        lines.push_back("");
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string render_script(const std::string& video_name,
                          const std::vector<mixer::Clip>& standard_clips,
                          const std::vector<mixer::Clip>& extended_clips) {
    // One entry per description id; an extended clip replaces the standard one (the fuller
    // text). The id is kept as JSON so that any id the document holds works as a key.
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>> entries;
    auto add = [&](const mixer::Clip& clip) {
        const std::string id = clip.first.id_text();
        // A description without a timestamp is listed at [0:00].
        const std::pair<std::int64_t, std::string> entry{clip.first.timestamp_ms.value_or(0),
                                                         clip.second.description_text};
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& known) { return known.first == id; });
        if (it == entries.end())
            entries.emplace_back(id, entry);
        else
            it->second = entry;
    };
    // The order of these two loops matters: add() overwrites both time and text of a known id, so
    // the clip added last wins.
    for (const auto& clip : standard_clips)
        add(clip);
    for (const auto& clip : extended_clips)
        add(clip);
    std::vector<std::pair<std::int64_t, std::string>> listed;
    for (const auto& entry : entries)
        listed.push_back(entry.second);
    std::sort(listed.begin(), listed.end());  // by time, then by text in byte order

    std::string text = "Audio descriptions for " + without_control_characters(video_name) + "\n" + "Generated by Elvora " +
                       std::string(config::APP_VERSION) + " on " + today_in_words() + "\n\n";
    for (const auto& [time, spoken] : listed)
        text += "[" + _clock(time) + "] " +
                collapse_whitespace(without_control_characters(spoken)) + "\n";
    return text;
}

}  // namespace elvora::script_export
