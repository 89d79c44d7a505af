// The sample meeting of `elvora demo`: a short council meeting made on this computer (slides
// drawn by ffmpeg, remarks spoken by the project's own voice, pauses between them), so that
// a newcomer can watch every step run without a key, a network or a video of their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/progress.hpp"

namespace elvora::demo {

// The fonts slides can be set in (all from the DejaVu family).
enum class Font { Sans, SansBold, Serif, SerifBold, Mono };

// One 1280×720 slide.
struct Slide {
    std::string title;
    std::vector<std::string> lines;
    std::string footer;  // bottom left; empty for none
    int number = 0;      // bottom right; 0 for none
    bool dark = false;   // light text on a dark ground
    Font title_font = Font::SansBold;
    Font body_font = Font::Sans;
    int title_size = 64;
    int body_size = 36;
};

// A camera-like shot of a speaker with a name banner across the lower third.
struct SpeakerShot {
    std::string name;
    std::string role;
};

// Draws a slide or a speaker shot into a JPEG file. Throws InputError when the fonts are
// missing, ProcessFailure when ffmpeg fails.
void render_slide(const Slide& slide, const std::filesystem::path& jpeg_path);
void render_speaker_shot(const SpeakerShot& shot, const std::filesystem::path& jpeg_path);

// Writes the sample meeting (about 90 s, 1280×720, H.264 with AAC) into folder as
// "riverton-council-meeting.mp4" and returns its path. Nothing is left half-written on failure.
std::filesystem::path make_sample_meeting(const std::filesystem::path& folder,
                                          const ProgressCallback& progress = {});

// The slides of the sample meeting, in order, for checks of what the describer read.
std::vector<Slide> sample_slides();

}  // namespace elvora::demo
