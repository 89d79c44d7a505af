/*
 * Builds ffmpeg command lines that draw a picture track from colour sources or still images, add a
 * tone muted in the given pauses, and encode both to H.264 and AAC. Each picture is an input of
 * its own and the tone is the last input, so the number of pictures is also the index of the
 * sound. meeting_video keeps its result under a name derived from the command and reuses it, while
 * slides_video encodes to the caller's path on each call.
 */
#include "support/meeting_video.hpp"

#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::test {

namespace fs = std::filesystem;

namespace {

// A 440 Hz tone, silent in the pauses.
std::string tone_with_pauses(double total, const std::vector<Pause>& pauses) {
    // The between() terms are added up, so the sum is non-zero inside a pause and the volume
    // filter then sets the level to 0. Pauses at 2-4.5 and 8-9 give
    // "between(t,2,4.5)+between(t,8,9)". With no pauses the filter is left out, as it would have
    // an empty condition.
    std::string silent;
    for (const auto& p : pauses) {
        if (!silent.empty())
            silent += "+";
        silent += fmt::format("between(t,{},{})", p.start_s, p.end_s);
    }
    std::string audio = fmt::format("sine=frequency=440:sample_rate=48000:duration={}", total);
    if (!silent.empty())
        audio += fmt::format(",volume=enable='{}':volume=0", silent);
    return audio;
}

// Runs the ffmpeg command (without its output file) once for its recipe and returns the file.
fs::path made_once(const std::string& name, std::vector<std::string> command) {
    const fs::path dir = ELVORA_TEST_MEDIA_DIR;
    // The file is kept between runs under a name that changes with its recipe, so an edited
    // test never reuses the video of its earlier form.
    std::string recipe;
    // The line break after each word keeps different splits of the same letters apart. The output
    // path is not in the recipe yet; it holds the process id and would change the hash on each
    // run.
    for (const auto& word : command)
        recipe += word + '\n';
    const fs::path stem = fs::path(name).stem();
    const fs::path target =
        dir / fmt::format("{}-{:016x}{}", stem.string(), std::hash<std::string>{}(recipe),
                          fs::path(name).extension().string());
    if (fs::exists(target))
        return target;
    fs::create_directories(dir);
    // The name keeps its extension at the end because ffmpeg picks the container by it. The
    // process id separates programs that run side by side, and the rename shows them a finished
    // file.
    const fs::path part = dir / (".part-" + std::to_string(::getpid()) + "-" + name);
    command.push_back(part.string());
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    options.timeout_seconds = 120;
    subprocess_tracker::run_tracked(command, options);
    fs::rename(part, target);
    return target;
}

}  // namespace

fs::path meeting_video(const std::string& name, const std::vector<VideoSegment>& segments,
                       const std::vector<Pause>& pauses) {
    std::vector<std::string> command = {REAL_FFMPEG, "-nostdin", "-v", "error", "-y"};
    std::string graph;
    double total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        std::string source;
        if (s.noisy) {
            source = fmt::format("color=c=0x707070:s=320x180:r=5:d={},noise=alls=70:allf=t+u",
                                 s.seconds);
        } else {
            // Four boxes to a row, 70 pixels apart, with rows 50 pixels apart: box 5 lands at
            // x=90, y=70. Boxes 0 to 11 fit wholly into the 180 pixel height.
            const int x = 20 + (s.box % 4) * 70;
            const int y = 20 + (s.box / 4) * 50;
            source = fmt::format(
                "color=c=0x{:02x}{:02x}{:02x}:s=320x180:r=5:d={},"
                "drawbox=x={}:y={}:w=60:h=40:color=white@1:t=fill",
                s.background[0], s.background[1], s.background[2], s.seconds, x, y);
        }
        if (s.banner)
            source += ",drawbox=x=0:y=140:w=320:h=30:color=white@1:t=fill";
        command.insert(command.end(), {"-f", "lavfi", "-i", source});
        graph += fmt::format("[{}:v]", i);
        total += s.seconds;
    }
    command.insert(command.end(), {"-f", "lavfi", "-i", tone_with_pauses(total, pauses)});
    // Three segments give "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", and the tone is then mapped as
    // "3:a".
    graph += fmt::format("concat=n={}:v=1:a=0[v]", segments.size());
    command.insert(command.end(),
                   {"-filter_complex", graph, "-map", "[v]", "-map",
                    fmt::format("{}:a", segments.size()), "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", fmt::format("{}", total)});
    return made_once(name, command);
}

void slides_video(const fs::path& target, const std::vector<SlideShot>& shots,
                  const std::vector<Pause>& pauses) {
    std::vector<std::string> command = {REAL_FFMPEG, "-nostdin", "-v", "error", "-y"};
    std::string graph;
    double total = 0;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        // A looped still has no end of its own; -t stands before -i so that it limits this input
        // and concat can move on to the next. The images must share one size, as concat does not
        // scale them.
        command.insert(command.end(),
                       {"-loop", "1", "-framerate", "5", "-t", fmt::format("{}", shots[i].seconds),
                        "-i", shots[i].image.string()});
        graph += fmt::format("[{}:v]", i);
        total += shots[i].seconds;
    }
    command.insert(command.end(), {"-f", "lavfi", "-i", tone_with_pauses(total, pauses)});
    graph += fmt::format("concat=n={}:v=1:a=0,format=yuv420p[v]", shots.size());
    command.insert(command.end(),
                   {"-filter_complex", graph, "-map", "[v]", "-map",
                    fmt::format("{}:a", shots.size()), "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac", "-t", fmt::format("{}", total), target.string()});
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    options.timeout_seconds = 120;
    subprocess_tracker::run_tracked(command, options);
}

}  // namespace elvora::test
