/*
 * Picks a speech program and turns text into WAV clips with it. current_synthesizer() prefers say,
 * which writes the clip format itself, and otherwise uses Festival, whose output goes through
 * convert_to_clip(). Festival clips are spoken by a kept process while a KeptSynthesizer is alive
 * on the calling thread, and by one text2wave run per clip otherwise. Both Festival routes build
 * the clip under a temporary name beside the target and rename it at the end, so a failed clip
 * does not leave a half-written target.
 */
#include "speech/speech_synthesizer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/random_name.hpp"
#include "speech/festival_session.hpp"
#include "system/media_tools.hpp"
#include "system/private_file.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::tts {

namespace fs = std::filesystem;

namespace {

// ---- say -----------------------------------------------------------------------------------

class SaySynthesizer : public SpeechSynthesizer {
  public:
    explicit SaySynthesizer(fs::path program) : program_(std::move(program)) {}

    void speak(const std::string& text, const std::string& voice, const fs::path& wav_path,
               double timeout_seconds) override {
        // The "--" ends the options, so a text that begins with a dash is spoken and not parsed.
        // The data format asks for little-endian 16-bit samples at the clip rate, so no conversion
        // follows.
        subprocess_tracker::run_tracked(
            {program_.string(), "-v", voice, "-o", wav_path.string(),
             fmt::format("--data-format=LEI16@{}", config::TTS_SAMPLE_RATE), "--", text},
            subprocess_tracker::checked_capture(timeout_seconds, true));
    }

    std::string voice_listing() override {
        subprocess_tracker::RunOptions options;
        options.capture = true;
        options.text = true;
        options.timeout_seconds = 30;
        options.track = false;
        // "-v ?" makes say list its voices. The result is dereferenced unchecked, which relies on
        // the capture and text options set above.
        return *subprocess_tracker::run_tracked({program_.string(), "-v", "?"}, options)
                    .stdout_text;
    }

  private:
    fs::path program_;
};

// ---- Festival ------------------------------------------------------------------------------

struct FestivalVoice {
    std::string name;
    std::string language;  // ll_CC, or empty when unknown
};

// Voice folders are named like the voice's Scheme function without "voice_"; only plain names
// are ever put into the -eval expression.
bool is_plain_voice_name(const std::string& name) {
    // The ranges are spelled out to stay ASCII-only whatever the locale. An empty name fails, and
    // so does one with brackets or spaces, which could change the Scheme expression.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

std::string language_of(const std::string& group, const std::string& name) {
    // Must come before the test for British groups: cmu_us_slt_arctic_hts in the folder "english"
    // is en_US, while rab_diphone in the same folder falls through to en_GB.
    if (group == "us" || name.find("_us_") != std::string::npos || name.starts_with("kal_"))
        return "en_US";
    if (group == "english" || group == "british" || group == "uk")
        return "en_GB";
    if (group == "spanish")
        return "es_ES";
    return "";
}

std::vector<FestivalVoice> festival_voices() {
    std::vector<FestivalVoice> voices;
    std::error_code ec;
    // With an error code, a folder that is missing or cannot be opened gives an empty range, so a
    // machine without voices yields an empty list. The same goes for a plain file among the
    // groups.
    for (const auto& group : fs::directory_iterator(FESTIVAL_VOICES_DIR, ec)) {
        std::error_code inner;
        for (const auto& voice : fs::directory_iterator(group.path(), inner)) {
            const std::string name = voice.path().filename().string();
            if (voice.is_directory(inner) && is_plain_voice_name(name))
                voices.push_back({name, language_of(group.path().filename().string(), name)});
        }
    }
    // Directory order is unspecified; sorting keeps the listing stable and makes the fallback in
    // festival_voice() pick the same voice each time.
    std::sort(voices.begin(), voices.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return voices;
}

// Removes a file when it goes out of scope, whatever happened.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Any WAV in, mono 16-bit PCM at the clip rate out.
void convert_to_clip(const fs::path& source, const fs::path& target) {
    SF_INFO in_info{};
    SNDFILE* in = sf_open(source.c_str(), SFM_READ, &in_info);
    if (in == nullptr) {
        throw RuntimeFailure(fmt::format("The synthesizer wrote no readable sound ({}): {}",
                                         source.string(), sf_strerror(nullptr)));
    }
    std::vector<float> interleaved(static_cast<std::size_t>(in_info.frames) *
                                   static_cast<std::size_t>(in_info.channels));
    // May deliver fewer frames than the header promised; the rest of the function goes by the
    // number really read.
    sf_count_t read = sf_readf_float(in, interleaved.data(), in_info.frames);
    sf_close(in);
    std::vector<float> mono(static_cast<std::size_t>(read));
    for (std::size_t f = 0; f < mono.size(); ++f) {
        float sum = 0;
        for (int c = 0; c < in_info.channels; ++c)
            sum += interleaved[f * in_info.channels + c];
        // Averaging the channels keeps the sum within full scale: 0.5 and 0.1 give 0.3.
        mono[f] = sum / static_cast<float>(in_info.channels);
    }

    const double out_rate = static_cast<double>(config::TTS_SAMPLE_RATE);
    // Sized by the ratio of the rates, with 16 spare frames for rounding: 1000 frames at a clip
    // rate 1.5 times the source rate get 1516 places.
    std::vector<float> resampled(
        static_cast<std::size_t>(static_cast<double>(mono.size()) * out_rate / in_info.samplerate) +
        16);
    std::size_t produced = 0;
    // An input without frames skips the resampler and ends as a valid WAV with no samples.
    if (!mono.empty()) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error =
            soxr_oneshot(in_info.samplerate, out_rate, 1, mono.data(), mono.size(), nullptr,
                         resampled.data(), resampled.size(), &produced, &io, &quality, nullptr);
        if (error != nullptr)
            throw RuntimeFailure(fmt::format("Cannot resample the speech: {}", error));
    }

    SF_INFO out_info{};
    out_info.samplerate = static_cast<int>(config::TTS_SAMPLE_RATE);
    out_info.channels = 1;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE* out = sf_open(target.c_str(), SFM_WRITE, &out_info);
    if (out == nullptr) {
        throw FileSystemError(fmt::format("Cannot write the speech clip {}: {}", target.string(),
                                          sf_strerror(nullptr)));
    }
    // Clip instead of wrapping round when resampling overshoots full scale.
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_count_t written = sf_writef_float(out, resampled.data(), static_cast<sf_count_t>(produced));
    // Closed before the check so that the handle is released on failure too. The close has its own
    // result because buffered data may fail to reach the disk only then.
    int close_error = sf_close(out);
    if (written != static_cast<sf_count_t>(produced) || close_error != 0)
        throw FileSystemError(fmt::format("Cannot write the speech clip {}", target.string()));
}

// Head of a per-thread chain of KeptSynthesizer objects, linked through outer_. It owns nothing.
thread_local KeptSynthesizer* innermost_kept = nullptr;

class FestivalSynthesizer : public SpeechSynthesizer {
  public:
    explicit FestivalSynthesizer(fs::path text2wave) : text2wave_(std::move(text2wave)) {}

    void speak(const std::string& text, const std::string& voice, const fs::path& wav_path,
               double timeout_seconds) override {
        // A bare file name has no parent path, so the temporary files then go to the current
        // folder. Staying in the target's folder keeps the rename on one file system, where it
        // replaces the target in one step.
        const fs::path dir =
            wav_path.parent_path().empty() ? fs::path(".") : wav_path.parent_path();
        const std::string stem = ".elvora-tts-" + random_hex();
        // After a successful rename this name no longer exists and the removal does nothing; after
        // a failure it clears the partial clip.
        RemoveOnExit clip_file{dir / (stem + ".wav")};
        if (auto festival = media_tools::search_path("festival")) {
            if (FestivalSession* session = KeptSynthesizer::session_for_this_thread(*festival)) {
                // Only the speak() call sits inside the try, so a FileSystemError from the
                // conversion below reaches the caller and does not trigger a second attempt.
                std::optional<fs::path> raw;
                try {
                    raw = session->speak(text, festival_voice(voice), timeout_seconds);
                } catch (const FileSystemError&) {
                    // The kept process could not start: this clip starts its own below.
                }
                if (raw) {
                    // The session hands over its WAV file, and removing it is the job of this
                    // side.
                    RemoveOnExit raw_file{*raw};
                    convert_to_clip(raw_file.path, clip_file.path);
                    fs::rename(clip_file.path, wav_path);
                    return;
                }
            }
        }
        RemoveOnExit text_file{dir / (stem + ".txt")};
        RemoveOnExit raw_file{dir / (stem + ".raw.wav")};
        // The text travels in a file, not on the command line, so its content cannot be taken for
        // an option or a Scheme expression.
        write_private_file(text_file.path, text + "\n");

        std::vector<std::string> command = {text2wave_.string()};
        if (auto chosen = festival_voice(voice)) {
            command.push_back("-eval");
            command.push_back(fmt::format("(voice_{})", *chosen));
        }
        // Absolute paths do not depend on the working directory of the child and cannot begin with
        // a dash.
        command.insert(command.end(), {"-o", fs::absolute(raw_file.path).string(),
                                       fs::absolute(text_file.path).string()});
        subprocess_tracker::run_tracked(command,
                                        subprocess_tracker::checked_capture(timeout_seconds, true));
        convert_to_clip(raw_file.path, clip_file.path);
        fs::rename(clip_file.path, wav_path);
    }

    std::string voice_listing() override {
        std::string listing;
        for (const auto& voice : festival_voices()) {
            // An unknown language is shown as "-" so that its column is not left blank.
            listing += fmt::format("{:<24}{:<8}# Festival voice\n", voice.name,
                                   voice.language.empty() ? "-" : voice.language);
        }
        return listing;
    }

  private:
    // The installed voice of that name, else the default English voice, else none (Festival's
    // own default speaks).
    static std::optional<std::string> festival_voice(const std::string& asked) {
        // Each name returned comes from this list, which holds plain names only. That is what
        // allows both routes to put it into a Scheme expression.
        auto voices = festival_voices();
        auto installed = [&](const std::string& name) {
            return std::any_of(voices.begin(), voices.end(),
                               [&](const auto& v) { return v.name == name; });
        };
        if (installed(asked))
            return asked;
        if (installed(FESTIVAL_DEFAULT_VOICE))
            return std::string(FESTIVAL_DEFAULT_VOICE);
        // The list is sorted, so this takes the alphabetically first English voice of either
        // country.
        for (const auto& v : voices) {
            if (v.language.starts_with("en_"))
                return v.name;
        }
        return std::nullopt;
    }

    fs::path text2wave_;
};

}  // namespace

// Puts this object on top of the chain of its thread; an enclosing one is remembered and takes
// over again afterwards.
KeptSynthesizer::KeptSynthesizer() : outer_(innermost_kept) {
    innermost_kept = this;
}

KeptSynthesizer::~KeptSynthesizer() {
    // Correct only if objects are destroyed on the thread that made them and in reverse order, as
    // local variables in nested scopes are.
    innermost_kept = outer_;
}

// Null means that no KeptSynthesizer is alive on this thread, and the caller then runs text2wave.
// The session is made on first use and keeps the program path of that first call. The pointer
// stays owned by the innermost object and must not outlive it.
FestivalSession* KeptSynthesizer::session_for_this_thread(const fs::path& festival) {
    if (innermost_kept == nullptr)
        return nullptr;
    if (!innermost_kept->session_)
        innermost_kept->session_ = std::make_unique<FestivalSession>(festival);
    return innermost_kept->session_.get();
}

// PATH is searched afresh on each call. The Festival route requires text2wave even if its clips
// are later spoken by a kept festival process, since text2wave is the fallback.
std::unique_ptr<SpeechSynthesizer> current_synthesizer() {
    if (auto say = media_tools::search_path("say"))
        return std::make_unique<SaySynthesizer>(*say);
    if (auto text2wave = media_tools::search_path("text2wave"))
        return std::make_unique<FestivalSynthesizer>(*text2wave);
    throw NotFoundError(
        "No speech synthesizer found: neither 'say' nor Festival's 'text2wave' is on PATH. "
        "Install Festival and its voice (Debian packages festival and festvox-us-slt-hts).");
}

}  // namespace elvora::tts
