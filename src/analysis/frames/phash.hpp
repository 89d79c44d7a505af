// The DCT perceptual hash: greyscale, 32 × 32 Lanczos reduction, two-dimensional type-II DCT,
// the top-left 8 × 8 block, one bit per coefficient above the block's median.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "analysis/frames/image.hpp"

namespace elvora::phash {

// Bit 63 is the block's top-left coefficient, then row by row.
std::uint64_t phash_of(const image::Image& image);
std::uint64_t phash_of_file(const std::filesystem::path& jpeg);

// Differing bits, 0 to 64.
int distance(std::uint64_t a, std::uint64_t b);

// 16 lower-case hex digits, the most significant bit first.
std::string to_hex(std::uint64_t hash);

}  // namespace elvora::phash
