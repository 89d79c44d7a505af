/*
 * Checks the steps that choose which frames are kept: hashing, deduplication, grouping of runs,
 * classification, thinning and the deletion of files. The steps work on shared records and mark
 * them with is_duplicate and a skip_reason, so the tests build records with chosen times and
 * hashes, run a step and read the marks. Hashes are bit patterns with a known distance, which puts
 * a case exactly on a threshold. The classifier gets bare measures, images in memory and JPEG
 * files, and the thinning tests join drawn pictures to hashes that have nothing to do with them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/image.hpp"
#include "analysis/frames/phash.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"

namespace elvora::frames {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- The perceptual hash against the common pHash ---------------------------------------

// The common DCT pHash of each golden frame (test::golden_frames), computed once with
// bench/reference_phash.py: Debian 12's Pillow 9.4 (convert("L"), resize((32, 32), LANCZOS))
// and SciPy 1.10 (fftpack.dct along axis 0 then axis 1, top-left 8 × 8, bits above the median).
const std::map<std::string, std::string> kGolden = {
    {"black_001.jpg", "0000000000000000"},      {"blue_001.jpg", "8000000000000000"},
    {"cellauto_001.jpg", "c1557677d3816354"},   {"cellauto_002.jpg", "c1557677d1017374"},
    {"cellauto_003.jpg", "c155767755116374"},   {"colorspectrum_001.jpg", "c0c0ffc8ddc0bec8"},
    {"life_001.jpg", "b8d1b939ce92d055"},       {"life_002.jpg", "afb1b1fb8b12d110"},
    {"life_003.jpg", "bfb1b57b0e06d110"},       {"mandelbrot_001.jpg", "e4cd97921c699336"},
    {"mandelbrot_002.jpg", "e4cd97921c699336"}, {"mandelbrot_003.jpg", "e4cd97921c699336"},
    {"rgbtestsrc_001.jpg", "808857efa85f77a0"}, {"slide_001.jpg", "9fe2c01de3e31ce0"},
    {"slide_002.jpg", "9fe2c01fe3e31cc0"},      {"slide_003.jpg", "bfe2c01de3e31cc0"},
    {"smptebars_001.jpg", "c3fc43bad4033ac5"},  {"testsrc2_001.jpg", "8669a0b66cd68b9d"},
    {"testsrc2_002.jpg", "866d07b36d9311ec"},   {"testsrc2_003.jpg", "a60cfd126c31ff48"},
    {"testsrc2_004.jpg", "a6690f86ecf43133"},   {"testsrc_001.jpg", "8933adc433ccb3cc"},
    {"testsrc_002.jpg", "ab89a56619769176"},    {"testsrc_003.jpg", "a983adf4037c83f4"},
};

TEST(PerceptualHash, MatchesTheCommonPhashOnEveryGoldenFrame) {
    auto frames = test::golden_frames();
    ASSERT_EQ(frames.size(), kGolden.size());
    Candidates candidates;
    for (const auto& path : frames) {
        auto candidate = std::make_shared<FrameCandidate>();
        candidate->frame_path = path.string();
        candidates.push_back(candidate);
    }
    compute_hashes(candidates);
    for (const auto& candidate : candidates) {
        auto name = fs::path(candidate->frame_path).filename().string();
        ASSERT_TRUE(candidate->phash.has_value());
        // Compared as hex so that a failure can be read against the table. A picture of one colour
        // has only its constant DCT term above a median of zero, and that term is the top bit,
        // hence 8000000000000000 for blue; in black this term is zero too and no bit is set.
        EXPECT_EQ(phash::to_hex(*candidate->phash), kGolden.at(name)) << name;
    }
}

TEST(PerceptualHash, ResamplerKeepsFlatImagesFlatAndShrinksWithTheKernelWidened) {
    image::Image flat{100, 60, 1, std::vector<std::uint8_t>(6000, 77)};
    auto small = image::resize_lanczos(flat, 32, 32);
    for (auto p : small.pixels)
        ASSERT_EQ(p, 77);
    // One bright column among dark ones spreads over neighbours when shrunk 4×.
    image::Image line{128, 1, 1, std::vector<std::uint8_t>(128, 0)};
    // Column 64 falls into output 16. Output 15 is centred 2.5 columns from it, but 17 is 5.5
    // columns away, where the Lanczos kernel is negative and the result is clamped to 0, so only
    // the sum of the two is tested. Output 0 lies outside the kernel's reach.
    line.pixels[64] = 255;
    auto reduced = image::resize_lanczos(line, 32, 1);
    EXPECT_GT(reduced.pixels[16], 0);
    EXPECT_GT(reduced.pixels[15] + reduced.pixels[17], 0);
    EXPECT_EQ(reduced.pixels[0], 0);
}

TEST(PerceptualHash, GreyIsTheFixedPointLuminance) {
    image::Image rgb{3, 1, 3, {255, 0, 0, 0, 255, 0, 10, 20, 30}};
    auto grey = image::to_grey(rgb);
    // Rounded to the nearest value: 0.299 × 255 = 76.2, 0.587 × 255 = 149.7, and 0.299 × 10 +
    // 0.587 × 20 + 0.114 × 30 = 18.2.
    EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{76, 150, 18}));
}

TEST(PerceptualHash, DistanceAndHexForm) {
    EXPECT_EQ(phash::distance(0, 0), 0);
    EXPECT_EQ(phash::distance(0, ~0ull), 64);
    EXPECT_EQ(phash::distance(0b1011, 0b0001), 2);
    EXPECT_EQ(phash::to_hex(0x8000000000000001ull), "8000000000000001");
    EXPECT_EQ(phash::to_hex(0xabc), "0000000000000abc");
}

// ---- compute_hashes ---------------------------------------------------------------------

TEST(ComputeHashes, FailsOnTheFirstUnreadableFrameInListOrder) {
    test::TempDir dir;
    auto frames = test::golden_frames();
    Candidates candidates;
    for (int i = 0; i < 12; ++i) {
        auto candidate = std::make_shared<FrameCandidate>();
        candidate->frame_path = frames[i % frames.size()].string();
        candidates.push_back(candidate);
    }
    test::write_file(dir / "bad1.jpg", "not a jpeg");
    test::write_file(dir / "bad2.jpg", "not a jpeg either");
    candidates[5]->frame_path = (dir / "bad1.jpg").string();
    candidates[9]->frame_path = (dir / "bad2.jpg").string();
    // The error must name frame 5 even if frame 9 should fail sooner, so the outcome can't depend
    // on timing; three attempts make it less likely that a chance result passes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            compute_hashes(candidates);
            FAIL() << "unreadable frames were hashed";
        } catch (const RuntimeFailure& e) {
            EXPECT_THAT(e.what(), HasSubstr("bad1.jpg"));
        }
    }
}

// ---- deduplicate ------------------------------------------------------------------------

std::shared_ptr<FrameCandidate> frame(std::int64_t ms, std::optional<std::uint64_t> hash) {
    auto candidate = std::make_shared<FrameCandidate>();
    candidate->timestamp_ms = ms;
    candidate->phash = hash;
    return candidate;
}

// A hash at the given distance from 0.
std::uint64_t bits(int count) {
    // bits(3) is 0b111. Two of these values are as far apart as their counts, bits(8) and bits(16)
    // by 8, which the chain and pan tests build on. Shifting by 64 is undefined, so a full count
    // takes the other branch.
    return count >= 64 ? ~0ull : (1ull << count) - 1;
}

// value() throws for a frame that was marked without a reason, so such a slip fails the test and
// can't pass for a kept frame.
std::vector<std::string> reasons(const Candidates& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates)
        out.push_back(c->is_duplicate ? c->skip_reason.value() : "-");
    return out;
}

TEST(Deduplicate, StrictDistanceAndInclusiveWindow) {
    struct Case {
        std::int64_t later_ms;
        int distance;
        const char* later;
    };
    // A distance must be under 4 to make a duplicate, so 3 does and 4 doesn't; the window of 10 s
    // includes its end, so 10000 ms does and 10001 doesn't.
    for (const Case& c : {Case{6000, 3, "duplicate-hash"}, Case{6000, 4, "-"}, Case{11000, 0, "-"},
                          Case{10000, 0, "duplicate-hash"}, Case{10001, 0, "-"}}) {
        Candidates candidates = {frame(0, 0), frame(c.later_ms, bits(c.distance))};
        deduplicate(candidates, 4, 10);
        EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", c.later}))
            << c.later_ms << " ms, distance " << c.distance;
    }
}

TEST(Deduplicate, ComparesWithEveryKeptFrameButNeverWithDuplicates) {
    // The third is 2 bits from the first, kept 8 s earlier, and far from the second.
    Candidates candidates = {frame(0, 0), frame(4000, bits(9)), frame(8000, 0x3ull << 20)};
    // The third is 9 + 2 = 11 bits from the second, so a comparison with the latest kept frame
    // alone would have let it through.
    deduplicate(candidates, 4, 10);
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", "-", "duplicate-hash"}));
    // A chain of small steps: each is near the one before, but duplicates are not recorded,
    // so the fourth is compared with the first only.
    Candidates chain = {frame(0, 0), frame(1000, bits(2)), frame(2000, bits(4)),
                        frame(3000, bits(5))};
    // bits(2) is 2 from the first and is dropped. bits(4) is 4 from the first, which is not under
    // the limit, and is kept although it is only 2 from the dropped one. bits(5) is then 1 from
    // that newly kept frame and is dropped.
    deduplicate(chain, 4, 10);
    EXPECT_EQ(reasons(chain),
              (std::vector<std::string>{"-", "duplicate-hash", "-", "duplicate-hash"}));
}

TEST(Deduplicate, FramesWithoutHashAreLeftAloneAndNotRecorded) {
    Candidates candidates = {frame(0, std::nullopt), frame(1000, 0), frame(2000, std::nullopt),
                             frame(3000, 1)};
    deduplicate(candidates, 4, 10);
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", "-", "-", "duplicate-hash"}));
}

TEST(Deduplicate, DefaultsComeFromTheSettings) {
    test::SettingsGuard guard;
    // Set before the call because the defaults must reflect the settings at that moment. With the
    // 4 bits and 10 s used in the tests above, 9 bits and 25 s would each have been enough to keep
    // the second frame.
    config::HASH_DISTANCE_THRESHOLD = 10;
    config::HASH_DEDUP_TIME_WINDOW_SECONDS = 30;
    Candidates candidates = {frame(0, 0), frame(25000, bits(9))};
    deduplicate(candidates);
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", "duplicate-hash"}));
}

TEST(UniqueCandidates, KeepsOrderAndSharesTheRecords) {
    Candidates candidates = {frame(0, 0), frame(1000, 0), frame(2000, ~0ull)};
    deduplicate(candidates, 4, 10);
    auto unique = get_unique_candidates(candidates);
    ASSERT_EQ(unique.size(), 2u);
    EXPECT_EQ(unique[1]->timestamp_ms, 2000);
    unique[1]->is_duplicate = true;  // a later step marks the shared record
    EXPECT_TRUE(candidates[2]->is_duplicate);
}

// ---- group_similar_runs -----------------------------------------------------------------

TEST(GroupSimilarRuns, KeepsTheLastOfEachRunOfNeighbours) {
    std::uint64_t h0 = 0;
    std::uint64_t h1 = h0 ^ 0b11;              // 2 from h0
    std::uint64_t h2 = h1 ^ 0b11100;           // 3 from h1
    std::uint64_t h3 = h2 ^ (0x3FFull << 10);  // 10 from h2
    std::uint64_t h4 = h3 ^ (1ull << 40);      // 1 from h3
    Candidates candidates = {frame(0, h0), frame(1, h1), frame(2, h2), frame(3, h3), frame(4, h4)};
    // Runs are cut where neighbours differ by 6 bits or more: steps of 2 and 3 join the first
    // three, 10 starts a new run, and 1 joins the last two. The last of a run stays, the opposite
    // of deduplicate, which keeps the first.
    group_similar_runs(candidates, 6);
    const std::string g = "grouped-earlier-version";
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{g, g, "-", g, "-"}));
}

TEST(GroupSimilarRuns, NothingToGroup) {
    Candidates none;
    EXPECT_TRUE(group_similar_runs(none, 6).empty());
    Candidates one = {frame(0, 0)};
    group_similar_runs(one, 6);
    EXPECT_EQ(reasons(one), std::vector<std::string>{"-"});
    // 6 bits is not under 6, so no run forms, and the equal first and third frames are not
    // compared because they aren't neighbours.
    Candidates apart = {frame(0, 0), frame(1, bits(6)), frame(2, 0)};
    group_similar_runs(apart, 6);
    EXPECT_EQ(reasons(apart), (std::vector<std::string>{"-", "-", "-"}));
}

TEST(GroupSimilarRuns, AMissingHashEndsARunAndIsNeverMarked) {
    Candidates candidates = {frame(0, 0), frame(1, 0), frame(2, std::nullopt), frame(3, 0),
                             frame(4, 0)};
    // Frames 1 and 3 have equal hashes, yet the one without a hash between them splits the run, so
    // each side keeps its own last frame.
    group_similar_runs(candidates);  // default threshold: HASH_DISTANCE_THRESHOLD + 2
    const std::string g = "grouped-earlier-version";
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{g, "-", "-", g, "-"}));
}

// ---- cleanup ----------------------------------------------------------------------------

TEST(CleanupFrames, DeletesTheFilesOfMarkedFramesOnly) {
    test::TempDir dir;
    Candidates candidates;
    for (int i = 0; i < 3; ++i) {
        auto path = dir / ("frame_" + std::to_string(i) + ".jpg");
        test::write_file(path, "jpeg");
        auto candidate = frame(i * 1000, 0);
        candidate->frame_path = path.string();
        candidates.push_back(candidate);
    }
    // The flag alone decides, as no skip_reason is set here. The emptied path shows that the file
    // is gone, and it is what lets cleanup_frame be called a second time further down.
    candidates[1]->is_duplicate = true;
    cleanup_duplicate_frames(candidates);
    EXPECT_EQ(candidates[1]->frame_path, "");
    EXPECT_FALSE(fs::exists(dir / "frame_1.jpg"));
    EXPECT_TRUE(fs::exists(candidates[0]->frame_path));
    cleanup_frame(*candidates[2]);
    EXPECT_EQ(candidates[2]->frame_path, "");
    EXPECT_FALSE(fs::exists(dir / "frame_2.jpg"));
    cleanup_frame(*candidates[2]);  // nothing left to delete
}

// ---- classify_frame_type ----------------------------------------------------------------

image::Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    image::Image img{w, h, 3, {}};
    for (int i = 0; i < w * h; ++i)
        img.pixels.insert(img.pixels.end(), {r, g, b});
    return img;
}

// Large patches of saturated colour with fine noise: a camera shot's measures (few flat
// blocks, moderate edges, varied and saturated colour).
image::Image scene_image(int w, int h) {
    // The fixed seed makes the picture the same from run to run. Patches are 80 × 60, and the
    // colour index goes up by one per patch in both directions, so patches that share a side
    // differ. With the noise the values lie between 16 and 234; the clamp matters only for a
    // palette nearer to 0 or 255.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-14, 14);
    const std::uint8_t palette[4][3] = {
        {200, 40, 30}, {30, 160, 60}, {40, 60, 200}, {220, 200, 40}};
    image::Image img{w, h, 3, {}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto* colour = palette[((x / 80) + (y / 60)) % 4];
            for (int c = 0; c < 3; ++c) {
                img.pixels.push_back(
                    static_cast<std::uint8_t>(std::clamp(colour[c] + noise(random), 0, 255)));
            }
        }
    }
    return img;
}

// White with rows of dark "text" boxes: a slide.
image::Image slide_image(int w, int h) {
    image::Image img = solid(w, h, 255, 255, 255);
    // Rows are 12 high and start every 30 pixels, the last at h - 41 at most, so they stay inside
    // the image. Of every 27 pixels across, 18 are dark and 9 white, which gives the many hard
    // edges of text.
    for (int y = 40; y < h - 40; y += 30) {
        for (int x = 30; x < w - 30; ++x) {
            for (int yy = y; yy < y + 12; ++yy) {
                if ((x / 9) % 3 == 2)
                    continue;
                auto* p = &img.pixels[(static_cast<std::size_t>(yy) * w + x) * 3];
                p[0] = p[1] = p[2] = 20;
            }
        }
    }
    return img;
}

// The votes behind the table: edges over 15 count two for slide, under 6 one for scene; variance
// over 40 and saturation over 30 count one each for scene, under 20 and under 12 one each for
// slide. Two votes are needed, and a tie at two goes to slide.
TEST(ClassifyMeasures, SignalTable) {
    struct Case {
        double edges;
        std::optional<double> variance;
        double saturation;
        const char* type;
    };
    const Case cases[] = {
        {16, 45, 35, "likely-slide"},  // 2 slide, 2 scene
        {10, 45, 35, "likely-scene"},  // 0 slide, 2 scene
        {10, 30, 20, "unknown"},       // no signal
        {5, 45, 35, "likely-scene"},   // 3 scene
        {5, 10, 35, "likely-scene"},   // 1 slide, 2 scene
        {5, 10, 10, "likely-slide"},   // 2 slide, 1 scene
        {16, 30, 20, "likely-slide"},  // edges alone
        {15, 40, 30, "unknown"},       // exactly at every threshold: no signal
        {6, 20, 12, "unknown"},       {5, std::nullopt, 50, "unknown"},  // no colour block
    };
    for (const auto& c : cases) {
        FrameMeasures m;
        // 3 flat blocks of 10 is under the share of 0.35 that decides by itself, so the other
        // measures have to.
        m.blocks = 10;
        m.flat_blocks = 3;
        m.edge_density = c.edges;
        m.colour_variance = c.variance;
        m.saturation = c.saturation;
        EXPECT_EQ(_classify_measures(m), c.type)
            << c.edges << " " << c.variance.value_or(-1) << " " << c.saturation;
    }
    FrameMeasures flat;
    flat.blocks = 20;
    flat.flat_blocks = 7;  // exactly 0.35
    flat.edge_density = 5;
    EXPECT_EQ(_classify_measures(flat), "likely-slide");  // whatever the colours, even none
    flat.flat_blocks = 6;
    EXPECT_EQ(_classify_measures(flat), "unknown");
}

TEST(MeasureFrame, KnownImages) {
    // Vertical stripes of grey 100 and 120: horizontal steps of 20, none vertically.
    image::Image stripes{320, 200, 3, {}};
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 320; ++x) {
            std::uint8_t v = x % 2 ? 120 : 100;
            stripes.pixels.insert(stripes.pixels.end(), {v, v, v});
        }
    }
    auto m = _measure_frame(stripes);
    // The density is the mean of both directions, (20 + 0) / 2 = 10. The colour blocks all average
    // to the same grey, hence no variance.
    EXPECT_NEAR(m.edge_density, 10.0, 0.01);
    EXPECT_NEAR(m.colour_variance.value(), 0.0, 0.01);
    EXPECT_NEAR(m.saturation, 0.0, 0.01);
    EXPECT_EQ(m.flat_blocks, 0);
    EXPECT_EQ(m.blocks, 16 * 10);

    // Left half pure red, right half pure blue, 320 × 120: block grid 20 px, colour grid 40 px
    // strictly inside (7 × 2 blocks), saturation 255 everywhere.
    image::Image halves = solid(320, 120, 255, 0, 0);
    for (int y = 0; y < 120; ++y) {
        for (int x = 160; x < 320; ++x) {
            auto* p = &halves.pixels[(static_cast<std::size_t>(y) * 320 + x) * 3];
            p[0] = 0;
            p[2] = 255;
        }
    }
    m = _measure_frame(halves);
    EXPECT_EQ(m.blocks, 16 * 6);
    // The colours meet at x = 160, a multiple of 20, so no block holds both and all 96 are flat.
    EXPECT_EQ(m.flat_blocks, 16 * 6);
    EXPECT_NEAR(m.saturation, 255.0, 0.01);
    // 14 colour blocks, 8 red and 6 blue: each of R and B has std 255·√(8·6)/14.
    EXPECT_NEAR(m.colour_variance.value(), (2 * 255.0 * std::sqrt(48.0) / 14.0) / 3.0, 0.01);

    // 40 pixels high or less: no colour block.
    EXPECT_FALSE(_measure_frame(solid(320, 40, 9, 9, 9)).colour_variance.has_value());
    // A colour block starts at row 40 and needs that row to exist: an image 41 high has it, one 40
    // high doesn't.
    EXPECT_TRUE(_measure_frame(solid(320, 41, 9, 9, 9)).colour_variance.has_value());
}

class ClassifyFiles : public ::testing::Test {
  protected:
    std::string file(const std::string& name, const image::Image& img) {
        auto path = dir / name;
        image::encode_jpeg(img, path, 95);
        return path.string();
    }
    test::TempDir dir;
};

TEST_F(ClassifyFiles, SlidesScenesAndDoubt) {
    EXPECT_EQ(classify_frame_type(file("slide.jpg", slide_image(1280, 720))), "likely-slide");
    EXPECT_EQ(classify_frame_type(file("scene.jpg", scene_image(320, 180))), "likely-scene");
    image::Image grey{320, 180, 1, std::vector<std::uint8_t>(320 * 180, 128)};
    EXPECT_EQ(classify_frame_type(file("grey.jpg", grey)), "unknown");
    // A copy 40 pixels high has no colour block: unknown, unless mostly flat.
    EXPECT_EQ(classify_frame_type(file("strip.jpg", scene_image(320, 40))), "unknown");
    // 1280 × 160 shrinks to 320 × 40, so no colour block is left and flatness alone decides.
    EXPECT_EQ(classify_frame_type(file("flat-strip.jpg", solid(1280, 160, 30, 90, 200))),
              "likely-slide");
    // A file that can't be decoded or found gives a type and not an exception, unlike in
    // compute_hashes.
    test::write_file(dir / "broken.jpg", "not an image");
    EXPECT_EQ(classify_frame_type(dir / "broken.jpg"), "unknown");
    EXPECT_EQ(classify_frame_type(dir / "missing.jpg"), "unknown");
}

// ---- thin_scene_frames ------------------------------------------------------------------

class Thinning : public ClassifyFiles {
  protected:
    // Two of the types are confirmed before a test body runs: if a change to the classifier
    // altered them, the thinning results would be wrong for a reason that is hard to see.
    void SetUp() override {
        scene = file("scene.jpg", scene_image(320, 180));
        slide = file("slide.jpg", slide_image(320, 180));
        image::Image grey{320, 180, 1, std::vector<std::uint8_t>(320 * 180, 128)};
        unknown = file("unknown.jpg", grey);
        ASSERT_EQ(classify_frame_type(scene), "likely-scene");
        ASSERT_EQ(classify_frame_type(slide), "likely-slide");
    }
    // The hash is given by hand and not computed from the picture, so one file can stand for
    // frames at any distance from each other.
    std::shared_ptr<FrameCandidate> at(std::int64_t ms, const std::string& path,
                                       std::optional<std::uint64_t> hash) {
        auto candidate = frame(ms, hash);
        candidate->frame_path = path;
        return candidate;
    }
    std::string scene, slide, unknown;
    test::SettingsGuard guard;
};

TEST_F(Thinning, OneSceneFramePerSceneIntervalAndSlidesDoNotTouchTheTimer) {
    config::SCENE_THIN_INTERVAL_SECONDS = 15;
    Candidates candidates;
    for (int s = 0; s <= 30; s += 3) {
        // Alternate far-apart hashes so the second pass keeps every survivor.
        candidates.push_back(at(s * 1000, scene, (s / 3) % 2 ? ~0ull : 0ull));
    }
    // Goes in between 6000 and 9000, 32 bits from both scene hashes, so it survives the second
    // pass. If it restarted the scene timer, the scene at 15000 would come only 7.5 s later and be
    // dropped; measured from 0 it is exactly 15 s, which is enough.
    candidates.insert(candidates.begin() + 3, at(7500, slide, 0x00000000FFFFFFFFull));
    thin_scene_frames(candidates);
    std::vector<std::int64_t> kept;
    for (const auto& c : get_unique_candidates(candidates))
        kept.push_back(c->timestamp_ms);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 7500, 15000, 30000}));
    EXPECT_EQ(candidates[1]->skip_reason, "scene-thinned");
}

TEST_F(Thinning, SimilarFramesAreThinnedByTheirTypesInterval) {
    config::TRACKING_THIN_INTERVAL_SECONDS = 300;
    config::UNKNOWN_THIN_INTERVAL_SECONDS = 15;
    struct Case {
        const char* name;
        std::string second;
        std::int64_t second_ms;
        int distance;
        const char* reason;
    };
    // The second frame's type picks the interval, since the first is a scene in each row. 12 bits
    // count as similar and 25 don't; a similar frame goes if less than the interval has passed, so
    // an unknown one is dropped at 10 s and stays at 15 s.
    const Case cases[] = {
        {"scene 45 s later, distance 12", scene, 45000, 12, "tracking-thinned"},
        {"scene 45 s later, distance 25", scene, 45000, 25, "-"},
        {"scene 301 s later, distance 12", scene, 301000, 12, "-"},
        {"slide, distance 12", slide, 45000, 12, "-"},
        {"unknown 10 s later, distance 12", unknown, 10000, 12, "tracking-thinned"},
        {"unknown 15 s later, distance 12", unknown, 15000, 12, "-"},
    };
    for (const auto& c : cases) {
        Candidates candidates = {at(0, scene, 0), at(c.second_ms, c.second, bits(c.distance))};
        thin_scene_frames(candidates);
        EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", c.reason})) << c.name;
    }
}

TEST_F(Thinning, ComparesWithTheLastKeptFrameNotThePreviousOne) {
    config::TRACKING_THIN_INTERVAL_SECONDS = 300;
    config::SCENE_THIN_INTERVAL_SECONDS = 15;
    // A slow pan: each step 8 bits from the one before, scenes 20 s apart.
    Candidates pan = {at(0, scene, 0), at(20000, scene, bits(8)), at(40000, scene, bits(16)),
                      at(60000, scene, bits(24))};
    // The distances from the kept first frame are 8, 16 and 24, and the last is too far to count
    // as similar. Compared with its predecessor each would be 8 away, and the whole pan would
    // shrink to one frame.
    thin_scene_frames(pan);
    // 24 bits from the kept first frame: a new reference.
    EXPECT_EQ(reasons(pan),
              (std::vector<std::string>{"-", "tracking-thinned", "tracking-thinned", "-"}));
}

TEST_F(Thinning, AFrameWithoutHashIsKeptAndBecomesTheReference) {
    Candidates candidates = {at(0, unknown, 0), at(5000, unknown, std::nullopt),
                             at(6000, unknown, 0), at(7000, unknown, 0)};
    // The frame at 6000 has the first one's hash but is held against the one without a hash, so
    // there is no distance and it stays; the one at 7000 then equals a reference 1 s old and goes.
    thin_scene_frames(candidates);
    EXPECT_EQ(reasons(candidates), (std::vector<std::string>{"-", "-", "-", "tracking-thinned"}));
}

TEST_F(Thinning, MarkedFramesAndFramesWithoutFilesAreNotClassified) {
    Candidates candidates = {at(0, scene, 0), at(1000, scene, ~0ull), at(2000, "", 0)};
    candidates[1]->is_duplicate = true;
    candidates[1]->skip_reason = "duplicate-hash";
    // The last frame has the first one's hash and is 64 bits from the marked one, so it is thinned
    // only because a marked frame doesn't become the reference.
    thin_scene_frames(candidates);
    // The marked frame keeps its reason; the frame without a file has no type, so the
    // unknown interval applies to it in the second pass.
    EXPECT_EQ(reasons(candidates),
              (std::vector<std::string>{"-", "duplicate-hash", "tracking-thinned"}));
}

}  // namespace
}  // namespace elvora::frames
