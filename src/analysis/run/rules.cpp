/*
 * Decides which described frames become entries and what each entry says. apply_frame_rules is the
 * main pass: it goes through the frames in time order, resolves heard names, drops repeats and
 * surplus speakers and banners, and returns entries together with a queue of texts that exceed
 * their word budget. _consolidate, apply_scene_budget and _read_footers_once work on lists of such
 * entries. Likeness is judged either by the ratio of whole texts or, for people and scenes, by the
 * sets of telling words left once common words are removed. A frame dropped by a rule leaves a
 * record in skipped and has its image deleted through the callback.
 */
#include "analysis/run/rules.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "core/config.hpp"
#include "core/similarity.hpp"
#include "core/text.hpp"

namespace elvora::orchestrator {

// Categories whose entries _consolidate never merges, since two of them close together can still
// show different information.
const std::set<std::string> CONTENT_CATEGORIES = {"VOTE", "SLIDE", "GRAPHIC", "TITLE_CARD",
                                                  "LOWER_THIRD"};

namespace {

const std::set<std::string> STOPWORDS = {
    "a",   "an",   "as",   "at",   "be",   "by",   "in",    "is",    "of",   "on",
    "or",  "to",   "and",  "are",  "for",  "had",  "has",   "its",   "the",  "was",
    "who", "from", "that", "this", "were", "with", "their", "which", "while"};

// Folds the many ways to describe a person speaking in a room into one word per idea, so that
// "woman at the lectern" and "presenter at the desk" compare as equal. Words are matched in lower
// case, and each list also holds its own canonical word.
const std::vector<std::pair<std::string, std::vector<std::string>>> SPEAKER_SYNONYMS = {
    {"person",
     {"man", "woman", "person", "speaker", "presenter", "individual", "panelist", "moderator",
      "facilitator", "official", "member"}},
    {"speaking",
     {"speaks", "speaking", "talking", "talks", "gestures", "gesturing", "addressing", "presenting",
      "presents", "discusses", "explaining", "standing", "stands", "seated", "sits", "sitting"}},
    {"podium", {"podium", "lectern", "microphone", "mic", "table", "desk"}},
    {"front", {"front", "stage", "dais", "platform", "center", "head"}},
    {"room", {"room", "chamber", "hall", "auditorium", "space", "venue", "area"}},
    {"audience",
     {"audience", "crowd", "attendees", "viewers", "people", "group", "participants", "seats",
      "rows"}},
};

// Exactly the canonical words of SPEAKER_SYNONYMS: a word folded there says nothing about who is
// shown, so _get_speaker_details removes it. A new group above needs its canonical word here too.
const std::set<std::string> GENERIC_SPEAKER_TOKENS = {"room",   "front",    "person",
                                                      "podium", "audience", "speaking"};

// Also decides what is_screen_change accepts, so adding a category here makes its frames eligible
// for short announcements in apply_frame_rules.
const std::vector<std::pair<std::string, std::string>> SCREEN_CHANGE_ANNOUNCEMENTS = {
    {"SLIDE", "New slide."},
    {"TITLE_CARD", "New slide."},
    {"GRAPHIC", "New graphic."},
    {"VOTE", "Vote board."},
};

// The categories that apply_scene_budget counts. GRAPHIC is here as well as in CONTENT_CATEGORIES:
// graphics are not merged by time but do use up the scene budget.
const std::set<std::string> SCENE_CATEGORIES = {"OTHER", "GRAPHIC", "SPEAKER", "WIDE_SHOT"};

std::optional<std::string> announcement_for(const std::string& category) {
    for (const auto& [name, text] : SCREEN_CHANGE_ANNOUNCEMENTS) {
        if (name == category)
            return text;
    }
    return std::nullopt;
}

// Points into the constant table, so the result stays valid; null when no list holds the word.
const std::string* canonical_word(const std::string& word) {
    for (const auto& [canonical, words] : SPEAKER_SYNONYMS) {
        if (std::find(words.begin(), words.end(), word) != words.end())
            return &canonical;
    }
    return nullptr;
}

// Shared words divided by the size of the smaller set, so a short description wholly contained in
// a long one scores 1: {red, tie} against {red, tie, glasses, beard} is 2 / 2. Neither set may be
// empty, or the division is by zero; callers check this first.
double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t common = 0;
    for (const auto& word : a)
        common += b.count(word);
    return static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
}

// Does nothing without a callback or a path, so callers need not test for either.
void delete_with(const DeleteImage& delete_image, const std::string& path) {
    if (delete_image && !path.empty())
        delete_image(path);
}

bool ends_sentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

}  // namespace

bool is_screen_change(const std::string& category) {
    return announcement_for(category).has_value();
}

double _text_similarity(const std::string& a, const std::string& b) {
    return similarity::ratio(a, b);
}

std::set<std::string> _extract_tokens(const std::string& text, bool normalise) {
    std::set<std::string> tokens;
    for (auto word : split_whitespace(text)) {
        word = ascii_lower(word);
        // Trailing punctuation goes before the stopword and length tests, so "the," is still
        // recognised as "the". Only the end is trimmed; an opening bracket or quote stays part of
        // the word.
        while (!word.empty() && std::string_view(".,;:!?").find(word.back()) != std::string::npos)
            word.pop_back();
        // The length is in characters, not bytes, so a short word with accents is treated like a
        // plain one. A word that was only punctuation is empty by now and goes here too.
        if (STOPWORDS.count(word) > 0 || utf8_length(word) <= 2)
            continue;
        if (normalise) {
            if (const std::string* canonical = canonical_word(word))
                word = *canonical;
        }
        tokens.insert(word);
    }
    return tokens;
}

// What is left tells one person from another: "A woman in a red jacket speaks at the podium."
// gives {red, jacket}, while "A man speaks at the lectern." gives nothing.
std::set<std::string> _get_speaker_details(const std::string& text) {
    std::set<std::string> details;
    for (const auto& token : _extract_tokens(text, true)) {
        if (GENERIC_SPEAKER_TOKENS.count(token) == 0)
            details.insert(token);
    }
    return details;
}

bool _speaker_is_redundant(const std::string& text,
                           const std::vector<std::set<std::string>>& earlier_details) {
    const auto details = _get_speaker_details(text);
    for (const auto& earlier : earlier_details) {
        // Fewer than two details cannot show that this is somebody else, so the text counts as a
        // repeat. The test sits inside the loop so that the very first description is accepted
        // however vague it is.
        if (details.size() < 2)
            return true;
        // Strictly more than half: {red, jacket} against {red, scarf} is 1 / 2 and passes, while
        // {red, jacket, tie} against {red, jacket} is 2 / 2 and is redundant.
        if (!details.empty() && !earlier.empty() && overlap(details, earlier) > 0.5)
            return true;
    }
    return false;
}

bool _is_new_speaker(const std::string& text, const std::string& last_speaker_text) {
    if (last_speaker_text.empty())
        return true;
    const auto now = _get_speaker_details(text);
    const auto last = _get_speaker_details(last_speaker_text);
    // Two vague descriptions give no evidence of a change, so the speaker is taken to be the same.
    if (now.size() < 2 && last.size() < 2)
        return false;
    if (now.size() >= 3 && last.size() < 2)
        return true;
    // Sharing one detail of three (0.33) means a new speaker, one of two (0.5) the same one. If
    // just one side has details and the rules above did not decide, the speaker counts as new.
    if (!now.empty() && !last.empty())
        return overlap(now, last) < 0.4;
    return true;
}

// Recognises a slide that has grown: the new text is longer, has more distinct words and still
// holds at least three quarters of the old ones. From "Agenda: roads parks budget" to "Agenda:
// roads parks budget schools" all 4 old words are found and 5 exceeds 4. Punctuation stays
// attached, so "budget" and "budget." are different words.
bool _is_incremental_update(const std::string& new_text, const std::string& old_text) {
    if (utf8_length(new_text) <= utf8_length(old_text))
        return false;
    std::set<std::string> new_words, old_words;
    for (const auto& word : split_whitespace(new_text))
        new_words.insert(ascii_lower(word));
    for (const auto& word : split_whitespace(old_text))
        old_words.insert(ascii_lower(word));
    if (old_words.empty())
        return false;
    std::size_t found = 0;
    for (const auto& word : old_words)
        found += new_words.count(word);
    return static_cast<double>(found) / static_cast<double>(old_words.size()) >= 0.75 &&
           new_words.size() > old_words.size();
}

// The buffer is taken off before seconds are turned into words, and fractions are cut so that the
// text is not allowed to overrun. With 6,000 ms left after the buffer, a rate of 150 words a
// minute would allow 15. A pause shorter than the buffer gives zero or less, which callers have to
// expect.
std::int64_t word_budget(std::int64_t pause_ms) {
    const double words = static_cast<double>(pause_ms - config::TTS_BUFFER_MS) / 1000.0 *
                         (static_cast<double>(config::TTS_WPM_ESTIMATE) / 60.0);
    return static_cast<std::int64_t>(std::trunc(words));
}

std::string _screen_change_text(const std::string& category, const std::string& description,
                                std::int64_t budget) {
    const std::string announcement = announcement_for(category).value_or("");
    auto sentences = split_sentences(description);
    std::string title = sentences.empty() ? std::string() : strip(sentences.front());
    // The title is spoken as a sentence of its own after the announcement, so it needs an end
    // mark.
    if (!title.empty() && !ends_sentence(title))
        title += '.';
    const auto words = static_cast<std::int64_t>(split_whitespace(announcement).size() +
                                                 split_whitespace(title).size());
    // "New slide." and "Budget overview." make 4 words and need a budget of at least 4. When the
    // title does not fit, the bare announcement is returned even if it exceeds the budget too.
    if (!title.empty() && words <= budget)
        return announcement + " " + title;
    return announcement;
}

// ---- Footers --------------------------------------------------------------------------------

namespace {

// The first alternative takes a number after a label, such as "Page 3 of 12" or "p. 4"; the second
// takes a bare "3 of 12" or "3/12". Only the second sets group 1, which is how remove_page_numbers
// knows to apply its extra test. The closing lookahead refuses "3/12" when another slash or digit
// follows.
const std::regex kPageNumber(
    R"(\b(?:page|slide|pg\.?|p\.)\s*\d+(?:\s*(?:of|/)\s*\d+)?\b|\b(\d+\s*(?:of|/)\s*\d+)\b(?![/\d]))",
    std::regex::icase);

// Word characters of any script: letters, digits and "_"; for text outside ASCII, everything
// but white space and the common punctuation blocks.
bool is_word_code_point(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '_';
    if (is_unicode_space(cp))
        return false;
    // This range is mostly signs, but the ordinal marks, superscript digits, micro sign and
    // fractions in it count as word characters.
    if (cp >= 0xA1 && cp <= 0xBF) {
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    }
    // The multiplication and division signs stand among the accented Latin letters and have to be
    // excluded one by one.
    if (cp == 0xD7 || cp == 0xF7)
        return false;
    // General punctuation, currency signs, arrows, mathematical and technical symbols, shapes and
    // dingbats, CJK punctuation and full-width punctuation. Whatever is not excluded counts as a
    // word character.
    if ((cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x20A0 && cp <= 0x20CF) ||
        (cp >= 0x2190 && cp <= 0x23FF) || (cp >= 0x25A0 && cp <= 0x27BF) ||
        (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF01 && cp <= 0xFF0F))
        return false;
    return true;
}

}  // namespace

namespace {

// Every Unicode white-space code point made one ASCII space, so that the page-number pattern
// (whose \s is ASCII only) sees it as white space.
std::string ascii_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        // A no-break space, as in "Page 3" set to stay on one line, would otherwise hide the
        // number from the pattern. The result can be shorter than the input, so byte offsets in
        // one do not apply to the other.
        if (cp >= 0x80 && is_unicode_space(cp))
            out += ' ';
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

// True when a word code point outside ASCII stands just before `at` (the pattern's \b only
// knows ASCII word characters, so it would take "é3 of 12" for a separate number).
bool word_outside_ascii_before(const std::string& text, std::size_t at) {
    std::size_t start = at;
    // Steps back over continuation bytes to the start of the character; UTF-8 needs at most four
    // bytes for one.
    while (start > 0 && at - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80)
            break;
    }
    if (start == at || static_cast<unsigned char>(text[start]) < 0x80)
        return false;
    char32_t cp = 0;
    decode_utf8(text, start, cp);
    return is_word_code_point(cp);
}

// The counterpart for the end of a match: true when the character starting at that byte is a word
// character outside ASCII.
bool word_outside_ascii_at(const std::string& text, std::size_t at) {
    if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80)
        return false;
    char32_t cp = 0;
    decode_utf8(text, at, cp);
    return is_word_code_point(cp);
}

}  // namespace

std::string remove_page_numbers(const std::string& input) {
    // Matching and copying both use this converted text, so the offsets below belong to it and not
    // to input.
    const std::string text = ascii_spaces(input);
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos <= text.size()) {
        std::smatch match;
        // After the first round, tells the search that a character stands before pos. Without it,
        // \b would take a position inside a number or word for the start of one.
        auto flags =
            pos > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
        if (!std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(pos), text.cend(), match,
                               kPageNumber, flags)) {
            break;
        }
        const std::size_t start = pos + static_cast<std::size_t>(match.position(0));
        const std::size_t end = start + static_cast<std::size_t>(match.length(0));
        // A bare "3/12" must not continue a longer run of numbers and slashes, such as a date;
        // and no page number is glued to a letter of any script.
        if ((match[1].matched && start > 0 &&
             (text[start - 1] == '/' || (text[start - 1] >= '0' && text[start - 1] <= '9'))) ||
            word_outside_ascii_before(text, start) || word_outside_ascii_at(text, end)) {
            // Only one byte further, since a valid page number may begin inside the rejected
            // match. In "1/3/12" the lookahead refuses "1/3", then "3/12" matches but is rejected
            // for the slash before it, so the date survives.
            pos = start + 1;
            continue;
        }
        out.append(text, copied, start - copied);
        // The space keeps the words on either side of the removed number apart.
        out += ' ';
        copied = end;
        // Both alternatives need a digit, so a match is not empty; the other branch only
        // guarantees that the loop moves on.
        pos = match.length(0) > 0 ? copied : copied + 1;
    }
    out.append(text, std::min(copied, text.size()), std::string::npos);
    return out;
}

// Reduces a footer to the form used for comparison, so that "City Budget | Page 3" and "CITY
// BUDGET - Page 4" come out the same. Page numbers go first, because the pattern needs the slashes
// and periods that the loop turns into spaces.
std::string _normalize_footer(const std::string& footer) {
    const std::string numbered = remove_page_numbers(ascii_lower(footer));
    std::string kept;
    for (std::size_t i = 0; i < numbered.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(numbered, i, cp);
        if (is_word_code_point(cp) || is_unicode_space(cp))
            kept.append(numbered, i, len);
        else
            kept += ' ';
        i += len;
    }
    return collapse_whitespace(kept);
}

// read_forms must hold normalised forms, as only the new footer is normalised here. A footer with
// nothing left after that counts as read, so it is not announced.
bool _footer_already_read(const std::string& footer, const std::vector<std::string>& read_forms) {
    const std::string form = _normalize_footer(footer);
    if (form.empty())
        return true;
    for (const auto& old : read_forms) {
        // The added spaces make this a match of whole words: "city" is found in "city budget" but
        // not in "capacity". It works one way only; a footer longer than an old one has to pass
        // the ratio test below.
        if ((" " + old + " ").find(" " + form + " ") != std::string::npos)
            return true;
        if (_text_similarity(form, old) >= 0.8)
            return true;
    }
    return false;
}

std::string join_footer_parts(const std::string& footer) {
    std::string out;
    bool skip_space = false;  // just after a separator
    for (std::size_t i = 0; i < footer.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(footer, i, cp);
        // A bar, bullet or middle dot would be read aloud badly or not at all, so each becomes a
        // comma: "City Budget | Roads" turns into "City Budget, Roads". White space on both sides
        // of the separator is dropped.
        if (cp == U'|' || cp == U'\u2022' || cp == U'\u00B7') {
            out = strip(out);  // the footer itself starts with no white space
            out += ", ";
            skip_space = true;
        } else if (!(skip_space && is_unicode_space(cp))) {
            out.append(footer, i, len);
            skip_space = false;
        }
        i += len;
    }
    return out;
}

// Adds each distinct footer to the earliest entry that shows it and returns how many were added.
// The "footer" key is removed from every entry, so a second call finds nothing to do.
int _read_footers_once(std::vector<Json>& entries) {
    // Sorts indices rather than entries, so the caller's order, and any index kept into the list,
    // remains valid. Entries with equal times keep their relative order.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entry_integer(entries[a], "timestamp_ms") <
               entry_integer(entries[b], "timestamp_ms");
    });
    std::vector<std::string> read_forms;
    for (std::size_t index : order) {
        Json& entry = entries[index];
        std::string footer = strip(entry_text(entry, "footer"));
        entry.erase("footer");
        if (footer.empty() || _footer_already_read(footer, read_forms))
            continue;
        // Remembered before join_footer_parts changes the wording, so later footers are compared
        // with the form as shown on screen.
        read_forms.push_back(_normalize_footer(footer));
        footer = join_footer_parts(footer);
        if (!ends_sentence(footer))
            footer += '.';
        const std::string addition = "Footer: " + footer;
        const std::string extended =
            strip(entry_text(entry, "extended_description") + " " + addition);
        entry["extended_description"] = extended;
        entry["description"] = extended;
        const std::string standard = entry_text(entry, "standard_description");
        const std::int64_t budget = entry_integer(entry, "max_words");
        // The standard text gets the footer only when both fit the pause together. An empty
        // standard text stays empty, so no entry ends up speaking a footer alone.
        if (!standard.empty() && budget != 0 &&
            static_cast<std::int64_t>(split_whitespace(standard).size() +
                                      split_whitespace(addition).size()) <= budget) {
            entry["standard_description"] = standard + " " + addition;
        }
    }
    return static_cast<int>(read_forms.size());
}

// ---- Merging and budgets --------------------------------------------------------------------

std::vector<Json> _consolidate(const std::vector<Json>& entries, std::vector<Json>& skipped,
                               const DeleteImage& delete_image) {
    const auto window =
        static_cast<std::int64_t>(std::trunc(config::CONSOLIDATION_WINDOW_SECONDS * 1000));
    std::vector<Json> kept;
    for (const auto& entry : entries) {
        // Compares with the last kept entry only, so entries must come in time order. The window
        // runs from that entry and does not slide: with entries at 0, 0.8 and 1.6 windows, the
        // second is merged and the third is kept.
        if (!kept.empty()) {
            Json& last = kept.back();
            const std::string category = entry_text(entry, "category");
            const std::int64_t time = entry_integer(entry, "timestamp_ms");
            const std::int64_t last_time = entry_integer(last, "timestamp_ms");
            if (time - last_time <= window && !category.empty() &&
                category == entry_text(last, "category") &&
                CONTENT_CATEGORIES.count(category) == 0) {
                // The kept entry takes over the later pause end, while its own text and image
                // stay.
                last["gap_end_ms"] =
                    std::max(entry_integer(last, "gap_end_ms"), entry_integer(entry, "gap_end_ms"));
                delete_with(delete_image, entry_text(entry, "frame_path"));
                skipped.push_back(
                    skipped_frame_record(time, fmt::format("consolidated-with-{}ms", last_time)));
                continue;
            }
        }
        kept.push_back(entry);
    }
    return kept;
}

// Limits scene descriptions across the whole list; entries of other categories pass through
// unchanged and are not counted. Earlier entries win, so the order of the list decides what is
// kept.
std::vector<Json> apply_scene_budget(const std::vector<Json>& entries, std::vector<Json>& skipped,
                                     const DeleteImage& delete_image) {
    std::vector<std::set<std::string>> details;
    std::int64_t count = 0;
    std::vector<Json> kept;
    for (const auto& entry : entries) {
        if (SCENE_CATEGORIES.count(entry_text(entry, "category")) == 0) {
            kept.push_back(entry);
            continue;
        }
        const std::string text = entry.contains("extended_description")
                                     ? entry_text(entry, "extended_description")
                                     : entry_text(entry, "description");
        std::optional<std::string> reason;
        // The limit is tested first, so once it is reached the reason no longer depends on the
        // text.
        if (count >= config::SCENE_DEDUP_MAX)
            reason = "scene-dedup-budget";
        else if (_speaker_is_redundant(text, details))
            reason = "scene-dedup";
        if (reason) {
            delete_with(delete_image, entry_text(entry, "frame_path"));
            skipped.push_back(skipped_frame_record(entry_integer(entry, "timestamp_ms"), *reason));
            continue;
        }
        // Only kept entries are remembered; a dropped one neither uses up the budget nor makes
        // later ones redundant.
        details.push_back(_get_speaker_details(text));
        ++count;
        kept.push_back(entry);
    }
    return kept;
}

// Returns the pause whose centre is closest to target_ms among those that touch the window and are
// long enough, or nothing if there is none.
std::optional<silence::SilentGap> _find_nearest_breath_pause(
    const std::vector<silence::SilentGap>& gaps, std::int64_t target_ms, std::int64_t window_ms,
    std::int64_t min_length_ms) {
    const std::int64_t window_start = std::max<std::int64_t>(0, target_ms - window_ms);
    const std::int64_t window_end = target_ms + window_ms;
    std::optional<silence::SilentGap> best;
    std::int64_t best_distance = 0;
    for (const auto& gap : gaps) {
        if (gap.end_ms < window_start || gap.start_ms > window_end ||
            gap.duration_ms < min_length_ms) {
            continue;
        }
        // A long pause around the target can lose to a shorter one beside it. For a target of
        // 10,000, the pause 9,000 to 15,000 has its centre at 12,000, while 8,500 to 9,500 has it
        // at 9,000 and wins, 1,000 against 2,000.
        const std::int64_t centre = (gap.start_ms + gap.end_ms) / 2;
        const std::int64_t distance = std::abs(centre - target_ms);
        // On a tie the pause that comes first in the list stays.
        if (!best || distance < best_distance) {
            best = gap;
            best_distance = distance;
        }
    }
    return best;
}

// ---- The per-frame pass ---------------------------------------------------------------------

namespace {

// What the pass remembers from frame to frame.
struct RuleState {
    // Texts of every category that passed the repeat test; the banner and speaker lists below are
    // compared only within their own category.
    std::vector<std::string> kept_texts;
    bool wide_shot_seen = false;
    std::vector<std::string> banner_texts;
    // Empty until the first banner is kept, so that a banner at time 0 still counts as one.
    std::optional<std::int64_t> last_banner_ms;
    std::vector<std::string> speaker_texts;
    std::vector<std::set<std::string>> speaker_details;
    // Counts descriptions of the current speaker and restarts for a new one, whereas speaker_texts
    // and speaker_details cover the whole run.
    std::int64_t speaker_count = 0;
    std::optional<std::int64_t> last_speaker_ms;
    std::string last_speaker_text;
};

bool has_mode(const std::vector<std::string>& modes, const std::string& mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

// The steps run in a fixed order and a dropped frame skips the rest, so the first rule that
// applies gives the recorded reason. Frames must be in time order, because the suppression times
// are measured from the last kept frame. When cancelled, the entries built so far are returned
// with the flag set.
RulePassResult apply_frame_rules(const std::vector<DescribedFrame>& frames,
                                 const RuleContext& context, std::vector<Json>& skipped) {
    RulePassResult out;
    RuleState state;
    const double threshold = config::TEXT_SIMILARITY_THRESHOLD;
    const bool standard_run = context.mode == "standard";
    // True when a pause in a standard run is too short for a description, so that at most a screen
    // change can be announced in it.
    auto announcement_only = [&](std::int64_t gap_ms) {
        return standard_run && gap_ms < config::STANDARD_MIN_GAP_MS;
    };

    for (const auto& frame : frames) {
        if (context.cancel && context.cancel()) {
            out.cancelled = true;
            return out;
        }
        const std::int64_t t = frame.timestamp_ms;
        const std::int64_t gap_ms = frame.gap.duration_ms;
        const std::string& category = frame.result.category;
        // A copy, because step 7 may add "standard" to it.
        std::vector<std::string> modes = frame.modes;
        // Records the reason and deletes the image but does not leave the loop; each use must be
        // followed by continue.
        auto drop = [&](const std::string& reason) {
            skipped.push_back(skipped_frame_record(t, reason));
            delete_with(context.delete_image, frame.frame_path);
        };

        // 1. Heard names settled against the names seen on screen.
        const std::string text = heard_names::resolve(frame.result.description.value_or(""),
                                                      context.roster, context.roster_words);
        // 2. Nothing can be spoken in standard mode, not even an announcement.
        if (standard_run && gap_ms < config::STANDARD_MIN_GAP_MS && !is_screen_change(category)) {
            drop("no-qualifying-pause");
            continue;
        }
        // 3. One wide shot per video.
        if (category == "WIDE_SHOT") {
            if (state.wide_shot_seen) {
                drop("wide-shot-already-described");
                continue;
            }
            // Set before the repeat test in step 6, so a wide shot dropped there still uses up the
            // only place.
            state.wide_shot_seen = true;
        }
        // 4. Speakers.
        if (category == "SPEAKER") {
            // Comes before the budget test, so that a new speaker starts with a full budget.
            if (_is_new_speaker(text, state.last_speaker_text))
                state.speaker_count = 0;
            if (state.speaker_count >= config::SPEAKER_MAX_DESCRIPTIONS) {
                drop("speaker-budget-exceeded");
                continue;
            }
            // Applies to a new speaker as well, since only the count was reset. The time runs from
            // the last speaker who passed, so suppressed frames do not extend it.
            if (state.last_speaker_ms &&
                t - *state.last_speaker_ms < config::SPEAKER_SUPPRESS_SECONDS * 1000) {
                drop("speaker-suppressed");
                continue;
            }
            // Looks at all earlier speakers of the run, so somebody who returns after others have
            // spoken is not described again.
            if (_speaker_is_redundant(text, state.speaker_details)) {
                drop("speaker-keyword-duplicate");
                continue;
            }
            if (std::any_of(
                    state.speaker_texts.begin(), state.speaker_texts.end(),
                    [&](const auto& old) { return _text_similarity(text, old) > threshold; })) {
                drop("speaker-duplicate-text");
                continue;
            }
            // Reached only when all four speaker tests have passed, so dropped frames leave no
            // trace in the state.
            state.speaker_texts.push_back(text);
            state.speaker_details.push_back(_get_speaker_details(text));
            ++state.speaker_count;
            state.last_speaker_ms = t;
            state.last_speaker_text = text;
        }
        // 5. Name banners.
        if (category == "LOWER_THIRD") {
            // A banner that fails here is not remembered, so the same name can still be described
            // at a longer pause later.
            if (gap_ms < config::LOWER_THIRD_MIN_GAP_MS) {
                drop("lower-third-gap-too-short");
                continue;
            }
            if (state.last_banner_ms &&
                t - *state.last_banner_ms < config::LOWER_THIRD_SUPPRESS_SECONDS * 1000) {
                drop("lower-third-suppressed");
                continue;
            }
            if (std::any_of(
                    state.banner_texts.begin(), state.banner_texts.end(),
                    [&](const auto& old) { return _text_similarity(text, old) > threshold; })) {
                drop("lower-third-duplicate-name");
                continue;
            }
            state.banner_texts.push_back(text);
            state.last_banner_ms = t;
        }
        // 6. Repeats, and slides built up step by step.
        if (!announcement_only(gap_ms)) {
            // Vote boards share most of their wording and may differ only in a name or a count, so
            // they have to be almost identical to be a repeat. Frames that can only be announced
            // skip this block: their texts are neither tested nor remembered.
            const double limit = category == "VOTE" ? std::max(threshold, 0.97) : threshold;
            auto match =
                std::find_if(state.kept_texts.begin(), state.kept_texts.end(),
                             [&](const auto& old) { return _text_similarity(text, old) > limit; });
            if (match != state.kept_texts.end()) {
                if (_is_incremental_update(text, *match)) {
                    // Copied before the remembered text is overwritten, because the entry to
                    // update is found by its old text.
                    const std::string old_text = *match;
                    *match = text;
                    for (auto& entry : out.entries) {
                        // An entry that is only announced can hold the same text by chance, but it
                        // was never in kept_texts, so it is passed over.
                        if (entry_text(entry, "extended_description") != old_text ||
                            announcement_only(entry_integer(entry, "gap_duration_ms"))) {
                            continue;
                        }
                        // The old image has to go before frame_path is replaced, or its path would
                        // be lost. Text, image and time come from the new frame, the footer only
                        // if it has one; the pause fields stay those of the earlier frame.
                        delete_with(context.delete_image, entry_text(entry, "frame_path"));
                        entry["extended_description"] = text;
                        entry["description"] = text;
                        entry["frame_path"] = frame.frame_path;
                        entry["timestamp_ms"] = t;
                        if (frame.result.footer)
                            entry["footer"] = *frame.result.footer;
                        break;
                    }
                } else {
                    drop("text-duplicate");
                }
                // A repeat or an update gets no entry of its own, and an update leaves no record
                // in skipped either.
                continue;
            }
            state.kept_texts.push_back(text);
        }
        // 7. The standard text.
        Json max_words = nullptr;
        std::string standard;
        std::optional<std::int64_t> queue_budget;
        if (has_mode(modes, "standard") && gap_ms >= config::STANDARD_MIN_GAP_MS) {
            const std::int64_t budget = word_budget(gap_ms);
            max_words = budget;
            // Under four words there is no room for a useful sentence, so the standard text stays
            // empty. A text that is too long also leaves it empty for now and is queued for
            // rewriting.
            if (budget >= 4) {
                if (static_cast<std::int64_t>(split_whitespace(text).size()) <= budget)
                    standard = text;
                else
                    queue_budget = budget;
            }
        } else if ((context.mode == "standard" || context.mode == "both") &&
                   gap_ms >= config::NEW_SLIDE_MIN_GAP_MS &&
                   context.announcement_eligible.count(t) > 0 && is_screen_change(category)) {
            // Reached when the frame has no standard mode or its pause is too short for a
            // description. The pause must still hold an announcement and must have come from the
            // regular pause search.
            const std::int64_t budget = word_budget(gap_ms);
            max_words = budget;
            standard = _screen_change_text(category, text, budget);
            // The entry now has a standard text, so its modes have to say so.
            if (!has_mode(modes, "standard"))
                modes.push_back("standard");
        }
        // 8. The entry, keys in the document's order.
        Json entry;
        entry["timestamp_ms"] = t;
        entry["gap_start_ms"] = frame.gap.start_ms;
        entry["gap_end_ms"] = frame.gap.end_ms;
        entry["gap_duration_ms"] = frame.gap.duration_ms;
        entry["max_words"] = max_words;
        entry["standard_description"] = standard;
        entry["extended_description"] = text;
        entry["description"] = text;
        entry["category"] = category;
        entry["frame_path"] = frame.frame_path;
        entry["source"] = "gemini";
        entry["status"] = "approved";
        entry["modes"] = modes;
        entry["footer"] = frame.result.footer ? Json(*frame.result.footer) : Json(nullptr);
        entry["transcript_excerpt"] = transcript::excerpt(context.transcript, t);
        out.entries.push_back(std::move(entry));
        // The index points at the entry just added, so entries must not be removed or reordered
        // before the queue has been worked off. The full text goes along as the source for the
        // rewrite.
        if (queue_budget)
            out.shorten_queue.push_back({out.entries.size() - 1, text, *queue_budget});
    }
    return out;
}

}  // namespace elvora::orchestrator
