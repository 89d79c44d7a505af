// The update manifest's signature with real Ed25519 keys made here: each step's refusal with
// its message, in the order the steps run, and the publisher's tool scripts/sign-manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "platform/app_paths.hpp"
#include "support/test_support.hpp"
#include "support/update_host.hpp"
#include "updates/manifest_signature.hpp"

namespace elvora::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds manifests to verify_signed_manifest and compares the payload it returns, or the exception
// it throws, with what each case expects. The constants here supply one payload and its signed
// text, and each test that signs makes its own keys. The main table walks the checks in turn;
// further tests cover the fallback to the configured key, strict base64, the signing script
// together with the elvora program, and settings that --set must refuse. Only the configured-key
// test writes global state, so the tests need no order among themselves.
const json kPayload = {{"version", "0.3.21"},
                       {"url", "https://updates.example.org/elvora_0.3.21_amd64.deb"},
                       {"sha256", "ab12"},
                       {"release_notes", "Fixes."}};

// NotSigned covers a manifest whose signature is absent or is not text; every other refusal, from
// broken JSON to a wrong payload, counts as Invalid. Each refusal matches one exception type in
// the loop below.
enum class Kind { Ok, NotSigned, Invalid };

struct Case {
    const char* name;
    // Called inside the loop with the test's key, the one the verifier is given. A row that needs
    // a different signer captures it instead, as "signed by another key" does.
    std::function<std::string(const test::Ed25519Key&)> body;
    Kind kind;
    const char* message;  // a part of the message
};

// Signs whatever text it is given, so the signature always matches. That lets a wrong prefix or a
// broken payload get past the signature check and reach the later steps.
std::string manifest_with(const test::Ed25519Key& key, const std::string& signed_text,
                          const json& extra = json::object()) {
    json manifest = extra;
    manifest["signed"] = signed_text;
    manifest["signature"] = key.sign_base64(signed_text);
    return manifest.dump();
}

// Built from kPayload, which must stay defined above it: constants in one source file are
// initialized in order of definition.
const std::string kSigned = std::string(MANIFEST_DOMAIN) + kPayload.dump();

TEST(ManifestSignature, EachStepRefusesWithItsMessage) {
    test::Ed25519Key key;
    test::Ed25519Key other;
    const std::vector<Case> cases = {
        {"valid", [](auto& k) { return test::signed_manifest(k, kPayload); }, Kind::Ok, ""},
        {"not JSON", [](auto&) { return std::string("{not json"); }, Kind::Invalid,
         "The update manifest is not valid JSON."},
        {"not an object", [](auto&) { return std::string("[1,2]"); }, Kind::Invalid,
         "The update manifest is not an object."},
        {"old unsigned form",
         [](auto&) { return json{{"version", "0.3.21"}, {"url", "https://x/y.deb"}}.dump(); },
         Kind::NotSigned, "This update manifest is not signed, so it can't be trusted."},
        {"numeric signature",
         [](auto&) { return json{{"signed", kSigned}, {"signature", 5}}.dump(); },
         Kind::NotSigned, "This update manifest carries no signature"},
        {"signature with a line feed at its end",
         [](auto& k) {
             // One line feed after the signature is tolerated, although the strict decoder tested
             // below refuses one in the middle of its text.
             return json{{"signed", kSigned}, {"signature", k.sign_base64(kSigned) + "\n"}}.dump();
         },
         Kind::Ok, ""},
        {"character outside base64",
         [](auto& k) {
             std::string s = k.sign_base64(kSigned);
             // A 64-byte signature is 88 base64 characters, so index 5 exists and the length stays
             // right; only the alphabet is violated.
             s[5] = '*';
             return json{{"signed", kSigned}, {"signature", s}}.dump();
         },
         Kind::Invalid, "The update manifest's signature is not valid base64."},
        {"63-byte signature",
         [](auto& k) {
             auto bytes = k.sign(kSigned);
             // 63 bytes encode to 84 characters without padding, which is valid base64, so the
             // refusal has to come from the length check.
             bytes.pop_back();
             return json{{"signed", kSigned}, {"signature", encode_base64(bytes)}}.dump();
         },
         Kind::Invalid, "The update manifest's signature is the wrong length."},
        {"signed by another key",
         [&other](auto&) { return test::signed_manifest(other, kPayload); }, Kind::Invalid,
         "The update manifest's signature doesn't match."},
        {"one character of the prefix changed",
         [](auto& k) {
             json m = json::parse(test::signed_manifest(k, kPayload));
             std::string s = m["signed"];
             // The signature still belongs to the unchanged text. The expected message is the
             // mismatch and not the one about the prefix, which pins the order: signature first,
             // then prefix.
             s[0] = 'E';
             m["signed"] = s;
             return m.dump();
         },
         Kind::Invalid, "The update manifest's signature doesn't match."},
        {"another prefix, validly signed",
         [](auto& k) { return manifest_with(k, "other/purpose/v1\n" + kPayload.dump()); },
         Kind::Invalid, "The update manifest is signed, but not as an Elvora update."},
        {"malformed payload",
         [](auto& k) { return manifest_with(k, std::string(MANIFEST_DOMAIN) + "{oops"); },
         Kind::Invalid, "The signed part of the update manifest is malformed."},
        {"payload not an object",
         [](auto& k) { return manifest_with(k, std::string(MANIFEST_DOMAIN) + "[1]"); },
         Kind::Invalid, "The signed part of the update manifest is not an object."},
        {"top-level version disagrees",
         [](auto& k) { return test::signed_manifest(k, kPayload, {{"version", "9.9.9"}}); },
         Kind::Invalid, "The update manifest disagrees with itself about version."},
        {"top-level sha256 of another type",
         [](auto& k) { return test::signed_manifest(k, kPayload, {{"sha256", 12}}); },
         Kind::Invalid, "The update manifest disagrees with itself about sha256."},
        {"top-level release notes differ (ignored)",
         [](auto& k) {
             // The url copy equals the signed one and passes the comparison; only the notes
             // differ, and they are not compared.
             return test::signed_manifest(k, kPayload, {{"release_notes", "Other."}, {"url",
                                                         kPayload["url"]}});
         },
         Kind::Ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.body(key);
        // An exception of a third type is not caught here: it ends the test as a failure, and the
        // remaining rows do not run.
        try {
            const json payload = verify_signed_manifest(body, key.public_key_base64());
            EXPECT_EQ(c.kind, Kind::Ok) << "accepted";
            EXPECT_EQ(payload, kPayload) << "the payload, nothing from outside it";
        } catch (const ManifestNotSigned& e) {
            EXPECT_EQ(c.kind, Kind::NotSigned) << e.what();
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        } catch (const ManifestSignatureInvalid& e) {
            EXPECT_EQ(c.kind, Kind::Invalid) << e.what();
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

TEST(ManifestSignature, TheBuiltInKeyIsUsedWhenNoneIsGivenAndItsLengthIsChecked) {
    test::SettingsGuard settings;
    test::Ed25519Key key;
    const std::string body = test::signed_manifest(key, kPayload);
    // The not-configured built-in key verifies nothing.
    EXPECT_THROW(verify_signed_manifest(body), ManifestSignatureInvalid);
    // The same body was refused just above and is accepted now, so the configured key has to be
    // read at each call and not kept from the first.
    config::UPDATE_PUBLIC_KEY = key.public_key_base64();
    EXPECT_EQ(verify_signed_manifest(body), kPayload);
    // "AAAA" is valid base64 for 3 bytes, while an Ed25519 public key has 32, so decoding succeeds
    // and the length check refuses it.
    EXPECT_EQ(test::error_message<ManifestSignatureInvalid>(
                  [&] { verify_signed_manifest(body, std::string("AAAA")); }),
              "The built-in update key is the wrong length.");
}

TEST(Base64, StrictDecoding) {
    struct Row {
        const char* text;
        std::optional<std::string> bytes;
    };
    // The refused rows are, in turn: missing padding, padding before the end, leftover bits, a
    // line feed, and surplus padding. In "TWF=" the F is 000101, and two bytes use only its first
    // four bits; the remaining 01 must be 00, as it is in "TWE=".
    const std::vector<Row> rows = {{"", std::string()},          {"TWE=", std::string("Ma")},
                                   {"TWFu", std::string("Man")}, {"TWE", std::nullopt},
                                   {"TW=u", std::nullopt},       {"TWF=", std::nullopt},
                                   {"T\nFu", std::nullopt},      {"TWFu====", std::nullopt}};
    for (const auto& row : rows) {
        const auto decoded = decode_base64_strict(row.text);
        // Tests whether a result is expected, not whether it is empty: the "" row holds an empty
        // string and must decode successfully to zero bytes.
        if (!row.bytes) {
            EXPECT_FALSE(decoded.has_value()) << row.text;
        } else {
            ASSERT_TRUE(decoded.has_value()) << row.text;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *row.bytes);
            // Encoding again must give the same text, so an accepted text is the one canonical
            // spelling of its bytes.
            EXPECT_EQ(encode_base64(*decoded), row.text);
        }
    }
}

TEST(SignManifestTool, ItsManifestVerifiesWithThePublicKey) {
    test::TempDir dir;
    test::Ed25519Key key;
    key.write_private_pem(dir / "key.pem");
    // Indented, unlike the compact text in kSigned. The checks below compare parsed JSON, so
    // layout does not affect them.
    test::write_file(dir / "payload.json", kPayload.dump(2));
    const auto root = platform::development_root();
    ASSERT_TRUE(root.has_value());
    const auto signed_out = test::run_program(
        {"bash", (*root / "scripts/sign-manifest").string(), (dir / "payload.json").string(),
         (dir / "key.pem").string()});
    ASSERT_EQ(signed_out.status, 0) << signed_out.err;
    const json manifest = json::parse(signed_out.out);
    EXPECT_EQ(manifest["version"], "0.3.21") << "legacy copies beside the signed text";
    EXPECT_EQ(verify_signed_manifest(signed_out.out, key.public_key_base64()), kPayload);
    test::write_file(dir / "latest.json", signed_out.out);
    // The program runs as its own process and can't see this test's key, so the key has to be
    // passed on the command line.
    const auto checked = test::run_elvora(
        {"verify-manifest", (dir / "latest.json").string(), "--public-key",
         key.public_key_base64()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(json::parse(checked.out), kPayload);
    // The built-in (not configured) key refuses it, with the message and a failure status.
    const auto refused = test::run_elvora({"verify-manifest", (dir / "latest.json").string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("signature doesn't match"));
}

TEST(TrustAnchors, CannotBeChangedWithSet) {
    for (const char* key : {"UPDATE_PUBLIC_KEY", "UPDATE_CHECK_URL", "UPDATE_ALLOWED_HOSTS",
                            "UPDATE_EXPECTED_TEAM_ID"}) {
        const auto result =
            test::run_elvora({"--set", std::string(key) + "=x", "verify-manifest", "/nonexistent"});
        EXPECT_NE(result.status, 0) << key;
        // The file does not exist, so a failure status alone would prove little; this message
        // shows that the setting itself was refused.
        EXPECT_THAT(result.err, ::testing::HasSubstr("cannot be changed with --set")) << key;
    }
}

}  // namespace
}  // namespace elvora::updates
