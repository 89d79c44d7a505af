// Feeds arbitrary text to check_setting for every user-editable key, as the settings panel and
// the preferences file would: it must accept or refuse, never crash, and what it accepts must
// lie inside the key's range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/config.hpp"
#include "core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace elvora::config;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (auto key : ALL_SETTINGS) {
        try {
            auto value = check_setting(key, nlohmann::json(text));
            for (const auto& rule : NUMERIC_SETTINGS) {
                if (rule.key != key)
                    continue;
                double number = std::holds_alternative<double>(value)
                                    ? std::get<double>(value)
                                    : static_cast<double>(std::get<std::int64_t>(value));
                if (!(number >= rule.lowest && number <= rule.highest))
                    std::abort();
            }
        } catch (const elvora::ValidationError&) {
        }
    }
    return 0;
}
