// Feeds arbitrary text to the silencedetect log parser: it must never crash, and every gap it
// gives must end no earlier than it starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/soundtrack/silence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view log(reinterpret_cast<const char*>(data), size);
    for (const auto& gap : elvora::silence::parse_silencedetect_log(log)) {
        if (gap.end_ms < gap.start_ms)
            std::abort();
    }
    return 0;
}
