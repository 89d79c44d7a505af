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

class FestivalSession;

// While one lives on a thread, Festival speech on that thread goes to one Festival process
// kept for it (started on the first clip, the voice loaded once) instead of a new process per
// clip; when that process cannot start, each clip starts its own as before. `say` is not
// affected. One per thread: every worker of a pool makes its own. Scopes may nest; the
// innermost serves.
class KeptSynthesizer {
  public:
    KeptSynthesizer();
    ~KeptSynthesizer();
    KeptSynthesizer(const KeptSynthesizer&) = delete;
    KeptSynthesizer& operator=(const KeptSynthesizer&) = delete;

    // The kept process of this thread's innermost scope, started when needed; nothing
    // outside a scope.
    static FestivalSession* session_for_this_thread(const std::filesystem::path& festival);

  private:
    std::unique_ptr<FestivalSession> session_;
    KeptSynthesizer* outer_;
};

// Festival's voices: where they are installed, and the voice that speaks when the asked-for
// one is not among them.
inline constexpr const char* FESTIVAL_VOICES_DIR = "/usr/share/festival/voices";
inline constexpr const char* FESTIVAL_DEFAULT_VOICE = "cmu_us_slt_arctic_hts";

}  // namespace elvora::tts
