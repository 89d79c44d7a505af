/*
 * Turns the fetched bytes of an update manifest into a payload whose Ed25519 signature has been
 * checked. The outer JSON carries the signed text as a string beside a base64 signature.
 * verify_signed_manifest decodes signature and key with decode_base64_strict and checks them over
 * that text; only then does it cut off the domain prefix and parse the rest as a second JSON
 * document. Callers get that inner object, not the outer one.
 */
#include "updates/manifest_signature.hpp"

#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/text.hpp"

namespace elvora::updates {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index in the alphabet is the six-bit value: 'A' is 0, 'a' is 26, '/' is 63. Padding gives -1
// too, so it must be handled before.
int sextet(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool ed25519_verifies(const std::vector<std::uint8_t>& key,
                      const std::vector<std::uint8_t>& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here and the message is passed whole in
    // one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative number for an error,
    // which a plain truth test would accept.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

[[noreturn]] void invalid(const std::string& message) {
    throw ManifestSignatureInvalid(message);
}

}  // namespace

// Empty text passes and gives no bytes, so callers check the decoded length themselves.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last group, in its third and fourth places; elsewhere '='
            // falls through to sextet and is refused.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // a character after padding
            values[k] = sextet(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        // Four sextets make 24 bits, or three bytes. TWE= gives 19, 22, 4 and a padding zero, so
        // 0x4D6100 and the bytes 4D 61. TWF= gives 0x4D6140, whose hidden low byte is not zero, so
        // it is refused.
        const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                    (static_cast<std::uint32_t>(values[1]) << 12) |
                                    (static_cast<std::uint32_t>(values[2]) << 6) |
                                    static_cast<std::uint32_t>(values[3]);
        // Bits that padding hides must be zero, so each text has one decoding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<std::uint8_t>((group >> 8) & 0xFF));
        if (padding < 1)
            bytes.push_back(static_cast<std::uint8_t>(group & 0xFF));
    }
    return bytes;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte: 5 bytes need 4 *
    // 2 + 1 = 9, and the resize cuts back to 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

nlohmann::json verify_signed_manifest(std::string_view body,
                                      const std::optional<std::string>& public_key,
                                      const std::optional<std::string>& domain) {
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        invalid("The update manifest is not valid JSON.");
    }
    if (!manifest.is_object())
        invalid("The update manifest is not an object.");
    if (!manifest.contains("signed") || !manifest["signed"].is_string()) {
        throw ManifestNotSigned(
            "This update manifest is not signed, so it can't be trusted. Nothing was downloaded.");
    }
    if (!manifest.contains("signature") || !manifest["signature"].is_string()) {
        throw ManifestNotSigned("This update manifest carries no signature, so it can't be "
                                "trusted. Nothing was downloaded.");
    }
    const auto signature = decode_base64_strict(strip(manifest["signature"].get<std::string>()));
    if (!signature)
        invalid("The update manifest's signature is not valid base64.");
    if (signature->size() != 64)
        invalid("The update manifest's signature is the wrong length.");
    // An absent or empty key falls back to the built-in one. The key text isn't stripped as the
    // signature is, so white space around it is refused.
    const std::string key_text =
        public_key && !public_key->empty() ? *public_key : config::UPDATE_PUBLIC_KEY;
    const auto key = decode_base64_strict(key_text);
    if (!key || key->size() != 32)
        invalid("The built-in update key is the wrong length.");
    // A reference into manifest, which must stay unchanged while signed_text is in use. The
    // signature covers the string's unescaped bytes.
    const std::string& signed_text = manifest["signed"].get_ref<const std::string&>();
    if (!ed25519_verifies(*key, *signature, signed_text)) {
        invalid("The update manifest's signature doesn't match. Either it wasn't published by "
                "Corvan or it was changed on the way here. Nothing was downloaded.");
    }
    // Unlike an empty key, an empty domain is taken as given and then matches any text.
    const std::string prefix = domain ? *domain : std::string(MANIFEST_DOMAIN);
    if (signed_text.compare(0, prefix.size(), prefix) != 0 || signed_text.size() < prefix.size())
        invalid("The update manifest is signed, but not as an Elvora update. Nothing was "
                "downloaded.");
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(signed_text.substr(prefix.size()));
    } catch (const nlohmann::json::exception&) {
        invalid("The signed part of the update manifest is malformed.");
    }
    if (!payload.is_object())
        invalid("The signed part of the update manifest is not an object.");
    for (const char* field : {"version", "sha256", "url"}) {
        // The signature doesn't cover the outer copies, so one that differs is refused. Types are
        // compared first because this JSON library holds 1 and 1.0 equal. A field found on one
        // side only is let through.
        if (manifest.contains(field) && payload.contains(field) &&
            (manifest[field].type() != payload[field].type() || manifest[field] != payload[field])) {
            invalid(fmt::format(
                "The update manifest disagrees with itself about {}. Nothing was downloaded.",
                field));
        }
    }
    return payload;
}

}  // namespace elvora::updates
