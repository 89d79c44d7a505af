// The update manifest's signature: the manifest names the newest version and the file that
// carries it, and only the publisher's Ed25519 signature over its "signed" member ties the two
// together, so a host that serves the file cannot offer an older genuine release as new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace elvora::updates {

// Binds a signature to this one purpose: nothing else signed with the key passes as a manifest.
inline constexpr std::string_view MANIFEST_DOMAIN = "elvora/update-manifest/v1\n";

// No signature at all, so there is nothing to check.
class ManifestNotSigned : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// A signature that fails a check, or signed text that is not a manifest for this purpose.
class ManifestSignatureInvalid : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// The payload of a manifest body exactly as fetched, once its signature is verified against
// the public key (base64 of 32 raw bytes; the built-in key when absent or empty).
nlohmann::json verify_signed_manifest(std::string_view body,
                                      const std::optional<std::string>& public_key = std::nullopt,
                                      const std::optional<std::string>& domain = std::nullopt);

// Standard base64 with padding, nothing else allowed; nothing when the text is not that.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);
std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace elvora::updates
