/*
 * Builds an HTML page that lists speech and on-screen content together in time order.
 * render_html() merges both block lists into one list of items, sorts it, and writes each item
 * with its time and a label, escaping the texts as they go into the markup. plain_caption_text()
 * is a separate helper that render_html() does not call: it turns the markup of a caption cue into
 * the plain text a block is meant to hold.
 */
#include "render/text_alternative.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "render/cue_text.hpp"

namespace elvora::text_alternative {

namespace {

// As in a cue, and quotes too: the page puts texts inside attributes.
std::string escaped(const std::string& text) {
    std::string out;
    // Quotes are replaced in the text that is already escaped, so the & of &quot; is added last
    // and not escaped again.
    for (const char c : cue_text::escaped(without_control_characters(text))) {
        if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// "1:02:03" from an hour up, else "2:03".
struct Item {
    std::int64_t start_ms;
    // Breaks ties in the sort and picks the label of the entry.
    bool shown;
    std::string text;
};

}  // namespace

std::string plain_caption_text(const std::string& cue_text) {
    std::string out;
    for (std::size_t i = 0; i < cue_text.size(); ++i) {
        if (cue_text[i] == '<') {
            // A tag is skipped up to its closing bracket, so "<v Ann>Hi</v>" leaves "Hi". A < with
            // no > after it is kept as an ordinary character.
            const auto close = cue_text.find('>', i);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        out += cue_text[i];
    }
    // Decoded only after the tags are gone, so "&lt;b&gt;" survives as the text "<b>". &amp; must
    // stay last: "&amp;lt;" then ends as "&lt;", whereas decoding it first would go one step too
    // far and give "<".
    const std::pair<const char*, const char*> references[] = {{"&lt;", "<"},   {"&gt;", ">"},
                                                              {"&nbsp;", " "}, {"&lrm;", ""},
                                                              {"&rlm;", ""},   {"&amp;", "&"}};
    for (const auto& [reference, character] : references) {
        // The search resumes behind the inserted character, so "&amp;amp;" becomes "&amp;" and is
        // not decoded twice.
        for (auto at = out.find(reference); at != std::string::npos;
             at = out.find(reference, at + std::string_view(character).size())) {
            out.replace(at, std::string_view(reference).size(), character);
        }
    }
    return collapse_whitespace(out);
}

std::string render_html(const std::string& video_name, const std::vector<Block>& speech,
                        SpeechSource source, const std::vector<Block>& shown) {
    std::vector<Item> items;
    for (const auto& block : speech)
        items.push_back({block.start_ms, false, collapse_whitespace(block.text)});
    for (const auto& block : shown)
        items.push_back({block.start_ms, true, collapse_whitespace(block.text)});
    // What is shown at a moment comes before what is said from it.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        // true sorts before false on equal times. Blocks of the same kind and time keep the order
        // they came in, because the sort is stable.
        return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.shown > b.shown;
    });

    const std::string name = escaped(video_name);
    std::string speech_note;
    switch (source) {
        case SpeechSource::Captions:
            speech_note = "What is said comes from the video's captions.";
            break;
        case SpeechSource::MachineTranscript:
            speech_note =
                "What is said was transcribed by machine and may contain errors; it is marked "
                "\"Said (machine transcript)\".";
            break;
        case SpeechSource::None:
            speech_note =
                "No transcript of what is said could be made; only what is shown is "
                "listed.";
            break;
    }
    const std::string said_label =
        source == SpeechSource::MachineTranscript ? "Said (machine transcript)" : "Said";

    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += fmt::format("<title>Text alternative: {}</title>\n</head>\n<body>\n<main>\n", name);
    out += fmt::format("<h1>Text alternative: {}</h1>\n", name);
    out += fmt::format(
        "<p>What is said and what is shown in the video, in time order. Each entry starts with "
        "its time in the video. {}</p>\n",
        escaped(speech_note));
    out += "<h2>The meeting, said and shown</h2>\n";
    // Reached only when both lists are empty; a block with empty text still gets its entry.
    if (items.empty()) {
        out += "<p>Nothing was said or shown that could be written down.</p>\n";
    } else {
        out += "<ol>\n";
        for (const auto& item : items) {
            // The datetime attribute holds whole seconds as an ISO 8601 duration: 62,500 ms
            // becomes PT62S.
            out += fmt::format(
                "<li><p><time datetime=\"PT{}S\">{}</time> <strong>{}:</strong> "
                "{}</p></li>\n",
                item.start_ms / 1000, cue_text::clock(item.start_ms), item.shown ? "Shown" : said_label,
                escaped(item.text));
        }
        out += "</ol>\n";
    }
    out += "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace elvora::text_alternative
