// Generated meeting recordings for end-to-end runs: segments of flat-colour slides (each with a
// white box of its own, so their perceptual hashes differ), optional noisy camera-like scenes,
// and a soundtrack of tone with silent pauses at known places.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace elvora::test {

struct VideoSegment {
    double seconds = 3;
    std::array<int, 3> background{200, 30, 30};
    int box = 0;          // which of the box positions marks this slide
    bool noisy = false;   // a grainy grey scene instead of a slide
    bool banner = false;  // a white lower-third bar
};

struct Pause {
    double start_s;
    double end_s;
};

// Writes (or reuses, by name, within the build's test media) a 320x180, 5 fps video with AAC
// audio: tone everywhere except in the pauses.
std::filesystem::path meeting_video(const std::string& name,
                                    const std::vector<VideoSegment>& segments,
                                    const std::vector<Pause>& pauses);

// One still image (a drawn 1280x720 slide) shown for a while.
struct SlideShot {
    std::filesystem::path image;
    double seconds = 5;
};

// The same kind of video from still images at their own size (5 fps, H.264 with AAC), written
// to target: tone everywhere except in the pauses.
void slides_video(const std::filesystem::path& target, const std::vector<SlideShot>& shots,
                  const std::vector<Pause>& pauses);

}  // namespace elvora::test
