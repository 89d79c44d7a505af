// Caption files the publisher already has (WebVTT or SubRip): read as untrusted input, written
// back in either format, and re-timed onto the extended video's timeline, where the picture
// stops for each description while the speech of the meeting waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace elvora::captions {

// Larger caption files are refused: a day of speech is well under a megabyte.
inline constexpr std::uintmax_t MAX_CAPTION_BYTES = 10 * 1024 * 1024;

// Pieces of a split cue shorter than this are held back: the text shows in its other pieces.
inline constexpr std::int64_t MIN_PIECE_MS = 300;

struct Cue {
    std::string id;  // may be empty
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string settings;  // WebVTT cue settings after the timing, kept as they were
    std::string text;      // lines joined by "\n", unchanged
};

enum class Format { WebVtt, SubRip };

struct CaptionFile {
    Format format = Format::WebVtt;
    std::vector<Cue> cues;
};

// Reads a caption file. InputError naming the file and the fix when it is too large, not UTF-8
// text, or when a cue is malformed (with its line number).
CaptionFile read_captions(const std::filesystem::path& path);

// The same on text in memory; name stands for the file in messages.
CaptionFile parse_captions(std::string_view text, const std::string& name);

// Where the extended timeline stops the original: at at_ms of the original, for length_ms.
struct Hold {
    std::int64_t at_ms = 0;
    std::int64_t length_ms = 0;
};

// The cues on the timeline with the holds inserted (holds in time order). A cue across a hold
// is split there so that nothing is shown over the held picture; a piece under MIN_PIECE_MS is
// dropped when another piece of its cue remains. Split pieces keep the id with "-2", "-3"...
std::vector<Cue> retime(const std::vector<Cue>& cues, const std::vector<Hold>& holds);

// The cues that show before end_ms, those across it cut there: captions inside a video must
// not outlast its picture and sound.
std::vector<Cue> within(const std::vector<Cue>& cues, std::int64_t end_ms);

// A cue's text as WebVTT markup. WebVTT text is kept; SubRip text is plain apart from its
// <b>, <i> and <u> tags, so its "&", "<" and ">" are escaped ("a < b" stays text).
std::string webvtt_text(const std::string& text, Format source);

// The cues as a file of each format; source is the format their texts were read in. Neither
// writes a text line that a player would take for a timing line, nor a control character.
std::string render_vtt(const std::vector<Cue>& cues, Format source = Format::WebVtt);
std::string render_srt(const std::vector<Cue>& cues);

}  // namespace elvora::captions
