// The --exports option of mix and process: a comma-separated list of deliverable keys; an
// unknown key is a usage error naming the valid ones.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "render/mix_run.hpp"

namespace elvora::cli {

// The option's callback keeps references to keys and given and runs during parsing, after this
// function has returned, so both must outlive the parse; the commands pass their own members.
// given separates an absent option from one that was given with no usable key.
inline void add_exports_option(CLI::App& app, std::vector<std::string>& keys, bool& given) {
    std::vector<std::string> known = orchestrator::EXPORT_KEYS;
    known.insert(known.end(), orchestrator::EXTRA_EXPORT_KEYS.begin(),
                 orchestrator::EXTRA_EXPORT_KEYS.end());
    std::string valid;
    for (const auto& key : known)
        valid += (valid.empty() ? "" : ", ") + key;
    // The validator below copies valid and known instead of referring to them, because they are
    // locals that are gone by the time it runs.
    app.add_option_function<std::vector<std::string>>(
           "--exports",
           [&keys, &given](const std::vector<std::string>& value) {
               keys = value;
               given = true;
           },
           "Only these deliverables (default: all but extended_captions, made when --captions "
           "is given, and text_alternative): " +
               valid)
        ->delimiter(',')
        ->type_name("KEY,KEY…")
        ->expected(0, -1)
        ->check(CLI::Validator(
            [valid, known](const std::string& key) -> std::string {
                for (const auto& name : known) {
                    // An empty string means the key is accepted. Empty keys pass here too and are
                    // dropped later by chosen_exports.
                    if (key == name || key.empty())
                        return "";
                }
                return "unknown export key '" + key + "'; the keys are " + valid;
            },
            ""));
}

// No value means the option was absent and the default deliverables apply; an empty set means it
// was given without naming a key. For example, the keys "a", "", "a" become the set {"a"}.
inline orchestrator::ExportKeys chosen_exports(const std::vector<std::string>& keys, bool given) {
    if (!given)
        return std::nullopt;
    std::set<std::string> chosen;
    for (const auto& key : keys) {
        if (!key.empty())
            chosen.insert(key);
    }
    return chosen;
}

// The --captions option's file, when one was given.
inline std::optional<std::filesystem::path> chosen_captions(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace elvora::cli
