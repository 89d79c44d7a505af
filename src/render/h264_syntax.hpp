// The parts of H.264's syntax the picture copy reads and writes: the avcC sample description of
// MP4, length-prefixed and Annex-B units, the ids of the parameter sets, what a slice must
// follow of them, and a frame that repeats its reference unchanged. Unreadable bytes throw a
// ParseError whose words follow "because" ("its avcC sample description is cut short").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace elvora::h264_syntax {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int NAL_SLICE = 1;
inline constexpr int NAL_SLICE_IDR = 5;
inline constexpr int NAL_SPS = 7;
inline constexpr int NAL_PPS = 8;

inline int unit_type(const std::uint8_t* unit) {
    return unit[0] & 0x1f;
}

// The avcC record: how long the units' length prefixes are, and the parameter sets.
struct AvcConfig {
    int length_size = 4;
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    Bytes trailer;  // the High profiles' chroma and depth fields, as read
};

AvcConfig read_avcc(const std::uint8_t* data, int size);

// The avcC record of both parameter-set pairs: the input's (ids as it had them) and the
// encoder's (its own ids). Its level covers both; its compatibility flags are those both meet.
Bytes combined_avcc(const AvcConfig& input, const Bytes& sps, const Bytes& pps);

// The units of a length-prefixed packet; nothing when the lengths do not add up.
using UnitView = std::pair<const std::uint8_t*, std::size_t>;
std::optional<std::vector<UnitView>> units_of(const std::uint8_t* data, std::size_t size,
                                              int length_size);

// The units of Annex-B text (start codes 00 00 01 or 00 00 00 01), as the encoder writes them.
std::vector<Bytes> annex_b_units(const std::uint8_t* data, std::size_t size);

// A parameter set or a slice's header with the emulation-prevention bytes taken out, read bit
// by bit; `limit` bytes of the unit at most (a slice's header is at its start).
class BitReader {
  public:
    explicit BitReader(const Bytes& unit, std::size_t limit = SIZE_MAX);
    void skip(int bits) { position_ += static_cast<std::size_t>(bits); }
    unsigned bit();
    unsigned bits(unsigned count);
    unsigned exp_golomb();
    int signed_exp_golomb();

  private:
    Bytes rbsp_;
    std::size_t position_ = 0;
};

// Bits written into a unit; finish() adds the stop bit and the emulation-prevention bytes.
class BitWriter {
  public:
    void bits(unsigned value, unsigned count);
    void exp_golomb(unsigned value);
    void signed_exp_golomb(int value);
    Bytes finish();

  private:
    void bit(unsigned value);
    Bytes bytes_;
    unsigned filled_ = 0;
};

unsigned sps_id(const Bytes& sps);
unsigned pps_id(const Bytes& pps);

// What a slice of our own must follow of an encoder's parameter sets.
struct SliceSyntax {
    unsigned pps_id = 0;
    unsigned log2_max_frame_num = 4;
    std::optional<unsigned> log2_max_poc_lsb;  // none: the order follows the frame numbers
    unsigned macroblocks = 0;
    bool chroma = true;
    bool bottom_field_poc = false;
    bool weighted_prediction = false;
    bool deblocking_control = false;
    bool redundant_picture_count = false;
};

// The syntax, or nothing when the parameter sets ask for what these slices do not write
// (CABAC, picture order counted in cycles, fields, slice groups, scaling lists).
std::optional<SliceSyntax> slice_syntax(const Bytes& sps, const Bytes& pps);

// Where a slice stands: whether its picture is a reference, its frame number and the low bits
// of its picture order count.
struct SliceFacts {
    bool reference = false;
    unsigned frame_num = 0;
    unsigned poc_lsb = 0;
};

SliceFacts slice_facts(const Bytes& unit, const SliceSyntax& syntax);

// One reference P-frame that shows the last reference picture unchanged: every macroblock
// skipped (motion zero, no residual), no deblocking. A frozen frame written so costs a few
// bytes and no encoding.
Bytes skipped_frame(const SliceSyntax& syntax, unsigned frame_num, unsigned poc_lsb);

}  // namespace elvora::h264_syntax
