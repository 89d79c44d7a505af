// Feeds arbitrary text to the heard-name resolver: it must never crash and never leave a
// brace in a text that held a marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/run/heard_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora::heard_names;
    static const Roster roster = {"Ana Ruiz, Council Member", "Sam Okafor, City Clerk"};
    static const auto words = roster_words(roster);
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string out = resolve(text, roster, words);
    if (text.find("{heard:") != std::string::npos && out.find_first_of("{}") != std::string::npos) {
        std::abort();
    }
    return 0;
}
