/*
 * Splits, trims, measures and cleans UTF-8 text, and converts between numbers and their written
 * form. The functions that must see whole characters step through the text with decode_utf8(),
 * which moves on by at least one byte even over malformed input, so their loops end. Splitting and
 * stripping go by Unicode white space, while the number parsers trim ASCII blanks only. No state
 * is kept between calls.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace elvora {

// Accepts "\n", "\r\n" and a lone "\r" as line ends. A final line end does not open another line:
// "a\r\nb\n" gives "a" and "b", while "\n\n" gives two empty lines.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        // Skips the second half of "\r\n", which would otherwise count as an extra empty line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops at 0x200A, so the zero-width space 0x200B does not count as white
            // space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Decodes the character at i, which must lie inside the text, and returns its length in bytes. Any
// malformed sequence sets cp to U+FFFD and returns 1, so the caller tries again at the very next
// byte and loses no valid character that follows.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t len = 0;
    char32_t value = 0;
    // The smallest value that needs this length. It rejects overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, value = lead & 0x07, min = 0x10000;
    } else {
        cp = 0xFFFD;
        return 1;
    }
    if (i + len > text.size()) {
        cp = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Surrogates and values beyond U+10FFFF are not characters, even when the byte pattern is well
    // formed.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        cp = 0xFFFD;
        return 1;
    }
    cp = value;
    return len;
}

// A sentence ends at '.', '!' or '?' followed by white space, and keeps its mark: "Hi.  Is it 3.5?
// Yes" gives "Hi.", "Is it 3.5?" and "Yes". The point in 3.5 does not split because no space
// follows it, but an abbreviation such as "e.g. this" does split.
std::vector<std::string> split_sentences(std::string_view text) {
    const std::string trimmed = strip(text);
    std::vector<std::string> sentences;
    std::string piece;
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(trimmed, i, cp);
        // Comparing the last byte is enough, since the bytes of a multi-byte UTF-8 character are
        // all 0x80 or above.
        const bool after_mark =
            !piece.empty() && (piece.back() == '.' || piece.back() == '!' || piece.back() == '?');
        if (is_unicode_space(cp) && after_mark) {
            // The whole run of white space is the split.
            while (i < trimmed.size()) {
                std::size_t next = decode_utf8(trimmed, i, cp);
                if (!is_unicode_space(cp))
                    break;
                i += next;
            }
            if (!strip(piece).empty())
                sentences.push_back(piece);
            piece.clear();
            // Here i stands on the first character after the gap, or at the end, so it must not be
            // advanced again.
            continue;
        }
        piece.append(trimmed, i, len);
        i += len;
    }
    if (!strip(piece).empty())
        sentences.push_back(piece);
    return sentences;
}

namespace {

bool is_blank(char c) {
    // The range from '\t' to '\r' also covers line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_ascii_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// One forward pass finds both ends: begin is fixed at the first character that is not white space,
// and end moves past each later one, so trailing white space is left out. Malformed bytes decode
// to U+FFFD and therefore count as content.
std::string strip(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (!is_unicode_space(cp)) {
            if (!seen)
                begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Counts code points, not bytes; each malformed byte counts as one.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp = 0;
        i += decode_utf8(text, i, cp);
    }
    return count;
}

// Cuts only between decoded characters, so a multi-byte character is kept whole or left out. A
// text shorter than the limit comes back whole.
std::string first_code_points(std::string_view text, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < max_code_points; ++count) {
        char32_t cp = 0;
        i += decode_utf8(text, i, cp);
    }
    return std::string(text.substr(0, i));
}

// Changes only A to Z, so multi-byte characters pass through untouched and the length in bytes
// stays the same.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab and line feed stay, but carriage return goes. Bytes from 0x80 up are kept because
        // they belong to multi-byte characters.
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F)
            continue;
        out += c;
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(bytes, i, cp);
        // The length tells a malformed byte from a U+FFFD that is really in the input, which takes
        // three bytes and is copied as it is.
        if (cp == 0xFFFD && len == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string format_shortest(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Whole numbers print without a point, so 3.0 gives "3" and negative zero gives "0". The bound
    // keeps the value well inside the range of long long for the cast.
    if (value == std::trunc(value) && std::fabs(value) < 1e16) {
        return std::to_string(static_cast<long long>(value));
    }
    // Shortest round-trip digits, then laid out fixed or with an exponent by the magnitude.
    char buf[64];
    // The scientific form separates digits from magnitude: 123.45 becomes "1.2345e+02", which
    // yields the digits "12345" and exponent 2.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto e_pos = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string mantissa = sci.substr(0, e_pos);
    bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    std::string out = negative ? "-" : "";
    // Very small and very large values keep an exponent of at least two digits: 0.00000015 gives
    // "1.5e-07" and 1e16 gives "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        return out + exp_buf;
    }
    if (exponent < 0) {
        // For 0.00012 the exponent is -4, so three zeros go between the point and the digits "12".
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        return out + digits + std::string(int_len - digits.size(), '0');
    }
    // With exponent 2, three digits stand before the point: "12345" becomes "123.45".
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Marks a finite value as a real number: 3 becomes "3.0", while "2.5" and "1e+16" already show it.
// Infinity and NaN are left as words.
std::string format_real(double value) {
    std::string text = format_shortest(value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    text = trim_ascii_blanks(text);
    // from_chars accepts a leading minus but not a plus, so the plus is removed here.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    std::int64_t value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit 64 bits: "12a" and values out of range give no
    // result rather than a partial one.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_real_text(std::string_view text) {
    text = trim_ascii_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is taken off here and applied on return, so the checks below see an unsigned
        // number and a second sign is refused.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "nan")
        return std::nan("");
    if (lower == "inf" || lower == "infinity") {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // Digits, an optional fraction and an optional exponent; nothing else (no hex, no blanks
    // inside, at least one digit in the mantissa).
    std::size_t i = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass and "." alone does
    // not.
    std::size_t mantissa_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++exp_digits;
        // "1e" and "1e+" are refused here; from_chars alone would read the 1 and stop before the
        // exponent.
        if (exp_digits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // On this error from_chars leaves value untouched at 0, so strtod has to supply it: 1e999
    // becomes infinity.
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars refuses overflow; the value is then plainly infinite or zero.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A run of white space makes one split, and none at the start or end makes an empty word, because
// a word is stored only once it has content.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        if (is_unicode_space(cp)) {
            if (!word.empty())
                words.push_back(std::move(word));
            // Puts the moved-from string back into a known empty state before it is used again.
            word.clear();
        } else {
            word.append(text.substr(i, len));
        }
        i += len;
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// Joins the words with single spaces, which also drops white space at both ends: " a \n b " gives
// "a b".
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    for (const auto& word : split_whitespace(text)) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

}  // namespace elvora
