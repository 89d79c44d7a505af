/*
 * Two commands around the speech synthesizer: one speaks a text into a WAV file and prints the
 * result as JSON, the other lists voices. Speaking takes one of two paths, plain synthesis or
 * fitting into a pause, and both write to the same folder and file name taken from --out. The kept
 * synthesizer is created before the paths part and lives until run returns, so it covers either
 * one.
 */
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;

// Speaks one text with the configured synthesizer, as the mix run would.
class SayCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("TEXT", text_,
                       "The text to speak (put -- before a text that starts "
                       "with a hyphen)")
            ->required();
        app.add_option("--voice", voice_, "The voice (default: the TTS_VOICE setting)");
        app.add_option("--out", out_, "The WAV file to write")->default_val("tts_output.wav");
        app.add_option("--pause-ms", pause_ms_,
                       "Fit the speech into a pause this long by dropping sentences from the end");
    }
    int run(Interrupts&) override {
        // Made absolute so that a bare name such as the default "tts_output.wav" yields a real
        // folder, the current one, and not an empty path.
        const fs::path out = fs::absolute(out_);
        const fs::path dir = out.parent_path();
        const std::string file = out.filename().string();
        std::optional<std::string> voice;
        if (!voice_.empty())
            voice = voice_;
        tts::KeptSynthesizer kept;  // fitting may speak the text several times
        // Tests whether the option was given, not its value, so --pause-ms 0 still takes the
        // fitting path.
        if (!pause_ms_) {
            std::cout << tts::to_json(tts::synthesize(text_, dir, file, voice)).dump(2) << "\n";
            return 0;
        }
        auto fitted = tts::synthesize_to_fit(text_, *pause_ms_, dir, file, voice);
        // No result means that dropping sentences was not enough. The throw leaves standard output
        // empty, so a caller does not mistake it for a result.
        if (!fitted) {
            throw InputError(
                fmt::format("The text does not fit a pause of {} ms, not even its first sentence.",
                            *pause_ms_));
        }
        std::cout << tts::to_json(*fitted).dump(2) << "\n";
        return 0;
    }

  private:
    std::string text_;
    std::string voice_;
    std::string out_;
    std::optional<std::int64_t> pause_ms_;
};

// The synthesizer's voices, one per line.
class VoicesCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_flag("--all", all_, "List voices of every language");
    }
    int run(Interrupts&) override {
        // The flag is inverted because the argument asks for the narrowed list, which is what the
        // command shows without --all.
        for (const auto& voice : tts::list_voices(!all_))
            std::cout << voice << "\n";
        return 0;
    }

  private:
    bool all_ = false;
};

}  // namespace

std::unique_ptr<Command> make_say_command() {
    return std::make_unique<SayCommand>();
}

std::unique_ptr<Command> make_voices_command() {
    return std::make_unique<VoicesCommand>();
}

}  // namespace elvora::cli
