// The preferences file: a small JSON object in Elvora's own folder that remembers the status
// sounds, the changed settings, the cloud notice and the review text size between launches.
// Nothing in it is trusted: a damaged file reads as no preferences. A failed write is the
// caller's to tell (update throws), and the file stays as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::prefs {

// Largest preferences file that is read, in bytes.
inline constexpr std::uintmax_t MAX_BYTES = 262144;

// <application folder>/prefs.json (the folder is created when missing).
std::filesystem::path prefs_path();

// ~/.elvora_prefs.json, where earlier versions kept the same content.
std::filesystem::path LEGACY_PATH();

// All saved preferences as one JSON object; an empty object when there are none or the file
// is unusable. Moves a legacy file into place first.
nlohmann::json load();

// One change: a key and its new value; a null value removes the key.
using Change = std::pair<std::string, nlohmann::json>;

// Applies the changes in order and writes the whole object back. A write that fails throws
// FileSystemError naming the file and the reason, and leaves the file as it was.
void update(const std::vector<Change>& changes);

// Moves the legacy file into place once: only when it reads as an object and nothing at all
// stands at the current path. True when it moved one.
bool migrate_legacy();

// The object in a preferences file, or nothing when it is missing, not a regular file (a link
// is never followed), larger than MAX_BYTES, not UTF-8 JSON, or not an object.
std::optional<nlohmann::json> _read(const std::filesystem::path& path);

// Writes the object atomically and owner-only (mode 0600) through a ".prefs-…tmp" file in the
// same folder; a link at path is replaced, never written through. Throws FileSystemError.
void _write(const std::filesystem::path& path, const nlohmann::json& data);

}  // namespace elvora::prefs
