#include "cli/settings_option.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

namespace {

// A flag typed on the command line is a word; the settings rules take a true boolean.
nlohmann::json raw_value(const std::string& key, const std::string& text) {
    for (auto flag : config::BOOL_SETTINGS) {
        if (flag == key) {
            auto parsed = config::parse_setting_text(key, text);
            return std::get<bool>(parsed);
        }
    }
    return text;
}

}  // namespace

void apply_set_options(const std::vector<std::string>& assignments) {
    for (const auto& assignment : assignments) {
        auto equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw ValidationError(
                fmt::format("--set needs KEY=VALUE, for example --set STANDARD_MIN_GAP_MS=2500; "
                            "got \"{}\"",
                            assignment));
        }
        std::string key = assignment.substr(0, equals);
        std::string text = assignment.substr(equals + 1);
        // Whoever can pass an option must not be able to choose whom updates are trusted from.
        if (config::is_built_in_trust_anchor(key)) {
            throw InputError(fmt::format(
                "{} is the publisher's and is built into Elvora; it cannot be changed with "
                "--set. To check a manifest against another key, use 'elvora verify-manifest "
                "FILE --public-key BASE64'.",
                key));
        }
        if (config::is_user_editable(key)) {
            config::apply_setting(key, config::check_setting(key, raw_value(key, text)));
        } else {
            config::apply_setting(key, config::parse_setting_text(key, text));
        }
    }
}

}  // namespace elvora::cli
