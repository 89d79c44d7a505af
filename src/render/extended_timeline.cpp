/*
 * Places the clips on the input's time line in one pass, with a cursor that keeps the stops in
 * order, and derives the rest from those stops: how long the original waits, the holds, and where
 * speech lands once earlier waits are added.
 */
#include "render/extended_timeline.hpp"

#include <algorithm>

namespace elvora::extended_timeline {

std::int64_t Stop::held_ms() const {
    const std::int64_t clip_ms = std::max<std::int64_t>(clip->second.duration_ms, 0);
    if (!ducked)
        return clip_ms;
    // A 5000 ms clip over a 3000 ms stretch holds for 2000 ms; one that fits holds nothing.
    return std::max<std::int64_t>(clip_ms - (resume_ms - at_ms), 0);
}

std::vector<captions::Hold> Timeline::holds() const {
    std::vector<captions::Hold> result;
    for (const Stop& stop : stops) {
        if (stop.held_ms() > 0)
            result.push_back({stop.held_at_ms(), stop.held_ms()});
    }
    return result;
}

std::int64_t Timeline::held_ms() const {
    std::int64_t total = 0;
    for (const Stop& stop : stops)
        total += stop.held_ms();
    return total;
}

std::int64_t Timeline::spoken_at(std::size_t index) const {
    // at() throws for an index out of range, before the loop indexes unchecked.
    std::int64_t moved = stops.at(index).at_ms;
    for (std::size_t earlier = 0; earlier < index; ++earlier)
        moved += stops[earlier].held_ms();
    return moved;
}

Timeline make_timeline(const std::vector<mixer::Clip>& clips, std::int64_t input_ms) {
    Timeline timeline;
    timeline.input_ms = std::max<std::int64_t>(input_ms, 0);
    std::int64_t current = 0;  // where the original has got to
    for (const mixer::Clip* clip : mixer::by_pause_start(clips)) {
        const auto& description = clip->first;
        const std::int64_t length = clip->second.duration_ms;
        Stop stop;
        stop.clip = clip;
        stop.ducked = description.duck_audio;
        // With the cursor at 8000, a clip placed at 7000 starts at 8000.
        stop.at_ms = std::min(std::max(mixer::placement_ms(description, length), current),
                              timeline.input_ms);
        stop.resume_ms = stop.at_ms;
        if (stop.ducked) {
            // Without a pause end the original runs under the whole clip.
            const std::int64_t end = description.gap_end_ms.value_or(stop.at_ms + length);
            // A pause end before the start gives an empty stretch, not a negative one.
            stop.resume_ms = std::min(std::max(end, stop.at_ms), timeline.input_ms);
        }
        current = stop.resume_ms;
        timeline.stops.push_back(stop);
    }
    return timeline;
}

}  // namespace elvora::extended_timeline
