/*
 * Turns WebVTT or SubRip text into timed cues, adjusts their times, and writes them out in either
 * format. Reading checks the size and then the encoding before any line is parsed; the first line
 * decides the format, and blank lines cut the rest into blocks of one cue each. A malformed block
 * stops the whole read with an error naming the file and line, so callers never get a partial
 * list. Cue text stays in its source format until it is written, which is why the WebVTT writer
 * must be told that format.
 */
#include "render/captions.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/cue_text.hpp"

namespace elvora::captions {

namespace fs = std::filesystem;

namespace {

// The offset of the first byte that is not part of well-formed UTF-8, if any: where the
// repaired copy first differs from the text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    const std::string repaired = to_valid_utf8(text);
    if (repaired == text)
        return std::nullopt;
    // The four-iterator form stops at the shorter range, since the repaired copy may differ in
    // length.
    const auto [bad, unused] =
        std::mismatch(text.begin(), text.end(), repaired.begin(), repaired.end());
    return static_cast<std::size_t>(bad - text.begin());
}

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n')) + 1;
}

// CR, LF and CR LF each end one line. The last line is added even when empty, so the result holds
// at least one line, and blank lines are kept because they separate blocks and keep reported line
// numbers right.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

// The word must end the line or be followed by a space or tab: "NOTE" and "NOTE draft" match,
// "NOTES" does not.
bool starts_word(const std::string& line, std::string_view word) {
    return line.compare(0, word.size(), word) == 0 &&
           (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

// WebVTT may leave out the hours and needs a dot; SubRip needs hours and takes a comma or a dot.
// The whole text has to match. 01:02:03.500 gives ((1 × 60 + 2) × 60 + 3) × 1000 + 500 = 3723500.
std::optional<std::int64_t> parse_time(const std::string& text, Format format) {
    static const std::regex vtt(R"((?:(\d{2,}):)?([0-5]\d):([0-5]\d)\.(\d{3}))");
    static const std::regex srt(R"((\d{1,}):([0-5]\d):([0-5]\d)[,.](\d{3}))");
    std::smatch m;
    if (!std::regex_match(text, m, format == Format::WebVtt ? vtt : srt))
        return std::nullopt;
    // This also keeps stoll and the sum in milliseconds far inside 64 bits; absent hours have
    // length 0 and pass.
    if (m[1].length() > 6)
        return std::nullopt;  // hours beyond any recording
    const std::int64_t hours = m[1].matched ? std::stoll(m[1].str()) : 0;
    return ((hours * 60 + std::stoll(m[2].str())) * 60 + std::stoll(m[3].str())) * 1000 +
           std::stoll(m[4].str());
}

class Parser {
  public:
    Parser(std::string_view text, std::string name) : name_(std::move(name)) {
        lines_ = lines_of(text);
        format_ =
            !lines_.empty() && starts_word(lines_[0], "WEBVTT") ? Format::WebVtt : Format::SubRip;
    }

    CaptionFile parse() {
        CaptionFile file;
        file.format = format_;
        std::size_t i = 0;
        if (format_ == Format::WebVtt) {
            // Everything up to the first blank line belongs to the header, so a cue placed
            // directly under it without a blank line is skipped too.
            while (i < lines_.size() && !is_blank(lines_[i]))  // the header block
                ++i;
        }
        while (i < lines_.size()) {
            if (is_blank(lines_[i])) {
                ++i;
                continue;
            }
            const std::size_t begin = i;
            while (i < lines_.size() && !is_blank(lines_[i]))
                ++i;
            if (auto cue = block(begin, i))
                file.cues.push_back(std::move(*cue));
        }
        return file;
    }

  private:
    // Takes a zero-based index into the lines and reports it counted from 1. It does not return,
    // which lets callers use the checked values right after it.
    [[noreturn]] void refuse(std::size_t index, const std::string& problem) const {
        throw InputError(
            fmt::format("Caption file {}, line {}: {}. Fix the file or export the "
                        "captions again from the captioning tool.",
                        name_, index + 1, problem));
    }

    // Reads lines begin up to, not including, end, which hold at least one line. Comment, style
    // and region blocks give no cue; a cue without text lines is kept with empty text.
    std::optional<Cue> block(std::size_t begin, std::size_t end) {
        const std::string& first = lines_[begin];
        if (format_ == Format::WebVtt &&
            (starts_word(first, "NOTE") || starts_word(first, "STYLE") ||
             starts_word(first, "REGION"))) {
            return std::nullopt;
        }
        Cue cue;
        std::size_t timing = begin;
        // A first line without an arrow is the cue's id, or its number in SubRip, and moves the
        // timing to the next line.
        if (first.find("-->") == std::string::npos) {
            cue.id = strip(first);
            timing = begin + 1;
        }
        // The bound is tested first because a block of one id line puts the timing index at end,
        // outside the block. For such a block, min(timing, end - 1) points the error back at that
        // line.
        if (timing >= end || lines_[timing].find("-->") == std::string::npos) {
            // A WebVTT block without a timing most likely has a mistyped one as its first
            // line; a SubRip block has its number first and the timing after it.
            refuse(format_ == Format::WebVtt ? begin : std::min(timing, end - 1),
                   format_ == Format::WebVtt
                       ? "expected a cue timing such as 00:00:01.000 --> 00:00:04.000"
                       : "expected a cue timing such as 00:00:01,000 --> 00:00:04,000");
        }
        read_timing(timing, cue);
        for (std::size_t k = timing + 1; k < end; ++k)
            cue.text += (k > timing + 1 ? "\n" : "") + lines_[k];
        return cue;
    }

    // Splits the line at its first arrow: the start time is before it, the end time is the first
    // word after it, and further words are settings, kept for WebVTT only. "00:01.000 -->
    // 00:04.000 line:0 align:start" gives 1000, 4000 and "line:0 align:start".
    void read_timing(std::size_t index, Cue& cue) const {
        const std::string& line = lines_[index];
        const std::size_t arrow = line.find("-->");
        const std::string start = strip(line.substr(0, arrow));
        auto rest = split_whitespace(line.substr(arrow + 3));
        if (rest.empty())
            refuse(index, "the cue timing has no end time");
        const auto start_ms = parse_time(start, format_);
        const auto end_ms = parse_time(rest.front(), format_);
        if (!start_ms)
            refuse(index, fmt::format("'{}' is not a time", start));
        if (!end_ms)
            refuse(index, fmt::format("'{}' is not a time", rest.front()));
        // Equal times are refused as well, so every parsed cue has a positive length.
        if (*end_ms <= *start_ms)
            refuse(index, "the cue ends before it starts");
        cue.start_ms = *start_ms;
        cue.end_ms = *end_ms;
        if (format_ == Format::WebVtt) {
            for (std::size_t k = 1; k < rest.size(); ++k)
                cue.settings += (k > 1 ? " " : "") + rest[k];
        }
    }

    std::string name_;
    std::vector<std::string> lines_;
    Format format_;
};

// Cue text as WebVTT needs it: an arrow inside the text would read as a timing line.
std::string vtt_safe(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "-->") == 0) {
            out += "--&gt;";
            // Together with the loop's own step this passes all three characters of the arrow.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

CaptionFile parse_captions(std::string_view text, const std::string& name) {
    // The byte order mark has to go before parsing: left in place, it would keep the first line
    // from starting with WEBVTT, and the file would be taken for SubRip.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (auto bad = first_invalid_utf8(text)) {
        throw InputError(fmt::format(
            "Caption file {}, line {}: the file is not UTF-8 text. Save it again as UTF-8.", name,
            line_of_offset(text, *bad)));
    }
    // NUL is valid UTF-8, so the check above lets it through.
    if (text.find('\0') != std::string_view::npos) {
        throw InputError(
            fmt::format("Caption file {}, line {}: the file holds a NUL character, "
                        "so it is not a caption file.",
                        name, line_of_offset(text, text.find('\0'))));
    }
    return Parser(text, name).parse();
}

CaptionFile read_captions(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || !fs::is_regular_file(path, error)) {
        throw InputError(fmt::format("Caption file not found or not a file: {}", path.string()));
    }
    // Without this an empty file would parse as SubRip with no cues and no error.
    if (size == 0) {
        throw InputError(fmt::format(
            "Caption file {} is empty. Give the video's captions (a WebVTT or SubRip file), or "
            "mix without --captions.",
            path.string()));
    }
    // Checked before reading, so an oversized file is not loaded into memory.
    if (size > MAX_CAPTION_BYTES) {
        throw InputError(fmt::format(
            "Caption file {} is {} bytes, over the {} MB that captions of any recording need. "
            "Check that it is the right file.",
            path.string(), size, MAX_CAPTION_BYTES / (1024 * 1024)));
    }
    // Binary mode leaves line endings as they are for the parser to split.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof())
        throw InputError(fmt::format("Cannot read the caption file {}", path.string()));
    return parse_captions(content.str(), path.string());
}

// Shifts cues later by the holds before them and splits a cue where a hold falls inside it, each
// piece repeating the text. A cue with id 7 from 1000 to 5000 and a 2000 ms hold at 3000 become 7
// from 1000 to 3000 and 7-2 from 5000 to 7000, if both halves reach MIN_PIECE_MS. The holds must
// be sorted by time, because the split points are collected in their order.
std::vector<Cue> retime(const std::vector<Cue>& cues, const std::vector<Hold>& holds) {
    auto held_before = [&](std::int64_t t, bool including) {
        std::int64_t total = 0;
        for (const auto& hold : holds) {
            if (hold.at_ms < t || (including && hold.at_ms == t))
                total += hold.length_ms;
        }
        return total;
    };
    std::vector<Cue> out;
    for (const auto& cue : cues) {
        std::vector<std::int64_t> bounds = {cue.start_ms};
        for (const auto& hold : holds) {
            // Holds exactly on a cue's edge do not split it. Several at one time split it once,
            // while held_before still adds all their lengths.
            if (hold.at_ms > cue.start_ms && hold.at_ms < cue.end_ms && hold.length_ms > 0 &&
                hold.at_ms != bounds.back())
                bounds.push_back(hold.at_ms);
        }
        bounds.push_back(cue.end_ms);
        std::vector<std::size_t> kept;
        std::size_t longest = 0;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const std::int64_t length = bounds[i + 1] - bounds[i];
            if (length >= MIN_PIECE_MS)
                kept.push_back(i);
            if (length > bounds[longest + 1] - bounds[longest])
                longest = i;
        }
        // When every piece is too short, the longest stays (the first among equals), so no cue
        // disappears.
        if (kept.empty())
            kept.push_back(longest);
        for (std::size_t n = 0; n < kept.size(); ++n) {
            const std::size_t i = kept[n];
            Cue piece = cue;
            // A start moves past a hold at the same instant, but an end does not. That leaves the
            // hold itself uncovered between two pieces and keeps a cue ending there from
            // stretching over it.
            piece.start_ms = bounds[i] + held_before(bounds[i], true);
            piece.end_ms = bounds[i + 1] + held_before(bounds[i + 1], false);
            // Numbered by the pieces kept, so a dropped one leaves no gap; the first keeps the
            // plain id.
            if (n > 0 && !cue.id.empty())
                piece.id = fmt::format("{}-{}", cue.id, n + 1);
            out.push_back(std::move(piece));
        }
    }
    return out;
}

// With an end of 5000, a cue from 4000 to 6000 is cut to 5000 and one starting at 5000 is dropped,
// so cutting never leaves an empty cue.
std::vector<Cue> within(const std::vector<Cue>& cues, std::int64_t end_ms) {
    std::vector<Cue> kept;
    for (const Cue& cue : cues) {
        if (cue.start_ms >= end_ms)
            continue;
        kept.push_back(cue);
        kept.back().end_ms = std::min(cue.end_ms, end_ms);
    }
    return kept;
}

std::string webvtt_text(const std::string& text, Format source) {
    if (source == Format::WebVtt)
        return text;
    // SubRip's own tags mean the same in WebVTT; everything else is text and is escaped.
    static const std::string_view tags[] = {"<b>", "<i>", "<u>", "</b>", "</i>", "</u>"};
    std::string out;
    // Start of the plain text not yet written. Each tag found flushes that run through escaping,
    // is copied as it stands, and moves this mark behind itself. In "<i>a < b</i>" only "a < b" is
    // escaped. Tags match exactly, so "<B>" or a font tag counts as plain text.
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto tag = std::find_if(std::begin(tags), std::end(tags), [&](std::string_view t) {
            return text.compare(i, t.size(), t) == 0;
        });
        if (tag == std::end(tags))
            continue;
        out += cue_text::escaped(std::string_view(text).substr(plain_from, i - plain_from));
        out += *tag;
        i += tag->size() - 1;
        plain_from = i + 1;
    }
    out += cue_text::escaped(std::string_view(text).substr(plain_from));
    return out;
}

std::string render_vtt(const std::vector<Cue>& cues, Format source) {
    std::string out = "WEBVTT\n\n";
    for (const auto& cue : cues) {
        // An id that a reader would take for a comment, a style or a timing is left out, judged
        // as it is written: without the control characters the file drops.
        const std::string id = without_control_characters(cue.id);
        const bool readable_id = !id.empty() && id.find("-->") == std::string::npos &&
                                 !starts_word(id, "NOTE") && !starts_word(id, "STYLE") &&
                                 !starts_word(id, "REGION");
        if (readable_id)
            out += id + "\n";
        out += cue_text::timestamp(cue.start_ms) + " --> " + cue_text::timestamp(cue.end_ms);
        if (!cue.settings.empty())
            out += " " + cue.settings;
        // vtt_safe runs last because text from a WebVTT source comes through webvtt_text unchanged
        // and may still hold an arrow.
        out += "\n" + vtt_safe(webvtt_text(cue.text, source)) + "\n\n";
    }
    return without_control_characters(out);
}

// Cues are numbered from 1 in list order, so their own ids, including those of split pieces, are
// not written, and neither are settings. Apart from arrows and control characters the text goes
// out as it is, with a comma before the milliseconds.
std::string render_srt(const std::vector<Cue>& cues) {
    // A zero-width non-joiner inside an arrow of the text: it reads the same, and no player
    // takes the line for a new cue's timing.
    static const std::regex arrow("-->");
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, cue_text::timestamp(cues[i].start_ms, ','),
                           cue_text::timestamp(cues[i].end_ms, ','),
                           std::regex_replace(cues[i].text, arrow, "--\u200C>"));
    }
    return without_control_characters(out);
}

}  // namespace elvora::captions
