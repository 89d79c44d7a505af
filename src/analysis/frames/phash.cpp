#include "analysis/frames/phash.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace elvora::phash {

namespace {

constexpr int kSide = 32;
constexpr int kBlock = 8;

// Type-II DCT without normalisation, y[k] = 2 Σ x[n] cos(π k (2n + 1) / 2N), split into the
// sums and differences of mirrored samples at every level. A vector that is constant (or
// mirror-symmetric) then gives exact zeros where the coefficient is zero, as the FFT-based
// transform of the common pHash does; a direct sum would leave rounding noise there, and the
// noise would decide bits against the median.
void dct2(const double* x, int n, double* y) {
    if (n == 1) {
        y[0] = 2.0 * x[0];
        return;
    }
    const int half = n / 2;
    std::vector<double> sums(half), diffs(half), even(half);
    for (int i = 0; i < half; ++i) {
        sums[i] = x[i] + x[n - 1 - i];
        diffs[i] = x[i] - x[n - 1 - i];
    }
    dct2(sums.data(), half, even.data());
    for (int m = 0; m < half; ++m) {
        y[2 * m] = even[m];
        double sum = 0.0;
        for (int i = 0; i < half; ++i) {
            sum += diffs[i] * std::cos(M_PI * (2 * m + 1) * (2 * i + 1) / (2.0 * n));
        }
        y[2 * m + 1] = 2.0 * sum;
    }
}

}  // namespace

std::uint64_t phash_of(const image::Image& source) {
    image::Image grey = image::to_grey(source);
    image::Image small = image::resize_lanczos(grey, kSide, kSide);

    // Along columns first, then along rows, as the common pHash does.
    std::array<double, kSide * kSide> columns{};
    std::array<double, kSide> in{}, out{};
    for (int x = 0; x < kSide; ++x) {
        for (int y = 0; y < kSide; ++y)
            in[y] = small.at(x, y);
        dct2(in.data(), kSide, out.data());
        for (int k = 0; k < kSide; ++k)
            columns[k * kSide + x] = out[k];
    }
    std::array<double, kBlock * kBlock> block{};
    for (int k = 0; k < kBlock; ++k) {
        dct2(&columns[k * kSide], kSide, out.data());
        for (int l = 0; l < kBlock; ++l)
            block[k * kBlock + l] = out[l];
    }

    std::array<double, kBlock* kBlock> sorted = block;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[31] + sorted[32]) / 2.0;
    std::uint64_t hash = 0;
    for (double coefficient : block)
        hash = (hash << 1) | (coefficient > median ? 1u : 0u);
    return hash;
}

std::uint64_t phash_of_file(const std::filesystem::path& jpeg) {
    return phash_of(image::decode_jpeg(jpeg));
}

int distance(std::uint64_t a, std::uint64_t b) {
    return std::popcount(a ^ b);
}

std::string to_hex(std::uint64_t hash) {
    return fmt::format("{:016x}", hash);
}

}  // namespace elvora::phash
