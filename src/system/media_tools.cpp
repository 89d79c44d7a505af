/*
 * Finds the media programs and turns ffprobe's report on an input into a checked VideoInfo. Lookup
 * tries the bundled folder, then the development tree, then PATH, and throws when none has the
 * program. A probe weighs the file's size before any program is started, runs ffprobe as a tracked
 * child with a time limit, and reads its JSON through small readers that decide what an absent or
 * malformed member means. Inputs are handed over as file: URLs, and error texts are turned back to
 * the path the user gave.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/app_paths.hpp"
#include "platform/words.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::media_tools {

namespace fs = std::filesystem;
using nlohmann::json;

// ordered_json keeps the members in the order written here; has_sound is not among them.
nlohmann::ordered_json to_json(const VideoInfo& info) {
    return nlohmann::ordered_json{{"path", info.path},   {"duration_ms", info.duration_ms},
                                  {"width", info.width}, {"height", info.height},
                                  {"codec", info.codec}, {"container", info.container},
                                  {"fps", info.fps}};
}

// ---- Program lookup ---------------------------------------------------------------------

namespace {

// stat follows symbolic links, so a link to a program counts; a folder, a dangling link or a
// failed call does not.
bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Walks the PATH entries from left to right; the first regular file this user may execute wins. An
// unset PATH finds nothing.
std::optional<fs::path> search_path(const std::string& name) {
    const char* path_env = std::getenv("PATH");
    if (path_env == nullptr)
        return std::nullopt;
    std::string_view rest = path_env;
    while (true) {
        auto colon = rest.find(':');
        // Without a further colon, substr takes all that remains, so the last entry is still tried
        // before the loop returns. "/a::/b" tries /a, skips the empty entry, then tries /b.
        std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder, which is not a place to run
        // programs from.
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            if (names_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// The order matters: a bundled copy wins over one in the development tree's bin folder, and both
// win over PATH, so an installed program cannot displace the one shipped with the app.
fs::path find_program(const std::string& name, const std::optional<fs::path>& bundle_tools,
                      const std::optional<fs::path>& development_root) {
    if (bundle_tools && names_regular_file(*bundle_tools / name))
        return *bundle_tools / name;
    if (development_root && names_regular_file(*development_root / "bin" / name)) {
        return *development_root / "bin" / name;
    }
    if (auto found = search_path(name))
        return *found;
    throw NotFoundError(fmt::format(
        "'{}' not found. It should be bundled inside the app. If running from source, install "
        "ffmpeg ({}) or place a static binary in the bin/ directory.",
        name, platform::INSTALL_FFMPEG));
}

fs::path get_ffmpeg() {
    return find_program("ffmpeg", platform::bundle_tools_dir(), platform::development_root());
}

// The prefix makes ffmpeg treat the name as a local file: a leading dash is not taken for an
// option, nor a colon for a protocol. From /home/u, "clip.mp4" becomes "file:/home/u/clip.mp4". If
// the absolute path cannot be worked out, the path goes in as given.
std::string media_url(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return "file:" + (error ? path : absolute).string();
}

// Undoes media_url in a program's messages: for the path "clip.mp4", each "file:/home/u/clip.mp4"
// in the text reads "clip.mp4" again.
std::string with_path_as_given(const std::string& ffmpeg_text, const fs::path& path) {
    const std::string url = media_url(path);
    std::string text = ffmpeg_text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + 1))
        text.replace(at, url.size(), path.string());
    return text;
}

fs::path get_ffprobe() {
    return find_program("ffprobe", platform::bundle_tools_dir(), platform::development_root());
}

// A fixed base plus a share of the playing time: 90000 ms adds 90 times the factor. A negative
// duration counts as zero, so the limit never falls below the base.
double media_timeout(double duration_ms) {
    return static_cast<double>(config::FFMPEG_TIMEOUT_BASE_SECONDS) +
           std::max(0.0, duration_ms) / 1000.0 * config::FFMPEG_TIMEOUT_FACTOR;
}

// ---- probe_video ------------------------------------------------------------------------

namespace {

// 1024 cubed, so the size ceiling and the size in its message are both in binary gigabytes.
constexpr double kBytesPerGb = 1073741824.0;

// The error-code overload keeps the library's own exception from escaping; callers get a
// FileSystemError that names the path.
std::uintmax_t input_size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        throw FileSystemError(fmt::format("Cannot read the size of {}: {}", path, ec.message()));
    }
    return size;
}

// A member that ffprobe writes as a decimal in text; absent or empty reads as nothing.
std::optional<double> decimal_member(const json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto value = parse_real_text(it->get_ref<const std::string&>());
    // Text such as "inf" or "nan" may parse as a real, but a duration must be finite before it is
    // compared and cast to whole milliseconds.
    if (!value || !std::isfinite(*value)) {
        throw ParseError(fmt::format("ffprobe reported a {} that is not a number for {}: {}", key,
                                     path, it->get<std::string>()));
    }
    return value;
}

// An absent or null member reads as 0, which probe_video then refuses as a dimension. A number in
// quotes or with a fraction throws instead.
std::int64_t integer_member(const json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    if (!it->is_number_integer()) {
        throw ParseError(
            fmt::format("ffprobe reported a {} that is not a whole number for {}", key, path));
    }
    return it->get<std::int64_t>();
}

std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return "unknown";
    }
    return it->get<std::string>();
}

// Reads ffprobe's fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25. A
// zero denominator, as in "0/0", means the rate is unknown and gives 30.
double frame_rate(const std::string& rate, const std::string& path) {
    auto fail = [&]() -> ParseError {
        return ParseError(fmt::format(
            "ffprobe reported a frame rate that is not a number for {}: {}", path, rate));
    };
    auto slash = rate.find('/');
    if (slash == std::string::npos) {
        auto value = parse_real_text(rate);
        if (!value)
            throw fail();
        return *value;
    }
    auto numerator = parse_real_text(rate.substr(0, slash));
    auto denominator = parse_real_text(rate.substr(slash + 1));
    if (!numerator || !denominator)
        throw fail();
    if (*denominator == 0)
        return 30.0;
    return *numerator / *denominator;
}

}  // namespace

namespace {

std::string unreadable_video(const std::string& path, const std::string& reason) {
    return fmt::format("Cannot read {} as a video: {}", path, reason);
}

// The probe runs quietly, as its output is read as JSON; when it fails, the same probe is run
// once more at the error level for ffprobe's own reason (its last error line).
std::string probe_failure_reason(std::vector<std::string> command, const std::string& path,
                                 int status) {
    // The command is a copy, so the caller's own still says "quiet" when it goes into the
    // ProcessFailure.
    auto level = std::find(command.begin(), command.end(), "quiet");
    if (level != command.end())
        *level = "error";
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS);
    std::string last;
    try {
        auto result = subprocess_tracker::run_tracked(command, options);
        for (const auto& line : split_lines(*result.stderr_text)) {
            if (!strip(line).empty())
                last = strip(line);
        }
    } catch (const Error&) {
        // The first run's status is reason enough.
    }
    if (last.empty())
        return fmt::format("ffprobe exited with status {}.", status);
    // ffprobe names the file first; the message has named it already.
    for (const std::string& named : {media_url(path), path}) {
        // Two more characters go with the name, for the colon and space: "file:/v/a.mp4: Invalid
        // data found" leaves "Invalid data found".
        if (last.starts_with(named + ": "))
            last.erase(0, named.size() + 2);
    }
    if (!last.ends_with('.'))
        last += '.';
    return last;
}

}  // namespace

// The checks run from cheap to costly: size, then emptiness, then the probe itself, and last the
// limits on what it reported. A VideoInfo is returned only after all of them pass.
VideoInfo probe_video(const std::string& path) {
    auto size = static_cast<double>(input_size(path));
    if (size > static_cast<double>(config::MAX_INPUT_SIZE_GB) * kBytesPerGb) {
        throw InputError(fmt::format(
            "Input file is {:.1f} GB — larger than the {} GB ceiling (MAX_INPUT_SIZE_GB in "
            "config).",
            size / kBytesPerGb, config::MAX_INPUT_SIZE_GB));
    }

    std::vector<std::string> command = {get_ffprobe().string()};
    // ffprobe applies input options to the input that follows, so the guards must stand before the
    // media URL.
    command.insert(command.end(), GUARD_USER_INPUT.begin(), GUARD_USER_INPUT.end());
    command.insert(command.end(),
                   {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                    media_url(path)});
    // An empty file is refused without starting ffprobe; the status 1 and the empty outputs stand
    // in for a run that did not happen.
    if (size == 0)
        throw ProcessFailure(unreadable_video(path, "the file is empty."), 1, command, "", "");
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = static_cast<double>(config::FFPROBE_TIMEOUT_SECONDS);
    auto result = subprocess_tracker::run_tracked(command, options);
    if (result.returncode != 0) {
        throw ProcessFailure(unreadable_video(path, probe_failure_reason(command, path,
                                                                         result.returncode)),
                             result.returncode, command, *result.stdout_text,
                             *result.stderr_text);
    }

    // With false as the last argument, malformed JSON comes back as a discarded value instead of
    // an exception, and is tested next.
    json probe = json::parse(*result.stdout_text, nullptr, false);
    if (probe.is_discarded() || !probe.is_object()) {
        throw ParseError(fmt::format("ffprobe gave output that is not JSON for {}", path));
    }
    // A named object, because format may refer to it until the end of the function. With no format
    // section, the container reads "unknown" and the duration comes from the stream.
    const json empty = json::object();
    const json& format =
        probe.contains("format") && probe["format"].is_object() ? probe["format"] : empty;
    // Points into probe, which must stay unchanged while it is used. The first video stream is
    // taken and later ones are ignored.
    const json* video = nullptr;
    bool has_sound = false;
    if (probe.contains("streams") && probe["streams"].is_array()) {
        for (const auto& stream : probe["streams"]) {
            if (!stream.is_object())
                continue;
            const std::string type = stream.value("codec_type", "");
            if (type == "video" && video == nullptr)
                video = &stream;
            has_sound = has_sound || type == "audio";
        }
    }
    if (video == nullptr)
        throw InputError(fmt::format("No video stream found in {}", path));

    // The container's duration comes first, then the video stream's. When neither is given it
    // stays 0, which passes the ceiling below.
    double duration = 0;
    if (auto d = decimal_member(format, "duration", path)) {
        duration = *d;
    } else if (auto vd = decimal_member(*video, "duration", path)) {
        duration = *vd;
    }

    std::int64_t width = integer_member(*video, "width", path);
    std::int64_t height = integer_member(*video, "height", path);
    if (width <= 0 || height <= 0) {
        throw InputError(fmt::format(
            "Invalid video dimensions ({}x{}) in {}. The file may be corrupt or not a supported "
            "video format.",
            width, height, path));
    }
    if (width > config::MAX_VIDEO_DIMENSION || height > config::MAX_VIDEO_DIMENSION) {
        throw InputError(fmt::format(
            "Video dimensions {}x{} exceed the {}px ceiling (MAX_VIDEO_DIMENSION in config). The "
            "file may be corrupt or hostile.",
            width, height, config::MAX_VIDEO_DIMENSION));
    }
    if (duration > static_cast<double>(config::MAX_INPUT_DURATION_HOURS) * 3600.0) {
        throw InputError(fmt::format(
            "Video duration {:.1f}h exceeds the {}h ceiling (MAX_INPUT_DURATION_HOURS in "
            "config).",
            duration / 3600.0, config::MAX_INPUT_DURATION_HOURS));
    }

    // Used when the stream gives no rate as text; frame_rate turns it into 30.
    std::string rate = "30/1";
    if (auto it = video->find("r_frame_rate"); it != video->end() && it->is_string()) {
        rate = it->get<std::string>();
    }

    VideoInfo info;
    info.path = path;
    // The fraction of a millisecond is dropped, not rounded: 12.3456 seconds gives 12345.
    info.duration_ms = static_cast<std::int64_t>(std::trunc(duration * 1000.0));
    info.width = width;
    info.height = height;
    info.codec = text_member(*video, "codec_name");
    info.container = text_member(format, "format_name");
    info.fps = frame_rate(rate, path);
    info.has_sound = has_sound;
    return info;
}

// Kept apart from probe_video, which accepts a silent video and only records has_sound; work that
// needs the soundtrack calls this on the result.
void require_sound(const VideoInfo& info) {
    if (info.has_sound)
        return;
    throw InputError(fmt::format(
        "The video {} has no sound track. Elvora speaks its descriptions in the pauses of the "
        "soundtrack, so it needs one: give a copy of the video with its sound (a silent track "
        "will do).",
        info.path));
}

}  // namespace elvora::media_tools
