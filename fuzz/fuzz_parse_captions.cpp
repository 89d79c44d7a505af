// Feeds arbitrary bytes to the caption reader: it either refuses them with an InputError or
// gives cues that end after they start, which re-time and write back without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.hpp"
#include "render/captions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora::captions;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto file = parse_captions(text, "fuzz.vtt");
        for (const auto& cue : file.cues) {
            if (cue.end_ms <= cue.start_ms)
                std::abort();
        }
        const auto moved = retime(file.cues, {{1000, 500}, {5000, 2500}});
        for (const auto& cue : moved) {
            if (cue.end_ms < cue.start_ms)
                std::abort();
        }
        const auto again = parse_captions(render_vtt(moved), "again.vtt");
        if (again.cues.size() != moved.size())
            std::abort();  // what is written must read back whole
        render_srt(moved);
    } catch (const elvora::InputError&) {
    }
    return 0;
}
