// Feeds arbitrary bytes, split into lines, to the reader of the transcription program's
// output: it must never crash, and every segment it keeps must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/soundtrack/transcript.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora;
    auto lines = split_lines(std::string(reinterpret_cast<const char*>(data), size));
    std::size_t next = 0;
    auto output = transcript::_read_helper_output(
        [&]() -> std::optional<std::string> {
            if (next >= lines.size())
                return std::nullopt;
            return lines[next++];
        },
        [](const std::string&) {});
    for (const auto& segment : output.segments) {
        if (segment.start_ms < 0 || segment.end_ms < segment.start_ms)
            std::abort();
        if (utf8_length(segment.text) > transcript::MAX_SEGMENT_TEXT)
            std::abort();
    }
    if (utf8_length(output.status) > 40 || utf8_length(output.reason) > 300)
        std::abort();
    return 0;
}
