// Feeds arbitrary bytes to the review document reader as a file: it must accept or refuse
// with a validation error, never crash, and what it accepts must have its required keys.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analysis/review/review.hpp"
#include "core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        "/tmp/elvora-fuzz-review-" + std::to_string(::getpid()) + ".json";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    bool accepted_without_keys = false;
    bool changed_by_typing = false;
    try {
        const auto document = elvora::orchestrator::read_review_document(path);
        accepted_without_keys =
            !document.contains("input_file") || !document["descriptions"].is_array();
        // Read into typed values and written back untouched, a document stays as it was.
        const auto review = elvora::orchestrator::Review::from_document(document);
        changed_by_typing = review.document() != document;
        (void)review.approved();
    } catch (const elvora::ValidationError&) {
    }
    // Gone after every input: libFuzzer ends the run with exit(), which no destructor sees.
    std::remove(path.c_str());
    if (accepted_without_keys || changed_by_typing)
        std::abort();
    return 0;
}
