/*
 * Turns bytes from the kernel's random source into lower-case hexadecimal text, two digits for
 * each byte, so the default of 8 bytes gives 16 characters.
 */
#include "core/random_name.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace elvora {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        ssize_t n = ::getrandom(data.data() + filled, bytes - filled, 0);
        if (n < 0) {
            // A signal can interrupt the call before it delivers anything; filled is unchanged
            // then, so the loop asks again.
            if (errno == EINTR)
                continue;
            throw FileSystemError(
                fmt::format("Cannot read the system's random source: {}", std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string text;
    for (unsigned char byte : data)
        text += fmt::format("{:02x}", byte);
    return text;
}

}  // namespace elvora
