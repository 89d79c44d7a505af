// Frame images in memory: JPEG decoding, the greyscale conversion and the Lanczos resampling
// that the perceptual hash and the frame classifier are defined on. Both follow the common
// imaging library's 8-bit arithmetic exactly, so the hashes agree with the common pHash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace elvora::image {

// Pixels row by row, channels interleaved (1 for grey, 3 for RGB).
struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y, int c = 0) const {
        return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
    }
};

// Decodes a JPEG file to RGB (or grey for a greyscale JPEG). Throws RuntimeFailure naming the
// file when it cannot be read or decoded.
Image decode_jpeg(const std::filesystem::path& path);

// The same for JPEG bytes in memory; name says where they came from in messages.
Image decode_jpeg_data(const std::vector<std::uint8_t>& data, const std::string& name);

// The image as JPEG file bytes (quality 0-100).
std::vector<std::uint8_t> encode_jpeg_bytes(const Image& image, int quality = 90);

// Writes an image as a JPEG file (quality 0-100), for tools and tests.
void encode_jpeg(const Image& image, const std::filesystem::path& path, int quality = 90);

// Luminance in fixed point: (19595 R + 38470 G + 7471 B + 0x8000) >> 16.
Image to_grey(const Image& rgb);

// Lanczos (a = 3) resampling to width × height, horizontally then vertically, each pass with
// 22-bit fixed-point weights and rounded to 8 bits; shrinking widens the kernel by the scale.
Image resize_lanczos(const Image& source, int width, int height);

}  // namespace elvora::image
