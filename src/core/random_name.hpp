#pragma once

#include <string>

namespace elvora {

// Hexadecimal text from the system's random source, for file and folder names that another
// account must not be able to predict.
std::string random_hex(std::size_t bytes = 8);

}  // namespace elvora
