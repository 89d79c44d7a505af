// Pages checked in a real browser. Loads a WebVTT file the way a web page does: a headless Chromium
// opens a page served from 127.0.0.1 that holds <video> with <track kind="descriptions">, and the
// browser's own track parser reports the cues it read.
#pragma once

#include <filesystem>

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

}  // namespace elvora::test
