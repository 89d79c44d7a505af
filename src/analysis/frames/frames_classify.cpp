// Tells slides from camera shots by three measures on a 320-pixel-wide copy of the frame:
// flat areas, edges, and how colourful and varied it is. In doubt it answers "unknown".
#include <algorithm>
#include <cmath>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/image.hpp"

namespace elvora::frames {

namespace {

// The block sizes and thresholds apply to the reduced copy, not the full frame, so changing this
// width also changes what the limits in _classify_measures mean. A row of 320 pixels holds 16 flat
// blocks.
constexpr int kClassifyWidth = 320;
constexpr int kFlatBlock = 20;
constexpr float kFlatStdDev = 4.0f;
constexpr double kFlatShare = 0.35;
constexpr int kColourBlock = 40;

// Population standard deviation, accumulated in double and answered as a 32-bit real.
float std_dev(const std::vector<float>& values) {
    double sum = 0;
    for (float v : values)
        sum += v;
    // An empty list would give 0/0, which is NaN, so callers pass at least one value. For 10 and
    // 14 the mean is 12, the squares add up to 8 and the answer is 2.
    double mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (float v : values)
        squares += (v - mean) * (v - mean);
    return static_cast<float>(std::sqrt(squares / static_cast<double>(values.size())));
}

}  // namespace

// Needs at least three channels, since it reads channels 0 to 2 of each pixel; classify_frame_type
// checks this first.
FrameMeasures _measure_frame(const image::Image& rgb) {
    const int w = rgb.width;
    const int h = rgb.height;
    std::vector<float> grey(static_cast<std::size_t>(w) * h);
    double saturation_sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float r = rgb.at(x, y, 0), g = rgb.at(x, y, 1), b = rgb.at(x, y, 2);
            grey[static_cast<std::size_t>(y) * w + x] = 0.299f * r + 0.587f * g + 0.114f * b;
            // The spread between the strongest and weakest channel stands for saturation: 200,
            // 150, 120 adds 80 and a pure grey adds 0.
            saturation_sum += std::max({r, g, b}) - std::min({r, g, b});
        }
    }
    auto grey_at = [&](int x, int y) { return grey[static_cast<std::size_t>(y) * w + x]; };

    FrameMeasures m;
    std::vector<float> block;
    // Only whole blocks count, so 320x180 gives 16 x 9 = 144, and a copy under 20 pixels high
    // gives none.
    for (int by = 0; by + kFlatBlock <= h; by += kFlatBlock) {
        for (int bx = 0; bx + kFlatBlock <= w; bx += kFlatBlock) {
            block.clear();
            for (int y = by; y < by + kFlatBlock; ++y) {
                for (int x = bx; x < bx + kFlatBlock; ++x)
                    block.push_back(grey_at(x, y));
            }
            ++m.blocks;
            if (std_dev(block) < kFlatStdDev)
                ++m.flat_blocks;
        }
    }

    double vertical = 0, horizontal = 0;
    for (int y = 0; y + 1 < h; ++y) {
        for (int x = 0; x < w; ++x)
            vertical += std::fabs(grey_at(x, y + 1) - grey_at(x, y));
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x + 1 < w; ++x)
            horizontal += std::fabs(grey_at(x + 1, y) - grey_at(x, y));
    }
    double vertical_mean = h > 1 ? vertical / (static_cast<double>(h - 1) * w) : 0;
    double horizontal_mean = w > 1 ? horizontal / (static_cast<double>(w - 1) * h) : 0;
    m.edge_density = static_cast<float>((vertical_mean + horizontal_mean) / 2.0);

    std::vector<float> means[3];
    // The strict bound takes a block only if pixels remain beyond it: 320 wide gives 7 columns,
    // and a copy 40 pixels high or less gives none, which leaves colour_variance unset.
    for (int by = 0; by < h - kColourBlock; by += kColourBlock) {
        for (int bx = 0; bx < w - kColourBlock; bx += kColourBlock) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int y = by; y < by + kColourBlock; ++y) {
                    for (int x = bx; x < bx + kColourBlock; ++x)
                        sum += rgb.at(x, y, c);
                }
                means[c].push_back(static_cast<float>(sum / (kColourBlock * kColourBlock)));
            }
        }
    }
    if (!means[0].empty()) {
        m.colour_variance =
            static_cast<float>((std_dev(means[0]) + std_dev(means[1]) + std_dev(means[2])) / 3.0);
    }
    m.saturation = static_cast<float>(saturation_sum / (static_cast<double>(w) * h));
    return m;
}

std::string _classify_measures(const FrameMeasures& m) {
    // Flat areas decide alone, before the scores: of 144 blocks, 51 flat ones (0.354) are enough
    // and 50 (0.347) are not.
    if (m.blocks > 0 && static_cast<double>(m.flat_blocks) / m.blocks >= kFlatShare) {
        return "likely-slide";
    }
    if (!m.colour_variance)
        return "unknown";
    int slide = 0, scene = 0;
    if (m.edge_density > 15)
        slide += 2;
    if (m.edge_density < 6)
        scene += 1;
    if (*m.colour_variance < 20)
        slide += 1;
    if (*m.colour_variance > 40)
        scene += 1;
    if (m.saturation < 12)
        slide += 1;
    if (m.saturation > 30)
        scene += 1;
    // Slide evidence wins a tie at two points: edges 18, colour 45 and saturation 35 score 2 for
    // each side and end as a slide.
    if (scene >= 2 && slide <= 1)
        return "likely-scene";
    if (slide >= 2)
        return "likely-slide";
    return "unknown";
}

std::string classify_frame_type(const std::filesystem::path& image_path) {
    try {
        image::Image frame = image::decode_jpeg(image_path);
        // The product is taken in 64 bits so that it cannot overflow. 1920x1080 gives 180, while
        // 4000x10 rounds down to 0 and ends as unknown.
        int height = static_cast<int>(static_cast<std::int64_t>(kClassifyWidth) * frame.height /
                                      frame.width);
        if (height <= 0)
            return "unknown";
        image::Image small = image::resize_lanczos(frame, kClassifyWidth, height);
        // A grey JPEG decodes to one channel, and measuring would read past it.
        if (small.channels < 3)
            return "unknown";
        return _classify_measures(_measure_frame(small));
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace elvora::frames
