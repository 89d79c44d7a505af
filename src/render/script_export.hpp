// The descriptions as text: a WebVTT track of kind "descriptions" timed to the moments the
// standard mix speaks them (or, without standard clips, to where the extended outputs halt),
// and a plain-text script of every spoken description at the time of its picture, for reading
// on screen or on a braille display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "render/extended_timeline.hpp"
#include "render/mixer.hpp"

namespace elvora::script_export {

// A description as it is heard: its speech, and where it starts on the input's time line.
struct Heard {
    tts::TTSResult tts;
    std::int64_t start_ms = 0;
};

// Where the descriptions are heard, in time order: at the standard placements when there are
// standard clips (where the standard mix speaks them), else each extended clip at its stop on
// the extended timeline, each after the one before has ended. The description track, its cues
// and the descriptions-only track all follow this one rule. Nothing placed at or after end_ms
// (the input's end) is heard, and no cue runs past it.
std::vector<Heard> heard(const std::vector<mixer::Clip>& standard_clips,
                         const extended_timeline::Timeline& extended,
                         std::optional<std::int64_t> end_ms = std::nullopt);

struct Cue {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    bool operator==(const Cue&) const = default;
};

// The standard placements when there is any standard clip, else the extended halting points.
std::vector<Cue> cues(const std::vector<mixer::Clip>& standard_clips,
                      const extended_timeline::Timeline& extended,
                      std::optional<std::int64_t> end_ms = std::nullopt);

// The WebVTT file: header, then each cue numbered from 1; ends with one line feed.
std::string render_vtt(const std::vector<Cue>& cues);

// The script: a title, the generator line with today's date, then "[clock] text" per
// description id (its extended text when it has both), by frame time then text.
std::string render_script(const std::string& video_name,
                          const std::vector<mixer::Clip>& standard_clips,
                          const std::vector<mixer::Clip>& extended_clips);

// One line, white space collapsed and trimmed, &, < and > escaped.
std::string _vtt_text(const std::string& text);

}  // namespace elvora::script_export
