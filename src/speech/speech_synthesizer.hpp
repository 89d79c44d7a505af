// The program that speaks: `say` when one is on PATH (as on a Mac), otherwise Festival with its
// HTS voice, whose output is converted to the clip format every caller expects (16-bit
// little-endian PCM WAV at TTS_SAMPLE_RATE, mono). Each synthesis is one tracked child process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace elvora::tts {

class SpeechSynthesizer {
  public:
    virtual ~SpeechSynthesizer() = default;
    // Speaks the (already sanitised) text with the voice into wav_path, overwriting it. The
    // text never reaches a shell or an option position. Throws ProcessFailure, TimeoutError,
    // NotFoundError or RuntimeFailure.
    virtual void speak(const std::string& text, const std::string& voice,
                       const std::filesystem::path& wav_path, double timeout_seconds) = 0;
    // The voice list in the layout of `say -v ?`: one voice per line, "{name}  {ll_CC}  # ...".
    virtual std::string voice_listing() = 0;
};

// `say` when it is on PATH, else Festival; looked up on every call.
std::unique_ptr<SpeechSynthesizer> current_synthesizer();

// Festival's voices: where they are installed, and the voice that speaks when the asked-for
// one is not among them.
inline constexpr const char* FESTIVAL_VOICES_DIR = "/usr/share/festival/voices";
inline constexpr const char* FESTIVAL_DEFAULT_VOICE = "cmu_us_slt_arctic_hts";

}  // namespace elvora::tts
