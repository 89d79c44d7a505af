// Pages checked in a real browser. Loads a WebVTT file the way a web page does: a headless Chromium
// opens a page served from 127.0.0.1 that holds <video> with <track kind="descriptions">, and the
// browser's own track parser reports the cues it read.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::test {

// The cues Chromium's track parser read from the file, in its order: a JSON array of
// {id, start, end, text}, times in seconds, text as the cue's raw text. Throws
// std::runtime_error when the browser cannot run or the track does not load.
nlohmann::json browser_track_cues(const std::filesystem::path& vtt);

// The accessibility violations axe-core (npm) finds in the page, loaded in headless Chromium
// from 127.0.0.1: a JSON array of {id, impact, help, nodes}; empty when there are none.
nlohmann::json axe_violations(const std::filesystem::path& html);

// The messages of the html-validate checker (npm) on the page: a JSON array of {ruleId,
// severity, message, line, column}; severity 2 is an error.
nlohmann::json html_validate(const std::filesystem::path& html);

// Plays a video in headless Chromium from a page served from 127.0.0.1 (muted, four times as
// fast), then seeks to each of `seek_seconds` and reads the grey level at the picture's
// centre. A JSON object: "can_play" (canPlayType of H.264 and AAC in MP4), "error" (only when
// the video failed), "ended", "played" and "quality" ({total, dropped, corrupted} frames after
// playing and after the seeks), "seeks" ([{to, at, grey}]). Throws std::runtime_error when the
// browser cannot run or never reports.
nlohmann::json browser_video_report(const std::filesystem::path& video,
                                    const std::vector<double>& seek_seconds);

}  // namespace elvora::test
