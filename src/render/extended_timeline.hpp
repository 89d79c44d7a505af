// The extended timeline: where the extended outputs stop the original for each description,
// worked out once in the input's milliseconds. The extended soundtrack, the extended video's
// picture, the re-timed captions and the description track's halting cues all read this one
// timeline, so a description's speech, its frozen picture and its cue cannot come apart.
#pragma once

#include <cstdint>
#include <vector>

#include "render/captions.hpp"
#include "render/mixer.hpp"

namespace elvora::extended_timeline {

// One description on the timeline.
struct Stop {
    const mixer::Clip* clip = nullptr;
    // Where its speech starts, on the input's time line.
    std::int64_t at_ms = 0;
    // Where the original goes on: at_ms, or the end of a ducked stretch.
    std::int64_t resume_ms = 0;
    // Spoken over the original running 12 dB lower.
    bool ducked = false;

    // How long the original waits here: the whole clip when halted; what a ducked clip
    // outlasts its stretch by, at the stretch's end.
    std::int64_t held_ms() const;
    std::int64_t held_at_ms() const { return ducked ? resume_ms : at_ms; }
};

struct Timeline {
    std::int64_t input_ms = 0;
    std::vector<Stop> stops;  // in order of pause start; each at or after the one before

    // Where the original waits, in time order (stops that hold nothing left out).
    std::vector<captions::Hold> holds() const;
    std::int64_t held_ms() const;
    std::int64_t extended_ms() const { return input_ms + held_ms(); }
    // Where the speech of stops[index] starts on the extended timeline: its point with every
    // earlier hold added.
    std::int64_t spoken_at(std::size_t index) const;
};

// The timeline of the clips over an input of input_ms. Clips are taken in order of pause
// start; each starts at its placement (mixer::placement_ms) but never before the previous one
// has let the original go on, nor after the input's end. A ducked clip's stretch runs to the
// end of its pause (as long as the clip without one), within the input. The clips must outlive
// the timeline.
Timeline make_timeline(const std::vector<mixer::Clip>& clips, std::int64_t input_ms);

}  // namespace elvora::extended_timeline
