/*
 * Finds the pauses in a media file's soundtrack and picks the one nearest to a given moment.
 * detect_silences runs FFmpeg with the silencedetect filter, rejects runs whose log can't stand
 * for the soundtrack, and passes the rest to parse_silencedetect_log, which turns start and end
 * lines into gaps in whole milliseconds. The gaps come back ordered by start. find_nearest_gap
 * then works purely on such a list, without touching the file. No state is kept between calls;
 * failures of the detector surface as RuntimeFailure.
 */
#include "analysis/soundtrack/silence.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::silence {

using nlohmann::json;

nlohmann::ordered_json to_json(const SilentGap& gap) {
    return nlohmann::ordered_json{
        {"start_ms", gap.start_ms}, {"end_ms", gap.end_ms}, {"duration_ms", gap.duration_ms}};
}

// The filter logs nothing for a silence shorter than d, so a smaller min_gap_ms given later to
// find_nearest_gap can't bring such pauses back.
std::string silencedetect_filter(double noise_db, double min_duration_s) {
    return fmt::format("silencedetect=noise={}dB:d={}", format_shortest(noise_db),
                       format_shortest(min_duration_s));
}

// ---- Log parser -------------------------------------------------------------------------

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// Leaves i at line.size() at most, which is what lets match_end call substr(i, ...) on an
// exhausted line without an exception.
void skip_spaces(std::string_view line, std::size_t& i) {
    while (i < line.size() && is_space(line[i]))
        ++i;
}

// A run of digits and dots at i that reads as a number. A run such as "1.2.3" is not one.
std::optional<double> take_number(std::string_view line, std::size_t& i) {
    std::size_t start = i;
    while (i < line.size() && is_number_char(line[i]))
        ++i;
    if (i == start)
        return std::nullopt;
    // i has already moved past the run even when it doesn't parse, so callers must give up on this
    // match and not read on from i.
    return parse_real_text(line.substr(start, i - start));
}

// "silence_start:" then blanks then the number, at any place in the line.
std::optional<double> match_start(std::string_view line) {
    constexpr std::string_view key = "silence_start:";
    // A key without a readable number after it doesn't end the search; the next occurrence in the
    // line is tried.
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        std::size_t i = pos + key.size();
        skip_spaces(line, i);
        if (auto value = take_number(line, i))
            return value;
    }
    return std::nullopt;
}

// "silence_end: {end} | silence_duration: {duration}", blanks optional around each part.
std::optional<std::pair<double, double>> match_end(std::string_view line) {
    // "silence_end: 12.5 | silence_duration: 2.25" gives (12.5, 2.25). Both numbers are required:
    // if the bar, the second key or either value is missing, the attempt fails and the search
    // resumes one character after this key's start.
    constexpr std::string_view key = "silence_end:";
    constexpr std::string_view duration_key = "silence_duration:";
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        std::size_t i = pos + key.size();
        skip_spaces(line, i);
        auto end = take_number(line, i);
        if (!end)
            continue;
        skip_spaces(line, i);
        if (i >= line.size() || line[i] != '|')
            continue;
        ++i;
        skip_spaces(line, i);
        if (line.substr(i, duration_key.size()) != duration_key)
            continue;
        i += duration_key.size();
        skip_spaces(line, i);
        auto duration = take_number(line, i);
        if (!duration)
            continue;
        return std::make_pair(*end, *duration);
    }
    return std::nullopt;
}

// Seconds to whole milliseconds, halves to the even neighbour.
std::int64_t to_ms(double seconds) {
    // nearbyint follows the current rounding mode, to even by default: 0.0625 s is 62.5 ms and
    // becomes 62, while 0.1875 s is 187.5 ms and becomes 188.
    double ms = std::nearbyint(seconds * 1000.0);
    // Casting a double outside the int64 range is undefined, so large values are clamped to the
    // limits first. The negated comparison also catches NaN, which ends up as the maximum.
    if (!(std::fabs(ms) < 9.0e18))
        return ms < 0 ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

}  // namespace

// Pairs each end line with the latest start before it. An end without a pending start is ignored,
// and a start still pending when the log finishes yields no gap.
std::vector<SilentGap> parse_silencedetect_log(std::string_view log) {
    std::vector<SilentGap> gaps;
    bool pending = false;
    double pending_start = 0;
    for (const auto& line : split_lines(log)) {
        if (auto start = match_start(line)) {
            pending = true;  // a start already pending is dropped
            pending_start = *start;
            continue;
        }
        auto end = match_end(line);
        if (!end || !pending)
            continue;
        auto [end_s, duration_s] = *end;
        if (end_s >= pending_start) {
            // The duration is the logged one, rounded separately, so it can differ from end minus
            // start: 1.0004 to 2.0006 with duration 1.0002 becomes 1000, 2001 and 1000.
            gaps.push_back({to_ms(pending_start), to_ms(end_s), to_ms(duration_s)});
        }
        // Cleared even when the end lay before the start, so that start can't be paired with a
        // later, unrelated end.
        pending = false;
    }
    return gaps;
}

// ---- Running the detector ---------------------------------------------------------------

double _media_duration_seconds(const std::string& path) {
    try {
        std::vector<std::string> command = {media_tools::get_ffprobe().string()};
        command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                       media_tools::GUARD_USER_INPUT.end());
        // These output options strip the section wrapper and the key, leaving just the number on
        // stdout for parse_real_text.
        command.insert(command.end(), {"-v", "quiet", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", media_tools::media_url(path)});
        subprocess_tracker::RunOptions options;
        options.capture = true;
        options.text = true;
        options.timeout_seconds = static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS);
        auto result = subprocess_tracker::run_tracked(command, options);
        std::string text = strip(*result.stdout_text);
        if (text.empty())
            return 0.0;
        auto value = parse_real_text(text);
        // 0.0 means "unknown" to duration_for_timeout; infinities and NaN are folded into it
        // because they would spoil the time-out sum.
        return value && std::isfinite(*value) ? *value : 0.0;
    } catch (const Error&) {
        // Only the time-out estimate depends on this; the size rule stands in.
        return 0.0;
    }
}

namespace {

double duration_for_timeout(const std::string& path) {
    double duration = _media_duration_seconds(path);
    if (duration > 0)
        return duration;
    // The error_code overload keeps an unreadable file from throwing here; the result is then 0.0
    // and the time-out is the base alone. A 600 MB file counts as 600 seconds.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : static_cast<double>(size) / 1000000.0;  // one second per megabyte
}

std::string last_line(const std::string& text) {
    auto lines = split_lines(text);
    return lines.empty() ? std::string() : lines.back();
}

// FFmpeg lists the input's streams between "Input #0" and the stream mapping. An input without
// an audio stream is still decoded (its video to nothing) and ends with status 0, so its log
// alone would read as a soundtrack without pauses.
bool log_shows_input_without_audio(const std::string& log) {
    bool in_input = false;
    bool seen_input = false;
    for (const auto& line : split_lines(log)) {
        if (line.rfind("Input #0", 0) == 0) {
            in_input = seen_input = true;
        } else if (line.rfind("Stream mapping:", 0) == 0 || line.rfind("Output #0", 0) == 0) {
            // Output streams are also logged as "Stream #0:" lines, so reading must stop here or
            // an output's audio line could be taken for the input's.
            in_input = false;
        } else if (in_input && line.find("Stream #0:") != std::string::npos &&
                   line.find(": Audio:") != std::string::npos) {
            return false;
        }
    }
    // Without any "Input #0" line the log proves nothing about the streams, so the answer is
    // false.
    return seen_input;
}

}  // namespace

std::vector<SilentGap> detect_silences(const std::string& path) {
    return detect_silences(path, config::SILENCE_NOISE_DB, config::SILENCE_MIN_DURATION_S);
}

std::vector<SilentGap> detect_silences(const std::string& path, double noise_db,
                                       double min_duration_s) {
    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    // The null muxer discards the decoded output; the pauses are reported only in FFmpeg's log,
    // which goes to stderr.
    command.insert(
        command.end(),
        {"-i", media_tools::media_url(path), "-af", silencedetect_filter(noise_db, min_duration_s), "-f", "null", "-"});
    double duration = duration_for_timeout(path);
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = static_cast<double>(config::FFMPEG_TIMEOUT_BASE_SECONDS) +
                              duration * config::FFMPEG_TIMEOUT_FACTOR;
    auto result = subprocess_tracker::run_tracked(command, options);
    const std::string& log = *result.stderr_text;
    // A non-zero exit after decoding began still leaves a usable log; one before the input
    // was even opened (missing, unreadable, refused by the guard) leaves nothing to parse.
    bool input_opened = log.find("Input #0") != std::string::npos;
    // The two messages count only together with a non-zero status, and then even if the input was
    // opened. Any other positive status after opening falls through to the parser. A negative
    // status without these messages is left to the signal check below.
    if (result.returncode != 0 && (log.find("does not contain any stream") != std::string::npos ||
                                   log.find("Invalid data found") != std::string::npos ||
                                   (result.returncode > 0 && !input_opened))) {
        throw RuntimeFailure("ffmpeg failed to process audio: " +
                             media_tools::with_path_as_given(last_line(log), path));
    }
    if (result.returncode == 0 && log_shows_input_without_audio(log)) {
        throw RuntimeFailure("ffmpeg failed to process audio: " + path +
                             " does not contain any audio stream");
    }
    if (result.returncode < 0) {
        // Killed by a signal (a forced stop): the log ends early, and its pauses would pass
        // for the whole soundtrack's.
        throw RuntimeFailure(
            fmt::format("ffmpeg was stopped (signal {}) before it finished processing audio of {}",
                        -result.returncode, path));
    }
    auto gaps = parse_silencedetect_log(log);
    // Callers can rely on ascending starts, and gaps with equal starts keep their log order.
    std::stable_sort(gaps.begin(), gaps.end(), [](const SilentGap& a, const SilentGap& b) {
        return a.start_ms < b.start_ms;
    });
    return gaps;
}

// ---- Nearest pause ----------------------------------------------------------------------

std::optional<SilentGap> find_nearest_gap(const std::vector<SilentGap>& gaps,
                                          std::int64_t target_ms, std::int64_t visual_duration_ms,
                                          std::string_view mode,
                                          std::optional<std::int64_t> min_gap_ms) {
    std::int64_t before = 0;
    std::int64_t after = 0;
    if (visual_duration_ms < 5000) {
        before = config::SHORT_WINDOW_BEFORE_MS;
        after = config::SHORT_WINDOW_AFTER_MS;
    } else if (visual_duration_ms < 30000) {
        before = config::MEDIUM_WINDOW_BEFORE_MS;
        after = config::MEDIUM_WINDOW_AFTER_MS;
    } else {
        before = config::LONG_WINDOW_BEFORE_MS;
        after = config::LONG_WINDOW_AFTER_MS;
    }
    // An explicit min_gap_ms overrides the mode; without it, every mode other than "standard" gets
    // the extended minimum.
    std::int64_t minimum = min_gap_ms           ? *min_gap_ms
                           : mode == "standard" ? config::STANDARD_MIN_GAP_MS
                                                : config::EXTENDED_MIN_GAP_MS;
    std::int64_t window_start = std::max<std::int64_t>(0, target_ms - before);
    std::int64_t window_end = target_ms + after;

    std::optional<SilentGap> best;
    std::int64_t best_distance = 0;
    for (const auto& gap : gaps) {
        // Touching the window is enough: a long pause may qualify although its centre lies
        // outside, and both borders are inclusive.
        if (gap.end_ms < window_start || gap.start_ms > window_end)
            continue;
        if (gap.duration_ms < minimum)
            continue;
        // Halved and rounded down, also for a negative sum.
        std::int64_t sum = gap.start_ms + gap.end_ms;
        // Plain division would round a negative sum towards zero; this form gives -2 for -3, where
        // sum / 2 would give -1.
        std::int64_t centre = sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
        std::int64_t distance = centre > target_ms ? centre - target_ms : target_ms - centre;
        // The strict comparison lets the earlier list entry win a tie. For target 2500, pauses
        // 1000–2000 and 3000–4000 have centres 1500 and 3500, both 1000 away, so the first is
        // kept. If nothing qualifies, best stays empty.
        if (!best || distance < best_distance) {
            best = gap;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace elvora::silence
