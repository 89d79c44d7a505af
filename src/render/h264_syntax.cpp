/*
 * Reads H.264 parameter sets and slices just far enough to write a frame that repeats its
 * reference, and repackages both for MP4. The prefix size from read_avcc is what units_of needs to
 * split packets, while annex_b_units splits units marked by start codes. slice_syntax condenses a
 * pair of parameter sets into the field widths and flags that slice_facts and skipped_frame then
 * follow, so it has to run before either. Parsing goes through BitReader and writing through
 * BitWriter, which mirror each other's bit order and escaping.
 */
#include "render/h264_syntax.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/errors.hpp"

namespace elvora::h264_syntax {

// ---- H.264 in MP4's form: the avcC record and length-prefixed units -------------------------

AvcConfig read_avcc(const std::uint8_t* data, int size) {
    if (!data || size < 7 || data[0] != 1)
        throw ParseError("its H.264 carries no avcC sample description");
    AvcConfig config;
    // The low two bits store the prefix size minus one, so 0xff gives 3 + 1 = 4 bytes.
    config.length_size = (data[4] & 0x03) + 1;
    int at = 6;  // after the header and the count of sequence parameter sets
    // Takes `at` by reference, so each call leaves it on the first byte after its sets: the first
    // call ends at the picture-set count, the second at the trailer.
    auto read_sets = [&](int count, std::vector<Bytes>& sets) {
        for (int i = 0; i < count; ++i) {
            if (at + 2 > size)
                throw ParseError("its avcC sample description is cut short");
            const int length = (data[at] << 8) | data[at + 1];
            at += 2;
            if (length == 0 || at + length > size)
                throw ParseError("its avcC sample description is cut short");
            sets.emplace_back(data + at, data + at + length);
            at += length;
        }
    };
    read_sets(data[5] & 0x1f, config.sps);
    if (at >= size)
        throw ParseError("its avcC sample description is cut short");
    const int pps_count = data[at++];
    read_sets(pps_count, config.pps);
    // Empty when the record ends with the last picture set.
    config.trailer.assign(data + at, data + size);
    return config;
}

// Only the first sequence and picture set of `input` are carried over, so both lists must be
// non-empty, and `sps` must reach its fourth byte, the level.
Bytes combined_avcc(const AvcConfig& input, const Bytes& sps, const Bytes& pps) {
    const Bytes& first = input.sps.front();
    // The profile is the input's. ANDing the flags keeps those set in both; the larger level byte
    // wins, so 30 and 40 give 40. A prefix size of 4 is stored back as 0xfc | 3 = 0xff.
    Bytes record = {1,
                    first[1],
                    static_cast<std::uint8_t>(first[2] & sps[2]),
                    std::max(first[3], sps[3]),
                    static_cast<std::uint8_t>(0xfc | (input.length_size - 1)),
                    0xe0 | 2};
    auto put = [&record](const Bytes& unit) {
        record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        record.push_back(static_cast<std::uint8_t>(unit.size() & 0xff));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    put(first);
    put(sps);
    record.push_back(2);
    put(input.pps.front());
    put(pps);
    record.insert(record.end(), input.trailer.begin(), input.trailer.end());
    return record;
}

// The views point into `data` and copy nothing, so the packet must outlive them. An empty packet
// gives an empty list, not a failure. With 4-byte prefixes, 00 00 00 02 65 88 is one unit of two
// bytes.
std::optional<std::vector<UnitView>> units_of(const std::uint8_t* data, std::size_t size,
                                              int length_size) {
    std::vector<UnitView> units;
    const auto prefix = static_cast<std::size_t>(length_size);
    std::size_t at = 0;
    while (at < size) {
        if (at + prefix > size)
            return std::nullopt;
        std::size_t length = 0;
        for (std::size_t i = 0; i < prefix; ++i)
            length = (length << 8) | data[at + i];
        at += prefix;
        if (length == 0 || at + length > size)
            return std::nullopt;
        units.emplace_back(data + at, length);
        at += length;
    }
    return units;
}

std::vector<Bytes> annex_b_units(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> units;
    // No unit is open until the first start code, so bytes ahead of it are dropped.
    std::size_t start = std::string::npos;
    std::size_t i = 0;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                // A unit's own last byte is never zero, because it holds the stop bit, so every
                // zero here is padding or belongs to the next start code.
                while (end > start && data[end - 1] == 0)
                    --end;  // the leading zero of a four-byte start code
                units.emplace_back(data + start, data + end);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < size)
        units.emplace_back(data + start, data + size);
    return units;
}

// ---- Bits ---------------------------------------------------------------------------------------

BitReader::BitReader(const Bytes& unit, std::size_t limit) {
    // `limit` counts raw bytes, before any are taken out.
    for (std::size_t i = 0; i < std::min(unit.size(), limit); ++i) {
        // Tests the raw unit rather than rbsp_, so 00 00 03 01 becomes 00 00 01.
        if (i >= 2 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0)
            continue;  // (the two zeros before it are the unit's own)
        rbsp_.push_back(unit[i]);
    }
}

// Most significant bit first: position 10 is byte 1 shifted right by 5. skip() does not check the
// end itself; a skip too far shows up as the throw here on the next read.
unsigned BitReader::bit() {
    if (position_ >= rbsp_.size() * 8)
        throw ParseError("a parameter set of its H.264 is cut short");
    const unsigned value = (rbsp_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
}

unsigned BitReader::bits(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i)
        value = (value << 1) | bit();
    return value;
}

// Counts the zeros before the first 1, then reads that many more bits: 00101 has two zeros, makes
// 101 = 5, and returns 4.
unsigned BitReader::exp_golomb() {
    int zeros = 0;
    while (bit() == 0) {
        // With at most 31 zeros the value is at most 32 bits long and still fits.
        if (++zeros > 31)
            throw ParseError("a parameter set of its H.264 cannot be read");
    }
    unsigned value = 1;
    for (int i = 0; i < zeros; ++i)
        value = (value << 1) | bit();
    return value - 1;
}

// Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
int BitReader::signed_exp_golomb() {
    const unsigned code = exp_golomb();
    const int magnitude = static_cast<int>((code + 1) / 2);
    return code % 2 == 1 ? magnitude : -magnitude;
}

void BitWriter::bits(unsigned value, unsigned count) {
    for (unsigned i = count; i-- > 0;)
        bit((value >> i) & 1);
}

// Value 4 becomes code 5, binary 101, so two zeros go ahead of it: 00101. The largest unsigned
// value is not allowed, since adding one would wrap.
void BitWriter::exp_golomb(unsigned value) {
    const unsigned code = value + 1;
    unsigned length = 0;
    while ((code >> length) > 1)
        ++length;
    bits(0, length);
    bits(code, length + 1);
}

void BitWriter::signed_exp_golomb(int value) {
    exp_golomb(value > 0 ? static_cast<unsigned>(2 * value - 1)
                         : static_cast<unsigned>(-2 * value));
}

// Appends to the bytes already held, so call it once, after the last field.
Bytes BitWriter::finish() {
    bit(1);
    while (filled_ != 0)
        bit(0);
    Bytes unit;
    int zeros = 0;
    for (std::uint8_t byte : bytes_) {
        // Three zeros, or two zeros and a 1, would look like a start code inside the unit: 00 00
        // 01 goes out as 00 00 03 01. The count restarts after the inserted 3, as the run is
        // broken.
        if (zeros == 2 && byte <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

// `filled_` is the number of bits used in the last byte; zero means the next bit opens a new one.
// `value` must be 0 or 1, or it would spill into bits already written.
void BitWriter::bit(unsigned value) {
    if (filled_ == 0)
        bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(value << (7 - filled_));
    filled_ = (filled_ + 1) % 8;
}

// ---- Parameter sets and slices ------------------------------------------------------------------

unsigned sps_id(const Bytes& sps) {
    BitReader reader(sps);
    reader.skip(8 + 24);  // the unit's header, profile, constraints, level
    return reader.exp_golomb();
}

unsigned pps_id(const Bytes& pps) {
    BitReader reader(pps);
    reader.skip(8);
    return reader.exp_golomb();
}

// Fields have variable length, so even unused ones must be read, in order, to reach the next.
// Syntax that is not supported returns nothing, while a set that ends early throws from the
// reader.
std::optional<SliceSyntax> slice_syntax(const Bytes& sps, const Bytes& pps) {
    SliceSyntax syntax;
    BitReader seq(sps);
    seq.skip(8);
    const unsigned profile = seq.bits(8);
    seq.skip(16);
    seq.exp_golomb();  // its id
    constexpr unsigned HIGH_PROFILES[] = {100, 110, 122, 244, 44,  83, 86,
                                          118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma, depth and scaling fields; for others `chroma` keeps
    // its default of true.
    if (std::find(std::begin(HIGH_PROFILES), std::end(HIGH_PROFILES), profile) !=
        std::end(HIGH_PROFILES)) {
        const unsigned chroma_format = seq.exp_golomb();
        if (chroma_format == 3 && seq.bit() == 1)
            return std::nullopt;  // colour planes apart
        syntax.chroma = chroma_format != 0;
        seq.exp_golomb();  // luma and chroma depths
        seq.exp_golomb();
        seq.bit();
        if (seq.bit() == 1)
            return std::nullopt;  // scaling matrices
    }
    syntax.log2_max_frame_num = seq.exp_golomb() + 4;
    const unsigned poc_type = seq.exp_golomb();
    // Type 2 leaves the width empty, which tells the slice functions that no order count is
    // present.
    if (poc_type == 0)
        syntax.log2_max_poc_lsb = seq.exp_golomb() + 4;
    else if (poc_type != 2)
        return std::nullopt;
    seq.exp_golomb();  // reference frames
    seq.bit();         // gaps in frame numbers allowed
    const unsigned width = seq.exp_golomb() + 1;
    const unsigned height = seq.exp_golomb() + 1;
    // With fields ruled out, the height counts whole macroblock rows: 1920x1080 is 120 x 68 =
    // 8160.
    if (seq.bit() != 1)
        return std::nullopt;  // fields
    syntax.macroblocks = width * height;

    BitReader pic(pps);
    pic.skip(8);
    syntax.pps_id = pic.exp_golomb();
    pic.exp_golomb();  // its sequence set
    if (pic.bit() != 0)
        return std::nullopt;  // CABAC
    syntax.bottom_field_poc = pic.bit() == 1;
    if (pic.exp_golomb() != 0)
        return std::nullopt;  // slice groups
    pic.exp_golomb();         // default reference counts
    pic.exp_golomb();
    syntax.weighted_prediction = pic.bit() == 1;
    pic.skip(2);              // bi-predictive weighting
    pic.signed_exp_golomb();  // initial quantizers, chroma offset
    pic.signed_exp_golomb();
    pic.signed_exp_golomb();
    syntax.deblocking_control = pic.bit() == 1;
    pic.bit();  // constrained intra prediction
    syntax.redundant_picture_count = pic.bit() == 1;
    return syntax;
}

// `syntax` must come from the parameter sets this slice uses, since it gives the widths of the
// fields read here.
SliceFacts slice_facts(const Bytes& unit, const SliceSyntax& syntax) {
    SliceFacts facts;
    facts.reference = ((unit[0] >> 5) & 3) != 0;
    BitReader header(unit, 64);
    header.skip(8);
    header.exp_golomb();  // first macroblock
    header.exp_golomb();  // slice type
    header.exp_golomb();  // picture parameter set
    facts.frame_num = header.bits(syntax.log2_max_frame_num);
    if (unit_type(unit.data()) == NAL_SLICE_IDR)
        header.exp_golomb();  // idr_pic_id
    if (syntax.log2_max_poc_lsb)
        facts.poc_lsb = header.bits(*syntax.log2_max_poc_lsb);
    return facts;
}

// Both numbers are cut to their field's width, so they wrap by themselves: frame number 17 in 4
// bits is written as 1. The order of the writes is the slice header's and cannot change.
Bytes skipped_frame(const SliceSyntax& syntax, unsigned frame_num, unsigned poc_lsb) {
    BitWriter out;
    out.bits(0x21, 8);  // a reference picture's non-IDR slice
    out.exp_golomb(0);  // from the first macroblock
    out.exp_golomb(5);  // P, as every slice of the picture
    out.exp_golomb(syntax.pps_id);
    out.bits(frame_num, syntax.log2_max_frame_num);
    if (syntax.log2_max_poc_lsb) {
        out.bits(poc_lsb, *syntax.log2_max_poc_lsb);
        if (syntax.bottom_field_poc)
            out.signed_exp_golomb(0);
    }
    if (syntax.redundant_picture_count)
        out.exp_golomb(0);
    out.bits(1, 1);  // one reference: the most recent
    out.exp_golomb(0);
    out.bits(0, 1);  // the reference list as it stands
    if (syntax.weighted_prediction) {
        out.exp_golomb(0);  // denominators, then no weights of its own
        if (syntax.chroma)
            out.exp_golomb(0);
        out.bits(0, 1);
        if (syntax.chroma)
            out.bits(0, 1);
    }
    out.bits(0, 1);            // references marked by the sliding window
    out.signed_exp_golomb(0);  // quantizer as the picture's
    if (syntax.deblocking_control)
        out.exp_golomb(1);               // no deblocking
    // A single run covers the picture, so its size hardly grows with resolution: 8160 macroblocks
    // take 25 bits.
    out.exp_golomb(syntax.macroblocks);  // all skipped
    return out.finish();
}

}  // namespace elvora::h264_syntax
