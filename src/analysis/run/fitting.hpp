// Making standard descriptions end inside their pauses: each standard text is spoken with the
// configured voice, and one that runs long is rewritten shorter by the model (at most twice),
// with a word target taken from how far its clip overran.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/progress.hpp"

namespace elvora::gemini {
class Client;
}

namespace elvora::orchestrator {

// The model's rewrite of text in at most max_words words, trimmed. Failures propagate. Does
// not wait for the call spacing; callers that need it call vision::_rate_limit first.
std::string _shorten(const gemini::Client& client, const std::string& model,
                     const std::string& text, int max_words);

// Checks every entry of the array (description entries of a review document) with the voice
// and shortens those that run long, changing "standard_description" and "max_words" in place.
// Returns (entries checked with the voice, entries shortened). Never fails: a failure only
// ends the work on its entry. With the "local" model the rewrite is a cut on this computer. The progress callback is not used.
std::pair<int, int> _fit_standard_texts(nlohmann::ordered_json& entries, const std::string& model,
                                        const ProgressCallback& progress,
                                        const CancelCheck& cancel);

}  // namespace elvora::orchestrator
