#include "speech/tts.hpp"

#include <cfenv>
#include <cmath>
#include <regex>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/words.hpp"
#include "speech/speech_synthesizer.hpp"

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

std::optional<TTSResult> synthesize_to_fit(const std::string& text, std::int64_t available_ms,
                                           const fs::path& output_dir, const std::string& filename,
                                           const std::optional<std::string>& voice) {
    const std::int64_t room = available_ms - config::TTS_BUFFER_MS;
    if (room <= 0)
        return std::nullopt;
    std::string current = text;
    bool trimmed = false;
    while (true) {
        TTSResult result = synthesize(current, output_dir, filename, voice);
        if (result.duration_ms <= room) {
            result.was_trimmed = trimmed;
            return result;
        }
        auto sentences = split_sentences(current);
        if (sentences.size() <= 1)
            return std::nullopt;
        sentences.pop_back();
        current = fmt::format("{}", fmt::join(sentences, " "));
        trimmed = true;
    }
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
