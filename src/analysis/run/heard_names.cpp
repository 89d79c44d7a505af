/*
 * Turns the markers for heard names in a description into plain words. resolve walks the text
 * marker by marker: marker_at parses each one, confirm_name tries to respell its name from the
 * roster, and the role takes its place when that fails. Names are compared word by word, so heard
 * names and roster entries are split by the same word_matches, with titles left out.
 * bounded_roster and roster_words prepare the sorted lists; a caller with many texts can build the
 * word list once and pass it in, otherwise confirm_name rebuilds it at each call.
 */
#include "analysis/run/heard_names.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include "core/similarity.hpp"
#include "core/text.hpp"

namespace elvora::heard_names {

// Entries are lower case and carry no period, because is_title lowers the word first and
// word_matches stops at a period: "Dr. Lee" gives "Dr" and "Lee", and "Dr" is found here as "dr".
const std::vector<std::string_view> TITLE_WORDS = {"alderman",
                                                   "alderperson",
                                                   "alderwoman",
                                                   "assistant",
                                                   "attorney",
                                                   "board",
                                                   "chair",
                                                   "chairman",
                                                   "chairperson",
                                                   "chairwoman",
                                                   "chief",
                                                   "city",
                                                   "clerk",
                                                   "commissioner",
                                                   "council",
                                                   "councilman",
                                                   "councilmember",
                                                   "councilor",
                                                   "councilwoman",
                                                   "county",
                                                   "deputy",
                                                   "director",
                                                   "dr",
                                                   "judge",
                                                   "madam",
                                                   "manager",
                                                   "mayor",
                                                   "member",
                                                   "miss",
                                                   "mr",
                                                   "mrs",
                                                   "ms",
                                                   "mx",
                                                   "officer",
                                                   "pastor",
                                                   "president",
                                                   "principal",
                                                   "professor",
                                                   "representative",
                                                   "rev",
                                                   "reverend",
                                                   "senator",
                                                   "sheriff",
                                                   "sir",
                                                   "superintendent",
                                                   "supervisor",
                                                   "treasurer",
                                                   "trustee",
                                                   "vice"};

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_word_tail(char c) {
    return is_ascii_letter(c) || c == '\'' || c == '-';
}

// The whole word has to be equal, so "Mayors" is not a title and would count as a name word.
bool is_title(std::string_view word) {
    std::string lower = ascii_lower(word);
    return std::find(TITLE_WORDS.begin(), TITLE_WORDS.end(), lower) != TITLE_WORDS.end();
}

// Every WORD_PATTERN match in the text, left to right.
std::vector<std::string> word_matches(std::string_view text) {
    std::vector<std::string> words;
    // Works on bytes, so any byte outside ASCII ends a word: "José" yields "Jos". Roster entries
    // are cut the same way, which keeps the two sides comparable.
    for (std::size_t i = 0; i < text.size();) {
        if (!is_ascii_letter(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i++;
        while (i < text.size() && is_word_tail(text[i]))
            ++i;
        words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> name_words(std::string_view entry) {
    std::vector<std::string> words;
    // Without a comma, find returns npos and the whole entry is used. "Mayor Jane Doe, City Hall"
    // gives "Jane" and "Doe".
    for (auto& word : word_matches(entry.substr(0, entry.find(',')))) {
        if (!is_title(word))
            words.push_back(std::move(word));
    }
    return words;
}

// A letter, digit or underscore in any script: what bounds a whole word.
bool is_word_byte(unsigned char c) {
    // Each byte of a multi-byte character is 0x80 or above and counts as part of a word. This
    // keeps "Jos" from being replaced inside "José", where the next byte belongs to the accented
    // letter.
    return c >= 0x80 || (c >= '0' && c <= '9') || is_ascii_letter(static_cast<char>(c)) || c == '_';
}

// Replaces the first occurrence of word that has no word character on either side.
std::string replace_whole_word(const std::string& text, const std::string& word,
                               const std::string& replacement) {
    // An occurrence inside a longer word is passed over and the search goes on one byte later, so
    // "Ann" is not replaced in "Anna" but is found in "Anna and Ann".
    for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
        bool bounded_left = pos == 0 || !is_word_byte(static_cast<unsigned char>(text[pos - 1]));
        std::size_t end = pos + word.size();
        bool bounded_right =
            end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
        if (bounded_left && bounded_right) {
            return text.substr(0, pos) + replacement + text.substr(end);
        }
    }
    return text;
}

// Upper-cases the first character of UTF-8 text.
std::string capitalise(const std::string& text) {
    if (text.empty())
        return text;
    unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        std::string out = text;
        if (out[0] >= 'a' && out[0] <= 'z')
            out[0] = static_cast<char>(out[0] - 32);
        return out;
    }
    // Created on the first use and kept for the life of the process, so upper-casing does not
    // depend on the locale the program runs in. When the system cannot provide it, the text is
    // returned unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (len > text.size() || utf8 == static_cast<locale_t>(0))
        return text;
    // Keeps the payload bits of the lead byte; each following byte adds six more. For "é" (C3 A9)
    // this gives 3 * 64 + 0x29 = 0xE9, whose capital 0xC9 is written back as C3 89.
    char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    std::string encoded;
    // The length is chosen again from the capital, which may need a different number of bytes than
    // the small letter: the dotless "ı" takes two bytes, its capital "I" one.
    if (cp < 0x80) {
        encoded += static_cast<char>(cp);
    } else if (cp < 0x800) {
        encoded += static_cast<char>(0xC0 | (cp >> 6));
        encoded += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        encoded += static_cast<char>(0xE0 | (cp >> 12));
        encoded += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        encoded += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        encoded += static_cast<char>(0xF0 | (cp >> 18));
        encoded += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        encoded += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        encoded += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return encoded + text.substr(len);
}

// A parsed marker as the half-open byte range [begin, end) of the text, with name and role still
// untrimmed. role is absent when the marker has no "|", and may be present but empty.
struct Marker {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the closing brace
    std::string name;
    std::optional<std::string> role;
};

// The marker starting at pos, when the text there matches MARKER.
std::optional<Marker> marker_at(const std::string& text, std::size_t pos) {
    constexpr std::string_view open = "{heard:";
    if (text.compare(pos, open.size(), open) != 0)
        return std::nullopt;
    std::size_t i = pos + open.size();
    // Reads from i up to a stop character, which it leaves unread, and moves i along, so the role
    // is read from where the name ended. Only bytes that start a character are counted; the 201st
    // makes the whole marker invalid, which matches the {0,200} limits of MARKER.
    auto take = [&](std::string_view stop) -> std::optional<std::string> {
        std::size_t start = i;
        std::size_t chars = 0;
        while (i < text.size() && stop.find(text[i]) == std::string_view::npos) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > 200) {
                return std::nullopt;
            }
            ++i;
        }
        return text.substr(start, i - start);
    };
    Marker marker;
    marker.begin = pos;
    auto name = take("|{}");
    // Reaching the end of the text means that the marker was never closed.
    if (!name || i >= text.size())
        return std::nullopt;
    marker.name = *name;
    if (text[i] == '|') {
        ++i;
        auto role = take("{}");
        if (!role || i >= text.size() || text[i] != '}')
            return std::nullopt;
        marker.role = *role;
    } else if (text[i] != '}') {
        return std::nullopt;
    }
    marker.end = i + 1;
    return marker;
}

// strip trims both ends, so an "x" put in front shields the leading white space and is taken off
// again. Text of nothing but white space comes back empty.
std::string rstrip(const std::string& text) {
    std::string stripped = strip("x" + text);
    return stripped.substr(1);
}

void remove_all(std::string& text, std::string_view what) {
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
        text.erase(pos, what.size());
    }
}

}  // namespace

Roster bounded_roster(const nlohmann::json& values) {
    // The set removes exact duplicates and sorts by byte, which for UTF-8 is also code point
    // order. Spellings that differ in case, such as "DOE" and "Doe", both stay.
    std::set<std::string> unique;
    if (values.is_array()) {
        for (const auto& value : values) {
            if (!value.is_string())
                continue;
            std::string name = first_code_points(strip(value.get<std::string>()), MAX_NAME_LEN);
            if (!name.empty())
                unique.insert(name);
        }
    }
    Roster roster(unique.begin(), unique.end());
    // Cuts from the end of the sorted order, so the same names are kept whatever order they
    // arrived in.
    if (roster.size() > MAX_ROSTER)
        roster.resize(MAX_ROSTER);
    return roster;
}

std::vector<std::string> roster_words(const Roster& roster) {
    std::set<std::string> unique;
    for (const auto& entry : roster) {
        for (auto& word : name_words(entry))
            unique.insert(std::move(word));
    }
    std::vector<std::string> words(unique.begin(), unique.end());
    if (words.size() > MAX_ROSTER)
        words.resize(MAX_ROSTER);
    return words;
}

std::optional<std::string> confirm_name(const std::string& heard, const Roster& roster,
                                        const std::optional<std::vector<std::string>>& words) {
    // When words is given the roster is not read at all, so the list has to come from the same
    // roster. computed is a named local because candidates may refer to it until the function
    // returns.
    const std::vector<std::string> computed =
        words ? std::vector<std::string>{} : roster_words(roster);
    const std::vector<std::string>& candidates = words ? *words : computed;
    std::string corrected = heard;
    bool tested = false;
    for (const auto& word : word_matches(heard)) {
        if (is_title(word))
            continue;
        tested = true;
        std::string spelling;
        std::set<std::string> distinct;
        for (const auto& candidate : candidates) {
            if (similarity::ratio(word, candidate) >= MATCH_RATIO) {
                // Candidates that differ only in case count as one match, and the first one met
                // supplies the spelling. In a list from roster_words "DOE" sorts before "Doe", so
                // "DOE" would be used.
                if (distinct.insert(ascii_lower(candidate)).second)
                    spelling = candidate;
            }
        }
        // One doubtful word rejects the whole name. If both "Smith" and "Smyth" are close enough
        // to the heard word, choosing either could name the wrong person, so the caller falls back
        // to the role.
        if (distinct.size() != 1)
            return std::nullopt;
        corrected = replace_whole_word(corrected, word, spelling);
    }
    // A heard text of titles alone, such as "Madam Chair", gives nothing to compare and so
    // confirms nobody.
    if (!tested)
        return std::nullopt;
    return strip(corrected);
}

std::string resolve(const std::string& text, const Roster& roster,
                    const std::optional<std::vector<std::string>>& words) {
    if (text.find("{heard:") == std::string::npos)
        return text;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = text.find("{heard:"); pos != std::string::npos;) {
        auto marker = marker_at(text, pos);
        if (!marker) {
            // Text that only begins like a marker stays in place for now; the clean-up at the end
            // takes off its opening and braces.
            pos = text.find("{heard:", pos + 1);
            continue;
        }
        std::string name = strip(marker->name);
        std::string role = marker->role ? strip(*marker->role) : "";
        // Covers both a marker without a role and one whose role is blank.
        if (role.empty())
            role = "a speaker";
        std::optional<std::string> confirmed;
        if (!name.empty())
            confirmed = confirm_name(name, roster, words);
        std::string replacement = confirmed ? *confirmed : role;
        // Looks at the original text before the marker to see whether a sentence starts here. In
        // "Approved. {heard:Jon|the clerk} speaks." an unconfirmed name gives "Approved. The clerk
        // speaks."
        std::string before = rstrip(text.substr(0, marker->begin));
        if (before.empty() || before.back() == '.' || before.back() == '!' ||
            before.back() == '?') {
            replacement = capitalise(replacement);
        }
        // copied marks how much of the input is already in out, so the text between two markers is
        // carried over once and replacements are never searched for markers themselves.
        out += text.substr(copied, marker->begin - copied) + replacement;
        copied = marker->end;
        pos = text.find("{heard:", copied);
    }
    out += text.substr(copied);
    // The opening goes before the single braces, because removing "{" first would leave "heard:"
    // behind. An unclosed "{heard:Ann" ends up as "Ann".
    remove_all(out, "{heard:");
    remove_all(out, "{");
    remove_all(out, "}");
    return out;
}

}  // namespace elvora::heard_names
