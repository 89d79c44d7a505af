/*
 * Creates a file that must not exist yet and writes the whole content through one descriptor,
 * throwing at the first step that fails.
 */
#include "system/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "system/unique_fd.hpp"

namespace elvora {

void write_private_file(const std::filesystem::path& path, const std::string& content) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        throw FileSystemError(
            fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so each round continues after the last accepted
    // byte.
    while (done < content.size()) {
        ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw FileSystemError(fmt::format("Cannot write {}", path.string()));
        done += static_cast<std::size_t>(n);
    }
    // release gives up ownership first, so the descriptor is not closed twice; close may report a
    // late write error.
    if (::close(file.release()) != 0)
        throw FileSystemError(fmt::format("Cannot write {}", path.string()));
}

}  // namespace elvora
