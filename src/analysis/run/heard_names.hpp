// Names heard in speech are respelled from the names shown on screen, or replaced by a role.
// The vision model marks a name it only heard as {heard:NAME|ROLE}; once every frame has been
// described, each marker becomes the roster's spelling of that name when every name word has
// exactly one close match among the roster's words, and the role otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::heard_names {

inline constexpr std::size_t MAX_ROSTER = 2000;
inline constexpr std::size_t MAX_NAME_LEN = 200;
inline constexpr double MATCH_RATIO = 0.75;
// The pattern of a marker, as the prompt teaches it to the model.
inline constexpr std::string_view MARKER = R"(\{heard:([^|{}]{0,200})(?:\|([^{}]{0,200}))?\})";
// A name word: an ASCII letter, then ASCII letters, apostrophes and hyphens.
inline constexpr std::string_view WORD_PATTERN = R"([A-Za-z][A-Za-z'\-]*)";

// The 49 titles that are never name words (lower case).
extern const std::vector<std::string_view> TITLE_WORDS;

using Roster = std::vector<std::string>;

// The texts among values, trimmed, cut to MAX_NAME_LEN characters, without duplicates, sorted
// by character code, at most MAX_ROSTER.
Roster bounded_roster(const nlohmann::json& values);

// The distinct name words of all entries (the part before each entry's first comma, titles
// left out), sorted, at most MAX_ROSTER.
std::vector<std::string> roster_words(const Roster& roster);

// The heard name with each name word respelled from the roster, or nothing when some word has
// no single close match or the name has no name word at all.
std::optional<std::string> confirm_name(
    const std::string& heard, const Roster& roster,
    const std::optional<std::vector<std::string>>& words = std::nullopt);

// The description with every marker replaced and no marker or brace left.
std::string resolve(const std::string& text, const Roster& roster,
                    const std::optional<std::vector<std::string>>& words = std::nullopt);

}  // namespace elvora::heard_names
