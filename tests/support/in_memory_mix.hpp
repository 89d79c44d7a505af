// The standard, extended and descriptions-only tracks made whole in memory, the way they were
// made before the mix streamed them: the oracle the streamed tracks are compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "render/audio_track.hpp"
#include "render/mixer.hpp"
#include "render/script_export.hpp"

namespace elvora::oracle {

// The placed clips mixed into the track, each matched to the track as it was before any
// clip went in; in place, or on a copy.
void overlay_clips_in_place(audio::AudioTrack& track,
                            const std::vector<mixer::Placement>& placements,
                            const ProgressCallback& progress = nullptr);
audio::AudioTrack overlay_clips(const audio::AudioTrack& original,
                                const std::vector<mixer::Placement>& placements,
                                const ProgressCallback& progress = nullptr);

// The original with every clip inserted in order of gap_start_ms (ducked ones over it).
std::optional<audio::AudioTrack> build_extended_audio(const audio::AudioTrack& original,
                                                      const std::vector<mixer::Clip>& clips,
                                                      const ProgressCallback& progress = nullptr);

// The tracks end to end in their common format.
audio::AudioTrack concat(const std::vector<audio::AudioTrack>& tracks);

// Silence as long as the input with each clip where it is heard, in the list's order.
audio::AudioTrack descriptions_only_track(const std::vector<script_export::Heard>& heard,
                                          std::int64_t duration_ms);

// The input's soundtrack decoded into memory.
audio::AudioTrack decode_soundtrack(const std::string& input_path, std::int64_t duration_ms);

}  // namespace elvora::oracle
