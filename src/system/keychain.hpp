// The Gemini API key in the user's key store (the Secret Service here, the Keychain on a Mac),
// one generic-password item under SERVICE_NAME and KEY_NAME. The key is never written anywhere
// else and never shown.
#pragma once

#include <optional>
#include <string>

#include "core/errors.hpp"

namespace elvora::keychain {

inline constexpr const char* SERVICE_NAME = "elvora";
inline constexpr const char* KEY_NAME = "gemini_api_key";

// How long a call waits for the key store before it fails with a KeyStoreError.
inline constexpr int KEY_STORE_TIMEOUT_SECONDS = 5;

// The environment variable a headless run may take the key from.
inline constexpr const char* ENVIRONMENT_VARIABLE = "GEMINI_API_KEY";

// The key store refused the call or could not be reached (no Secret Service running, access
// denied). A missing item is not a failure.
class KeyStoreError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// Stores the key (callers trim it first), replacing any stored one.
void save_api_key(const std::string& key);

// The stored key, or nothing when no item exists.
std::optional<std::string> get_api_key();

// Removes the item; a missing item is not an error.
void delete_api_key();

// A run without a window (the command line) may fall back to GEMINI_API_KEY when the store
// holds no key or cannot be reached. Off unless the command line turns it on.
void allow_environment_key(bool allowed);

// The key a run should use: the stored one, else (when allowed) GEMINI_API_KEY, else nothing.
// A key-store failure is passed on unless the environment variable can stand in.
std::optional<std::string> key_for_run();

}  // namespace elvora::keychain
