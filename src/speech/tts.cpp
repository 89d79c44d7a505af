#include "speech/tts.hpp"

#include <cfenv>
#include <cmath>
#include <map>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/words.hpp"
#include "speech/speech_synthesizer.hpp"
#include "system/media_tools.hpp"

namespace elvora::tts {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const TTSResult& result) {
    nlohmann::ordered_json out;
    out["wav_path"] = result.wav_path;
    out["duration_ms"] = result.duration_ms;
    out["description_text"] = result.description_text;
    out["was_trimmed"] = result.was_trimmed;
    return out;
}

namespace {

bool is_removed_control(unsigned char c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string resolve_voice(const std::optional<std::string>& voice) {
    return voice && !voice->empty() ? *voice : config::TTS_VOICE;
}

// Length of a WAV file in whole milliseconds, halves to the even neighbour.
std::int64_t measured_duration_ms(const fs::path& wav) {
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw RuntimeFailure(
            fmt::format("Cannot read the speech clip {}: {}", wav.string(), sf_strerror(nullptr)));
    }
    sf_close(file);
    if (info.samplerate <= 0)
        throw RuntimeFailure(fmt::format("The speech clip {} has no sample rate", wav.string()));
    const double ms = static_cast<double>(info.frames) / info.samplerate * 1000.0;
    std::fesetround(FE_TONEAREST);
    return static_cast<std::int64_t>(std::nearbyint(ms));
}

}  // namespace

std::string _sanitize_tts_text(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    // Bytes that are not UTF-8 cannot be spoken or written into the JSON of the results.
    for (char c : to_valid_utf8(text)) {
        if (is_removed_control(static_cast<unsigned char>(c)))
            continue;
        cleaned += c == '`' ? '\'' : c;
    }
    while (cleaned.find("[[") != std::string::npos || cleaned.find("]]") != std::string::npos) {
        replace_all(cleaned, "[[", "[");
        replace_all(cleaned, "]]", "]");
    }
    return collapse_whitespace(cleaned);
}

TTSResult synthesize(const std::string& text, const fs::path& output_dir,
                     const std::string& filename, const std::optional<std::string>& voice) {
    const std::string chosen_voice = resolve_voice(voice);
    const std::string spoken = _sanitize_tts_text(text);
    fs::create_directories(output_dir);
    const fs::path wav = output_dir / filename;
    const double timeout = 60.0 + 0.1 * static_cast<double>(utf8_length(spoken));
    current_synthesizer()->speak(spoken, chosen_voice, wav, timeout);
    return TTSResult{wav.string(), measured_duration_ms(wav), spoken, false};
}

namespace {

// A sentence of ordinary length whose speed stands for the voice's.
constexpr const char* RATE_SAMPLE =
    "The council reviewed the budget for parks, libraries and public safety this evening.";

// The longest a clip the estimate allows may be, as a share of the room: the estimate leaves
// out the voice's lead-in and pauses, so it reads a little short.
constexpr double FIT_ESTIMATE_MARGIN = 1.25;

// Syntheses tried once the estimate has cut the text: each drops one more sentence.
constexpr int MAX_FIT_PASSES = 4;

// Words a second of this voice, measured once per process on a sample sentence (per program,
// voice and rate, which is what changes it).
double words_per_second(const std::string& voice, const fs::path& output_dir) {
    static std::mutex mutex;
    static std::map<std::string, double> measured;
    const auto say = media_tools::search_path("say");
    const std::string key =
        fmt::format("{}|{}|{}", say ? say->string() : "festival", voice, config::TTS_SAMPLE_RATE);
    // Held while measuring: the workers of one mix start together and share one folder, so
    // two measurements at once would write the same sample file.
    std::lock_guard lock(mutex);
    if (auto it = measured.find(key); it != measured.end())
        return it->second;
    const std::string name = ".voice_rate_sample.wav";
    const TTSResult sample = synthesize(RATE_SAMPLE, output_dir, name, voice);
    std::error_code error;
    fs::remove(output_dir / name, error);
    const double rate = static_cast<double>(split_whitespace(RATE_SAMPLE).size()) * 1000.0 /
                        static_cast<double>(std::max<std::int64_t>(sample.duration_ms, 1));
    measured.emplace(key, rate);
    return rate;
}

std::string joined(const std::vector<std::string>& sentences, std::size_t count) {
    return fmt::format(
        "{}",
        fmt::join(sentences.begin(), sentences.begin() + static_cast<std::ptrdiff_t>(count), " "));
}

}  // namespace

std::int64_t room_in_pause(std::int64_t available_ms) {
    return available_ms - config::TTS_BUFFER_MS;
}

std::optional<TTSResult> synthesize_to_fit(const std::string& text, std::int64_t available_ms,
                                           const fs::path& output_dir, const std::string& filename,
                                           const std::optional<std::string>& voice) {
    const std::int64_t room = room_in_pause(available_ms);
    if (room <= 0)
        return std::nullopt;
    // Cut by the estimate first, so that a long text is not spoken whole once per sentence
    // dropped; then check by synthesis, a few passes at most.
    const auto sentences = split_sentences(text);
    const double per_ms = words_per_second(resolve_voice(voice), output_dir) / 1000.0;
    const double allowed_ms = static_cast<double>(room) * FIT_ESTIMATE_MARGIN;
    std::size_t count = 0;
    std::size_t words = 0;
    while (count < sentences.size() &&
           static_cast<double>(words + split_whitespace(sentences[count]).size()) / per_ms <=
               allowed_ms) {
        words += split_whitespace(sentences[count]).size();
        ++count;
    }
    for (int pass = 0; pass < MAX_FIT_PASSES && count > 0; ++pass, --count) {
        const bool whole = count == sentences.size();
        TTSResult result =
            synthesize(whole ? text : joined(sentences, count), output_dir, filename, voice);
        if (result.duration_ms <= room) {
            result.was_trimmed = !whole;
            return result;
        }
    }
    return std::nullopt;
}

std::vector<std::string> _parse_voice_listing(const std::string& listing, bool english_only) {
    static const std::regex language_code("^[a-z]{2}_[A-Z]{2}$");
    std::vector<std::string> voices;
    for (const auto& line : split_lines(listing)) {
        auto words = split_whitespace(line);
        if (words.empty())
            continue;
        std::vector<std::string> name;
        std::string code;
        for (const auto& word : words) {
            if (std::regex_match(word, language_code)) {
                code = word;
                break;
            }
            if (word == "#")
                break;
            name.push_back(word);
        }
        if (name.empty())
            continue;
        if (english_only && !code.starts_with("en_"))
            continue;
        voices.push_back(fmt::format("{}", fmt::join(name, " ")));
    }
    return voices;
}

std::vector<std::string> list_voices(bool english_only) {
    return _parse_voice_listing(current_synthesizer()->voice_listing(), english_only);
}

std::pair<bool, std::string> check_voice_available(const std::optional<std::string>& voice) {
    const std::string name = resolve_voice(voice);
    const std::string listing = current_synthesizer()->voice_listing();
    for (const auto& line : split_lines(listing)) {
        std::string_view rest = line;
        while (!rest.empty() &&
               (rest.front() == ' ' || (rest.front() >= '\t' && rest.front() <= '\r')))
            rest.remove_prefix(1);
        if (rest.starts_with(name))
            return {true, fmt::format("Voice '{}' is available.", name)};
    }
    return {false, fmt::format("Voice '{}' is not installed. Available voices: run '{}'", name,
                               platform::LIST_VOICES)};
}

}  // namespace elvora::tts
