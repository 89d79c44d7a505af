/*
 * Rewrites descriptions to a word limit and uses spoken clips to decide which standard texts need
 * it. _fit_standard_texts measures each text's clip against the room in its pause and, on an
 * overrun, gets a shorter version from _shorten or the local cutter. Each rewrite is spoken too
 * and accepted only if its clip is shorter than the last accepted one, so a text never ends up
 * longer in speech than it began.
 */
#include "analysis/run/fitting.hpp"

#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "analysis/describers/gemini_api.hpp"
#include "analysis/describers/local_describer.hpp"
#include "analysis/review/review_document.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "speech/speech_synthesizer.hpp"
#include "speech/tts.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string _shorten(const gemini::Client& client, const std::string& model,
                     const std::string& text, int max_words) {
    const std::string prompt = fmt::format(
        "Rewrite this audio description in no more than {} words. Write a natural, complete "
        "sentence \u2014 do not simply truncate. Keep the most important information first, and "
        "keep names, numbers and on-screen text exact. Respond with only the rewritten "
        "description:\n\n{}",
        max_words, text);
    return strip(client.generate_content(model, nlohmann::json::array({gemini::text_part(prompt)}),
                                         vision::_generation_config(model)));
}

namespace {

// Scales the word count by room over duration and takes off a further tenth as margin. 20 words
// lasting 8000 ms with 6000 ms of room give 20 * 0.75 * 0.9 = 13.5, cut to 13.
int word_target(std::size_t words, std::int64_t room, std::int64_t duration) {
    const double raw = static_cast<double>(words) * static_cast<double>(room) /
                       static_cast<double>(duration) * 0.9;
    auto target = static_cast<std::int64_t>(std::trunc(raw));
    // Asks for at least one word fewer than now, but the floor of three is applied last and wins:
    // a three-word text still gets a target of three.
    target = std::min<std::int64_t>(target, static_cast<std::int64_t>(words) - 1);
    target = std::max<std::int64_t>(target, 3);
    return static_cast<int>(target);
}

// The shared client, configured with the stored key when this process has none yet. Asked
// for at most once per call; nothing when it cannot be had.
class ClientOnce {
  public:
    std::shared_ptr<const gemini::Client> get() {
        if (!asked_) {
            // Set before the attempt, so that a failure is remembered and not repeated for every
            // entry that overruns.
            asked_ = true;
            try {
                try {
                    client_ = vision::get_client();
                } catch (const InputError&) {
                    vision::configure_api();
                    client_ = vision::get_client();
                }
            } catch (const std::exception&) {
                client_.reset();
            }
        }
        return client_;
    }

  private:
    bool asked_ = false;
    std::shared_ptr<const gemini::Client> client_;
};

}  // namespace

std::pair<int, int> _fit_standard_texts(Json& entries, const std::string& model,
                                        const ProgressCallback&, const CancelCheck& cancel) {
    // A scratch workspace: a killed run's is removed by the next run, as the mix's are.
    workspace::ScopedWorkspace folder;
    tts::KeptSynthesizer kept;  // one synthesizer for every clip of the check
    // Nothing is requested until an entry overruns, so texts that already fit need no client.
    ClientOnce client;
    int checked = 0;
    int shortened = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (cancel && cancel())
            break;
        Json& entry = entries[i];
        if (!entry.is_object())
            continue;
        std::string current = strip(entry_text(entry, "standard_description"));
        const std::int64_t pause = entry_integer(entry, "gap_duration_ms");
        if (current.empty() || pause < config::STANDARD_MIN_GAP_MS)
            continue;
        // The clip must leave the buffer free: with a buffer of 300 ms, a 4000 ms pause has room
        // for 3700 ms.
        const std::int64_t room = pause - config::TTS_BUFFER_MS;

        std::int64_t duration = 0;
        try {
            duration =
                tts::synthesize(current, folder.path(), fmt::format("fit_{}.wav", i)).duration_ms;
        } catch (const std::exception&) {
            continue;
        }
        // Counts only texts the voice managed to speak; an entry whose clip failed stays unchanged
        // and uncounted.
        ++checked;
        if (duration <= room)
            continue;

        // Both attempts rewrite this same source, by preference the fuller extended text, while
        // the word target follows the latest accepted version.
        std::string source = strip(entry_text(entry, "extended_description"));
        if (source.empty())
            source = current;
        bool improved = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int target = word_target(split_whitespace(current).size(), room, duration);
            std::string answer;
            std::int64_t answer_duration = 0;
            try {
                if (local_describer::is_local_model(model)) {
                    answer = local_describer::shorten_to_budget(source, target);
                } else {
                    auto held = client.get();
                    if (!held)
                        break;
                    answer = _shorten(*held, model, source, target);
                }
                if (answer.empty())
                    break;
                answer_duration =
                    tts::synthesize(answer, folder.path(), fmt::format("fit_{}_{}.wav", i, attempt))
                        .duration_ms;
            } catch (const std::exception&) {
                break;
            }
            // A rewrite that takes just as long or longer ends the attempts, and the last accepted
            // text stays.
            if (answer_duration >= duration)
                break;
            current = answer;
            duration = answer_duration;
            // Stored even if it still overruns, since it is shorter than before; the second
            // attempt then starts from its length.
            entry["standard_description"] = answer;
            entry["max_words"] = target;
            improved = true;
            if (duration <= room)
                break;
        }
        if (improved)
            ++shortened;
    }
    return {checked, shortened};
}

}  // namespace elvora::orchestrator
