// The H.264 syntax the picture copy reads and writes, on small byte fixtures: bits written come
// back as written (emulation prevention included), the avcC record and the two unit framings
// are split right or refused, and a skipped frame written after a real encoder's parameter sets
// reads back with the frame number and picture order it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/errors.hpp"
#include "render/h264_syntax.hpp"
#include "support/test_support.hpp"

namespace elvora::h264_syntax {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(H264Bits, WhatIsWrittenReadsBackThroughTheEmulationPrevention) {
    const unsigned unsigned_values[] = {0, 1, 2, 6, 7, 255, 65535, 1u << 20};
    const int signed_values[] = {0, 1, -1, 2, -2, 40, -40};
    BitWriter out;
    out.bits(0, 16);  // two zero bytes, then a byte of 01: needs an escape
    out.bits(1, 8);
    for (unsigned value : unsigned_values)
        out.exp_golomb(value);
    for (int value : signed_values)
        out.signed_exp_golomb(value);
    out.bits(0x5, 3);
    const Bytes unit = out.finish();
    ASSERT_GE(unit.size(), 4u);
    EXPECT_THAT(Bytes(unit.begin(), unit.begin() + 4), ElementsAre(0, 0, 3, 1));
    for (std::size_t i = 2; i < unit.size(); ++i) {
        EXPECT_FALSE(unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] <= 2)
            << "a start code inside the unit at byte " << i;
    }

    BitReader in(unit);
    EXPECT_EQ(in.bits(16), 0u);
    EXPECT_EQ(in.bits(8), 1u);
    for (unsigned value : unsigned_values)
        EXPECT_EQ(in.exp_golomb(), value);
    for (int value : signed_values)
        EXPECT_EQ(in.signed_exp_golomb(), value);
    EXPECT_EQ(in.bits(3), 0x5u);
    EXPECT_EQ(in.bit(), 1u) << "the stop bit";
    while (true) {
        try {
            EXPECT_EQ(in.bit(), 0u) << "only zeros after the stop bit";
        } catch (const ParseError& e) {
            EXPECT_STREQ(e.what(), "a parameter set of its H.264 is cut short");
            break;
        }
    }
}

TEST(H264Units, LengthPrefixedAndAnnexBUnitsSplitWhereTheirFramingSays) {
    const Bytes packet = {0, 0, 0, 2, 0x65, 0xaa, 0, 0, 0, 1, 0x41};
    const auto units = units_of(packet.data(), packet.size(), 4);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].second, 2u);
    EXPECT_EQ(unit_type((*units)[0].first), NAL_SLICE_IDR);
    EXPECT_EQ(unit_type((*units)[1].first), NAL_SLICE);

    const Bytes two_byte_lengths = {0, 2, 0x67, 0x42, 0, 1, 0x68};
    EXPECT_EQ(units_of(two_byte_lengths.data(), two_byte_lengths.size(), 2)->size(), 2u);

    struct Broken {
        const char* what;
        Bytes packet;
    };
    const Broken broken[] = {
        {"a length past the end", {0, 0, 0, 5, 0x65, 0xaa}},
        {"a length cut short", {0, 0, 0, 1, 0x65, 0, 0}},
        {"an empty unit", {0, 0, 0, 0}},
    };
    for (const auto& [what, bytes] : broken)
        EXPECT_FALSE(units_of(bytes.data(), bytes.size(), 4)) << what;

    // Three- and four-byte start codes; the zero before a four-byte one is not the unit's.
    const Bytes annex_b = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88};
    EXPECT_THAT(annex_b_units(annex_b.data(), annex_b.size()),
                ElementsAre(Bytes{0x67, 0x64}, Bytes{0x68, 0xee}, Bytes{0x65, 0x88}));
    EXPECT_TRUE(annex_b_units(packet.data(), 3).empty());
}

TEST(H264Avcc, TheRecordIsReadAndACutOneRefused) {
    const Bytes record = {1,    0x64, 0,    0x1f, 0xff, 0xe1, 0, 3, 0x67, 0x64, 0x00,
                          0x01, 0,    2,    0x68, 0xee, 0xfd, 0xf8, 0xf8, 0};
    const AvcConfig config = read_avcc(record.data(), static_cast<int>(record.size()));
    EXPECT_EQ(config.length_size, 4);
    EXPECT_THAT(config.sps, ElementsAre(Bytes{0x67, 0x64, 0x00}));
    EXPECT_THAT(config.pps, ElementsAre(Bytes{0x68, 0xee}));
    EXPECT_THAT(config.trailer, ElementsAre(0xfd, 0xf8, 0xf8, 0));

    // Both pairs in one record, the input's first; the level is the higher of the two.
    const Bytes encoder_sps = {0x67, 0x64, 0x00, 0x28, 0xac};
    const Bytes combined = combined_avcc(
        AvcConfig{4, {{0x67, 0x64, 0x00, 0x1f}}, {{0x68, 0xee}}, {}}, encoder_sps, {0x68, 0xce});
    const AvcConfig both = read_avcc(combined.data(), static_cast<int>(combined.size()));
    EXPECT_EQ(combined[3], 0x28);
    EXPECT_THAT(both.sps, ElementsAre(Bytes{0x67, 0x64, 0x00, 0x1f}, encoder_sps));
    EXPECT_THAT(both.pps, ElementsAre(Bytes{0x68, 0xee}, Bytes{0x68, 0xce}));

    EXPECT_THROW(read_avcc(nullptr, 0), ParseError);
    for (int cut : {7, 9, 11, 12, 14, 15}) {
        EXPECT_THROW(read_avcc(record.data(), cut), ParseError) << "cut to " << cut << " bytes";
    }
}

// The parameter sets of x264 set as the copy sets it (CAVLC, B-frames not kept as
// references), read from a raw H.264 stream it wrote.
struct EncoderSets {
    Bytes sps;
    Bytes pps;
};

EncoderSets encoder_sets(const fs::path& folder, const std::string& x264_params) {
    const fs::path stream = folder / "encoded.h264";
    const auto made = test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
         "-frames:v", "3", "-c:v", "libx264", "-preset", "superfast", "-x264-params",
         x264_params, "-y", stream.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    std::ifstream file(stream, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EncoderSets sets;
    for (const Bytes& unit : annex_b_units(bytes.data(), bytes.size())) {
        if (unit_type(unit.data()) == NAL_SPS)
            sets.sps = unit;
        else if (unit_type(unit.data()) == NAL_PPS)
            sets.pps = unit;
    }
    return sets;
}

TEST(H264SkippedFrame, ReadsBackAfterARealEncodersParameterSets) {
    test::TempDir dir;
    struct Case {
        const char* x264_params;
        bool picture_order_counted;  // else it follows the frame numbers (no B-frames)
    };
    const Case cases[] = {
        {"sps-id=1:b-pyramid=none:cabac=0", true},
        {"sps-id=2:bframes=0:cabac=0", false},
    };
    for (const auto& [params, poc_counted] : cases) {
        SCOPED_TRACE(params);
        const EncoderSets sets = encoder_sets(dir.path(), params);
        ASSERT_FALSE(sets.sps.empty() || sets.pps.empty());
        const auto syntax = slice_syntax(sets.sps, sets.pps);
        ASSERT_TRUE(syntax);
        EXPECT_EQ(syntax->macroblocks, 20u * 12u);  // 320x180 in macroblocks of 16
        EXPECT_EQ(syntax->log2_max_poc_lsb.has_value(), poc_counted);
        EXPECT_EQ(sps_id(sets.sps), pps_id(sets.pps)) << "x264 gives both sets one id";

        const unsigned frame_num = (1u << syntax->log2_max_frame_num) - 1;
        const unsigned poc_lsb = poc_counted ? (1u << *syntax->log2_max_poc_lsb) - 2 : 0;
        const Bytes frame = skipped_frame(*syntax, frame_num, poc_lsb);
        EXPECT_EQ(unit_type(frame.data()), NAL_SLICE);
        const SliceFacts facts = slice_facts(frame, *syntax);
        EXPECT_TRUE(facts.reference);
        EXPECT_EQ(facts.frame_num, frame_num);
        EXPECT_EQ(facts.poc_lsb, poc_lsb);
    }

    // CABAC is not what these frames are written in.
    const EncoderSets cabac = encoder_sets(dir.path(), "cabac=1");
    EXPECT_FALSE(slice_syntax(cabac.sps, cabac.pps));
}

}  // namespace
}  // namespace elvora::h264_syntax
