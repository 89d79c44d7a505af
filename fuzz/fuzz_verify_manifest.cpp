// Feeds arbitrary bytes to the update manifest's verification. Half the inputs are taken as the
// whole body; the other half become the signed text of a manifest correctly signed with a key
// made here, so the payload's parsing and the consistency checks are reached too. Only the
// two manifest error kinds may come out, and an accepted payload is always an object. Base64
// must decode what it encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "updates/manifest_signature.hpp"

namespace {

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string public_key;
    Signer() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        std::vector<std::uint8_t> raw(32);
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key, raw.data(), &length);
        public_key = elvora::updates::encode_base64(raw);
    }
    std::string sign(const std::string& text) const {
        std::vector<std::uint8_t> signature(64);
        std::size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(context);
        return elvora::updates::encode_base64(signature);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body = rest;
    if (data[0] & 1) {
        const std::string signed_text = std::string(elvora::updates::MANIFEST_DOMAIN) + rest;
        nlohmann::json manifest;
        manifest["signed"] = nlohmann::json(signed_text);
        manifest["signature"] = signer.sign(signed_text);
        if (data[0] & 2)
            manifest["version"] = "0.3.21";
        try {
            body = manifest.dump();
        } catch (const nlohmann::json::exception&) {
            return 0;  // not UTF-8: no JSON text can carry it
        }
    }
    try {
        const auto payload = elvora::updates::verify_signed_manifest(body, signer.public_key);
        if (!payload.is_object())
            std::abort();
    } catch (const elvora::updates::ManifestNotSigned&) {
    } catch (const elvora::updates::ManifestSignatureInvalid&) {
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto decoded =
        elvora::updates::decode_base64_strict(elvora::updates::encode_base64(bytes));
    if (!decoded || *decoded != bytes)
        std::abort();
    return 0;
}
