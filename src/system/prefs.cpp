/*
 * Reads and writes one JSON object as a whole, with nothing cached between calls. Reading goes
 * through _read, which turns an unusable file into "nothing"; writing goes through _write, which
 * fills a temporary file and renames it over the old one. load tries migrate_legacy before it
 * reads, and update starts from load, so both see a legacy file already moved. Trouble while
 * reading ends as an empty object, while trouble in update's own write reaches the caller as an
 * exception.
 */
#include "system/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/random_name.hpp"
#include "core/text.hpp"
#include "platform/app_paths.hpp"
#include "system/workspace.hpp"

namespace elvora::prefs {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path prefs_path() {
    return workspace::app_support_dir() / "prefs.json";
}

fs::path LEGACY_PATH() {
    return platform::home_folder() / ".elvora_prefs.json";
}

std::optional<json> _read(const fs::path& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
        return std::nullopt;
    // A file of exactly 262144 bytes still passes. lstat describes a link itself, so a link fails
    // the regular-file test.
    if (!S_ISREG(own.st_mode) || static_cast<std::uintmax_t>(own.st_size) > MAX_BYTES) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    ssize_t n;
    // One byte past the cap is enough to know the file grew beyond it since the check.
    while (text.size() <= MAX_BYTES && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > MAX_BYTES || to_valid_utf8(text) != text)
        return std::nullopt;
    // With false as the third argument a syntax error, an empty file included, gives a discarded
    // value instead of an exception.
    json data = json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_object())
        return std::nullopt;
    return data;
}

void _write(const fs::path& path, const json& data) {
    // Serialised before a file exists: dump throws on a string that is not UTF-8, and then there
    // is nothing to clean up.
    const std::string text = data.dump(2, ' ', true);
    // The temporary file must share the target's folder, because rename cannot cross file systems.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path temporary;
    int fd = -1;
    // Only a name that is already taken leads to another try, 17 in all (attempt 0 to 16).
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder / (".prefs-" + random_hex() + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) {
            throw FileSystemError(fmt::format("Cannot write the preferences in {}: {}",
                                              folder.string(), std::strerror(errno)));
        }
    }
    auto fail = [&](const char* what) {
        // Saved first, since close and unlink may overwrite errno.
        int code = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw FileSystemError(fmt::format("Cannot {} the preferences {}: {}", what, path.string(),
                                          std::strerror(code)));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0)
        fail("protect");
    // close can still report a write error. The descriptor is given up either way, so fd becomes
    // -1 to keep fail from closing it twice.
    if (::close(fd) != 0) {
        fd = -1;
        fail("write");
    }
    fd = -1;
    // rename replaces a link at path itself; its target is never touched.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("save");
}

bool migrate_legacy() {
    auto legacy = _read(LEGACY_PATH());
    if (!legacy)
        return false;
    fs::path current = prefs_path();
    struct stat own {};
    if (::lstat(current.c_str(), &own) == 0)
        return false;  // the current file wins
    // Written before the legacy file is unlinked: if this throws, the old content is still there.
    _write(current, *legacy);
    ::unlink(LEGACY_PATH().c_str());
    return true;
}

json load() {
    try {
        migrate_legacy();
    } catch (const std::exception&) {
        // The legacy file stays where it is; the next load tries again.
    }
    try {
        if (auto data = _read(prefs_path()))
            return *data;
    } catch (const std::exception&) {
        // No reachable application folder: no preferences.
    }
    return json::object();
}

void update(const std::vector<Change>& changes) {
    json data = load();
    // Later changes see earlier ones: setting a key and then passing null for it leaves it absent.
    for (const auto& [key, value] : changes) {
        if (value.is_null()) {
            data.erase(key);
        } else {
            data[key] = value;
        }
    }
    _write(prefs_path(), data);
}

}  // namespace elvora::prefs
