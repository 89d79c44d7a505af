// The text alternative: one accessible HTML page that interleaves what is said with what is
// shown, in time order, for readers who take the meeting in as text (a braille display, a
// search engine, someone without sound). It needs no script and no style sheet of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elvora::text_alternative {

struct Block {
    std::int64_t start_ms = 0;
    std::string text;
};

enum class SpeechSource {
    Captions,           // the publisher's captions
    MachineTranscript,  // recognized on this computer, so marked as machine-made
    None,               // no transcript could be made
};

// The page: a language, a title, headings, and one list item per block with its time. speech
// and shown need not be sorted; text is plain (WebVTT tags in captions are dropped, every
// character escaped), so a description that holds "<script>" reads as those characters.
std::string render_html(const std::string& video_name, const std::vector<Block>& speech,
                        SpeechSource source, const std::vector<Block>& shown);

// Plain text of a caption cue: WebVTT tags removed, the common character references decoded.
std::string plain_caption_text(const std::string& cue_text);

}  // namespace elvora::text_alternative
