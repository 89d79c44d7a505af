// The media tools and the input video: where ffmpeg and ffprobe are, how long one FFmpeg job
// may take, the input-format guard, and the probe of the input video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::media_tools {

// FFmpeg demuxers allowed to open a file the user chose (or one derived from it).
inline constexpr std::string_view USER_INPUT_FORMATS =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,flv,mpegts,mpeg,mpegvideo,wav,mp3,image2,"
    "image2pipe";

// Goes directly after the program path of every ffmpeg or ffprobe command on such a file.
inline const std::vector<std::string> GUARD_USER_INPUT = {"-format_whitelist",
                                                          std::string(USER_INPUT_FORMATS)};

// A file as ffmpeg and ffprobe must be given it: a "file:" URL of its absolute path. As typed,
// "talk:1.mp4" would name a protocol, "-x.mp4" an option, and "concat:a|b" other files.
std::string media_url(const std::filesystem::path& path);

// FFmpeg's words about a file with the media_url that was handed to it put back as the path the
// user gave, so that messages never show the URL.
std::string with_path_as_given(const std::string& ffmpeg_text, const std::filesystem::path& path);

// The probed facts of an input video.
struct VideoInfo {
    std::string path;
    std::int64_t duration_ms = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string codec;
    std::string container;
    double fps = 0;
    bool has_sound = false;  // an audio stream beside the picture
};

nlohmann::ordered_json to_json(const VideoInfo& info);

// Looks for a program: <bundle_tools>/<name>, then <development_root>/bin/<name> (each only
// when it is a regular file, a link to one counts), then the first executable on PATH.
// Throws NotFoundError when none is found.
std::filesystem::path find_program(const std::string& name,
                                   const std::optional<std::filesystem::path>& bundle_tools,
                                   const std::optional<std::filesystem::path>& development_root);

// The first executable regular file called name in PATH's folders (empty entries skipped).
std::optional<std::filesystem::path> search_path(const std::string& name);

// The lookup above from where this program runs; repeated on every call.
std::filesystem::path get_ffmpeg();
std::filesystem::path get_ffprobe();

// Wall-clock time-out in seconds for one FFmpeg job over this much media.
double media_timeout(double duration_ms);

// Probes the input video against the input ceilings before any expensive work.
VideoInfo probe_video(const std::string& path);

// Refuses (InputError) a video without a sound track before any work: its descriptions are
// placed in the pauses of the soundtrack, and every audio deliverable is made from it.
void require_sound(const VideoInfo& info);

}  // namespace elvora::media_tools
