/*
 * Decodes, encodes, resizes and greys images held as 8-bit rows without padding. JPEG work goes
 * through TurboJPEG, and a failure there is thrown as RuntimeFailure. Resizing is a Lanczos filter
 * in two passes, across and then down, each taking its fixed-point weights from precompute, which
 * keeps them per thread. Sizes must be positive, and an image is expected to have one channel for
 * grey or three for RGB.
 */
#include "analysis/frames/image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace elvora::image {

namespace {

// Frees a TurboJPEG handle on every way out.
struct TurboHandle {
    // The struct owns the handle, so it must not be copied: both copies would destroy it.
    tjhandle handle;
    ~TurboHandle() {
        if (handle != nullptr)
            tjDestroy(handle);
    }
};

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw RuntimeFailure(fmt::format("Cannot open the image {}", path.string()));
    // The file was opened at its end, so the position is its size; reading starts after going back
    // to 0.
    std::vector<unsigned char> data(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file)
        throw RuntimeFailure(fmt::format("Cannot read the image {}", path.string()));
    return data;
}

// ---- Lanczos resampling -----------------------------------------------------------------

constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr double kLanczosSupport = 3.0;

double sinc(double x) {
    if (x == 0.0)
        return 1.0;
    x = x * M_PI;
    return std::sin(x) / x;
}

double lanczos(double x) {
    // The weight is 1 at the centre, 0 at other whole distances and negative between 1 and 2,
    // which keeps edges sharp but lets sums leave the range 0 to 255; clip8 brings them back.
    if (-3.0 <= x && x < 3.0)
        return sinc(x) * sinc(x / 3);
    return 0.0;
}

// The weights of one pass: for each output position, the first input position and how many
// follow, and their fixed-point weights (ksize per output position).
struct Coefficients {
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<int> weights;
};

Coefficients compute_coefficients(int in_size, int out_size) {
    double scale = static_cast<double>(in_size) / out_size;
    // Shrinking widens the filter so that source pixels are not skipped; enlarging leaves it at 3
    // pixels to each side.
    double filterscale = scale < 1.0 ? 1.0 : scale;
    double support = kLanczosSupport * filterscale;
    Coefficients c;
    // Going from 1920 to 320, scale is 6, support 18 and ksize 37. Position 10 has its centre at
    // 63 and takes 36 inputs from 45; position 0 has its centre at 3 and is cut at the border to
    // 21 inputs from 0.
    c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.first.resize(out_size);
    c.count.resize(out_size);
    c.weights.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
    std::vector<double> k(c.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        double center = (xx + 0.5) * scale;
        double ww = 0.0;
        double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0)
            xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size)
            xmax = in_size;
        xmax -= xmin;
        for (int x = 0; x < xmax; ++x) {
            double w = lanczos((x + xmin - center + 0.5) * ss);
            k[x] = w;
            ww += w;
        }
        for (int x = 0; x < xmax; ++x) {
            // Dividing by the sum makes the weights add up to 1, also where the border cut some
            // off, so a flat area keeps its value.
            if (ww != 0.0)
                k[x] /= ww;
        }
        for (int x = 0; x < xmax; ++x) {
            // Weights become whole numbers with 22 fraction bits: 0.5 is 2,097,152. With 8 bits of
            // pixel, two bits of a 32-bit int are left for the sign and for sums beyond 255. The
            // half, signed like the weight, makes the cast round to nearest.
            double scaled = k[x] * (1 << kPrecisionBits);
            c.weights[static_cast<std::size_t>(xx) * c.ksize + x] =
                static_cast<int>(k[x] < 0 ? -0.5 + scaled : 0.5 + scaled);
        }
        c.first[xx] = xmin;
        c.count[xx] = xmax;
    }
    return c;
}

// Frames of one run share their sizes, so each thread keeps the weights it has computed.
const Coefficients& precompute(int in_size, int out_size) {
    thread_local std::map<std::pair<int, int>, Coefficients> cache;
    auto key = std::make_pair(in_size, out_size);
    auto it = cache.find(key);
    if (it == cache.end()) {
        // Clearing ends the life of references handed out before, so a caller must be done with
        // one before asking for another size; resize_lanczos finishes its first pass before the
        // second starts.
        if (cache.size() > 16)
            cache.clear();
        it = cache.emplace(key, compute_coefficients(in_size, out_size)).first;
    }
    return it->second;
}

std::uint8_t clip8(int value) {
    // Sums carry 22 fraction bits, so 1 << 30 stands for 256, and anything from there up becomes
    // 255.
    if (value >= (1 << kPrecisionBits << 8))
        return 255;
    if (value <= 0)
        return 0;
    return static_cast<std::uint8_t>(value >> kPrecisionBits);
}

Image resample_horizontal(const Image& in, int out_width) {
    const Coefficients& c = precompute(in.width, out_width);
    Image out{out_width, in.height, in.channels, {}};
    out.pixels.resize(static_cast<std::size_t>(out_width) * in.height * in.channels);
    const int ch = in.channels;
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t* row = &in.pixels[static_cast<std::size_t>(y) * in.width * ch];
        std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * out_width * ch];
        for (int xx = 0; xx < out_width; ++xx) {
            const int* k = &c.weights[static_cast<std::size_t>(xx) * c.ksize];
            const std::uint8_t* src = row + static_cast<std::size_t>(c.first[xx]) * ch;
            if (ch == 1) {  // the hash's case: a contiguous dot product the compiler vectorises
                int sum = 1 << (kPrecisionBits - 1);
                for (int x = 0; x < c.count[xx]; ++x)
                    sum += src[x] * k[x];
                dst[xx] = clip8(sum);
                continue;
            }
            for (int channel = 0; channel < ch; ++channel) {
                // Starting at half a unit makes the shift in clip8 round: 99.6 becomes 100.1 and
                // gives 100, not 99.
                int sum = 1 << (kPrecisionBits - 1);
                for (int x = 0; x < c.count[xx]; ++x)
                    sum += src[x * ch + channel] * k[x];
                dst[xx * ch + channel] = clip8(sum);
            }
        }
    }
    return out;
}

Image resample_vertical(const Image& in, int out_height) {
    const Coefficients& c = precompute(in.height, out_height);
    Image out{in.width, out_height, in.channels, {}};
    const std::size_t stride = static_cast<std::size_t>(in.width) * in.channels;
    out.pixels.resize(stride * out_height);
    // Whole rows at a time; integer sums come out the same in any order.
    std::vector<int> sums(stride);
    for (int yy = 0; yy < out_height; ++yy) {
        const int* k = &c.weights[static_cast<std::size_t>(yy) * c.ksize];
        std::fill(sums.begin(), sums.end(), 1 << (kPrecisionBits - 1));
        for (int y = 0; y < c.count[yy]; ++y) {
            const std::uint8_t* row = &in.pixels[stride * (c.first[yy] + y)];
            const int weight = k[y];
            for (std::size_t i = 0; i < stride; ++i)
                sums[i] += row[i] * weight;
        }
        std::uint8_t* dst = &out.pixels[stride * yy];
        for (std::size_t i = 0; i < stride; ++i)
            dst[i] = clip8(sums[i]);
    }
    return out;
}

}  // namespace

Image decode_jpeg_data(const std::vector<std::uint8_t>& data, const std::string& name) {
    TurboHandle turbo{tjInitDecompress()};
    if (turbo.handle == nullptr)
        throw RuntimeFailure("Cannot start the JPEG decoder");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(turbo.handle, data.data(), static_cast<unsigned long>(data.size()),
                            &width, &height, &subsampling, &colorspace) != 0 ||
        width <= 0 || height <= 0) {
        throw RuntimeFailure(
            fmt::format("{} is not a readable JPEG image: {}", name, tjGetErrorStr2(turbo.handle)));
    }
    // Grey files stay at one channel; the rest are asked for as RGB. Callers that need colour must
    // check channels, as classify_frame_type does.
    bool grey = colorspace == TJCS_GRAY;
    Image image{width, height, grey ? 1 : 3, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * height * image.channels);
    if (tjDecompress2(turbo.handle, data.data(), static_cast<unsigned long>(data.size()),
                      image.pixels.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
        throw RuntimeFailure(
            fmt::format("{} is not a readable JPEG image: {}", name, tjGetErrorStr2(turbo.handle)));
    }
    return image;
}

Image decode_jpeg(const std::filesystem::path& path) {
    return decode_jpeg_data(read_bytes(path), path.string());
}

std::vector<std::uint8_t> encode_jpeg_bytes(const Image& image, int quality) {
    TurboHandle turbo{tjInitCompress()};
    // TurboJPEG allocates this buffer itself when given null, so it has to go back through tjFree,
    // on failure as well.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int format = image.channels == 1 ? TJPF_GRAY : TJPF_RGB;
    int subsampling = image.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
    if (turbo.handle == nullptr ||
        tjCompress2(turbo.handle, image.pixels.data(), image.width, 0, image.height, format, &jpeg,
                    &size, subsampling, quality, 0) != 0) {
        tjFree(jpeg);
        throw RuntimeFailure(
            fmt::format("Cannot encode a {}x{} image as JPEG", image.width, image.height));
    }
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

void encode_jpeg(const Image& image, const std::filesystem::path& path, int quality) {
    // Encoding comes before the file is opened, so a failed one leaves a file already at this path
    // untouched.
    auto bytes = encode_jpeg_bytes(image, quality);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw FileSystemError(fmt::format("Cannot write {}", path.string()));
}

Image to_grey(const Image& rgb) {
    if (rgb.channels == 1)
        return rgb;
    Image grey{rgb.width, rgb.height, 1, {}};
    const std::size_t count = static_cast<std::size_t>(rgb.width) * rgb.height;
    grey.pixels.resize(count);
    const std::uint8_t* p = rgb.pixels.data();
    std::uint8_t* out = grey.pixels.data();
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        // The weights add up to 65,536, so the shift by 16 divides them out and white stays 255;
        // 0x8000 is the half that rounds. The step of 3 bytes needs exactly three channels.
        out[i] =
            static_cast<std::uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
    }
    return grey;
}

Image resize_lanczos(const Image& source, int width, int height) {
    // Across first, so 1920x1080 to 320x180 goes through 320x1080 and the second pass handles
    // fewer columns. A direction whose size is unchanged is skipped, and with both unchanged a
    // copy comes back.
    if (width != source.width && height != source.height) {
        return resample_vertical(resample_horizontal(source, width), height);
    }
    if (width != source.width)
        return resample_horizontal(source, width);
    if (height != source.height)
        return resample_vertical(source, height);
    return source;
}

}  // namespace elvora::image
