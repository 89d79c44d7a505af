// Small text helpers shared by every subsystem: UTF-8, white space, case, numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvora {

// Splits at "\n", "\r\n" and "\r", the line ends FFmpeg writes (progress lines end in "\r").
std::vector<std::string> split_lines(std::string_view text);

// True for every code point that counts as white space in Unicode text.
bool is_unicode_space(char32_t cp);

// Decodes the code point at text[i] into cp and returns its length in bytes; an invalid byte
// decodes as U+FFFD with length 1.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// The words between runs of Unicode white space, as Python's str.split() gives them.
std::vector<std::string> split_whitespace(std::string_view text);

// Every run of Unicode white space made one space, and none at either end.
std::string collapse_whitespace(std::string_view text);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string strip(std::string_view text);

// Number of code points in UTF-8 text (an invalid byte counts as one).
std::size_t utf8_length(std::string_view text);

// The first max_code_points code points of UTF-8 text, counted as utf8_length counts them; a
// valid sequence is never cut in two.
std::string first_code_points(std::string_view text, std::size_t max_code_points);

// Sentences: the text split at white space that follows ".", "!" or "?".
std::vector<std::string> split_sentences(std::string_view text);

// A-Z made a-z (or the reverse); every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The text without C0 control characters other than tab and line feed, and without DEL: what
// texts written for people (captions, scripts, pages) may carry. A terminal or a player
// would act on the others.
std::string without_control_characters(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Shortest text that reads back as the same double; a whole number is written without a
// decimal point ("-30", "0.4", "0.3333333333333333", "2.5"), and very large or small values
// use an exponent ("1e-05").
std::string format_shortest(double value);

// The same, but a whole number keeps ".0" ("0.0", "3.0", "3723.456"), as a real is written
// where FFmpeg options and filters take one.
std::string format_real(double value);

// Digits with an optional sign, surrounding blanks allowed. Nothing when the text is not such
// a number or does not fit 64 bits.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// A decimal number with an optional fraction and exponent, or "nan"/"inf"/"infinity" with an
// optional sign, surrounding blanks allowed.
std::optional<double> parse_real_text(std::string_view text);

}  // namespace elvora
