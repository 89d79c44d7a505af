// Speech synthesis: description text to a WAV clip with the configured voice, its length
// measured from the written file, and fitting a clip into a pause by dropping whole sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::tts {

// One synthesized clip. The file belongs to whoever chose the folder.
struct TTSResult {
    std::string wav_path;
    std::int64_t duration_ms = 0;
    std::string description_text;  // exactly what was spoken
    bool was_trimmed = false;
};

nlohmann::ordered_json to_json(const TTSResult& result);

// The text as the synthesizer gets it: control characters removed, backticks made
// apostrophes, doubled square brackets undone, white space collapsed and trimmed.
std::string _sanitize_tts_text(const std::string& text);

// Speaks text into output_dir/filename (created or overwritten) with the voice (empty or
// absent: TTS_VOICE). Throws ProcessFailure or TimeoutError from the synthesizer.
TTSResult synthesize(const std::string& text, const std::filesystem::path& output_dir,
                     const std::string& filename = "tts_output.wav",
                     const std::optional<std::string>& voice = std::nullopt);

// The room a clip has in a pause of available_ms: the pause less TTS_BUFFER_MS (none, or less,
// when the pause is that short).
std::int64_t room_in_pause(std::int64_t available_ms);

// As synthesize, dropping whole sentences from the end until the clip fits the room of a
// pause of available_ms; nothing when even one sentence is too long or there is no room.
std::optional<TTSResult> synthesize_to_fit(const std::string& text, std::int64_t available_ms,
                                           const std::filesystem::path& output_dir,
                                           const std::string& filename = "tts_output.wav",
                                           const std::optional<std::string>& voice = std::nullopt);

// The voice names in the synthesizer's listing order (English ones only when asked).
std::vector<std::string> list_voices(bool english_only = true);

// Reads a listing in the layout of `say -v ?`.
std::vector<std::string> _parse_voice_listing(const std::string& listing, bool english_only);

// Whether a listed voice begins with this name, and a message saying so.
std::pair<bool, std::string> check_voice_available(
    const std::optional<std::string>& voice = std::nullopt);

}  // namespace elvora::tts
