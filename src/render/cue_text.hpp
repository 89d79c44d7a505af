#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the description track and the caption files share: how a cue's time and text are
// written, so that both read the same in every player.
namespace elvora::cue_text {

// HH:MM:SS<separator>mmm: '.' for WebVTT, ',' for SubRip. Negative values are 0; hours grow
// past two digits rather than wrap.
std::string timestamp(std::int64_t ms, char separator = '.');

// A clock for readers: H:MM:SS with hours, else M:SS; whole seconds, negative values are 0.
// The text script and the HTML alternative show the same time for a description.
std::string clock(std::int64_t ms);

// &, < and > as character references, so a cue's text is never read as markup, and no arrow
// in it can be taken for a timing line.
std::string escaped(std::string_view text);

}  // namespace elvora::cue_text
