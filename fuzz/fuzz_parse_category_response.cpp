// Feeds arbitrary text to the parser of the vision model's answers: it must never crash, and
// it always answers one of the categories with at most 50 names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/describers/vision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora::vision;
    auto parsed = _parse_category_response(std::string(reinterpret_cast<const char*>(data), size));
    if (std::find(CATEGORIES.begin(), CATEGORIES.end(), parsed.category) == CATEGORIES.end()) {
        std::abort();
    }
    if (parsed.names.size() > 50)
        std::abort();
    return 0;
}
