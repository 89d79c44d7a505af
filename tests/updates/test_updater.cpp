// The update check and download against a local HTTPS host (certificate for "localhost" made
// here, trusted through the test's own UpdateTrust): a newer package is fetched, verified and
// claimed; every refusal leaves no temporary file. Plus the version, name and address rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "support/update_host.hpp"
#include "updates/manifest_signature.hpp"
#include "updates/updater.hpp"

namespace elvora::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Tests the updater first through its separate rules, then as a whole. Version comparison, file
// naming, address checks and claiming a name are called directly with plain values. The
// UpdaterTest cases run against a local HTTPS host: a signed manifest is served, fetch_update_info
// turns it into an UpdateInfo, and download_and_verify takes that to a file in a temporary
// Downloads folder. The fixture's UpdateTrust ties these together by carrying the key, the allowed
// host, the certificate and the folder. Some tests also change global config values, which the
// fixture's settings guard accompanies.
TEST(UpdateVersions, CompareAsNumbers) {
    struct Row {
        const char* current;
        const char* other;
        bool newer;
    };
    // Parts compare as numbers, so 20 beats 9 although "9" sorts after "20" as text. When one
    // version is the start of the other, the longer is newer, as with 0.3.20.1. The last row
    // follows from the same rules: 1.0b reads as (0), and (0, 0, 1) is longer.
    for (const auto& [current, other, newer] : std::vector<Row>{
             {"0.3.20", "0.3.9", false},
             {"0.3.20", "0.3.20.1", true},
             {"0.3.20", "0.3.20", false},
             {"0.3.20", "0.3.21", true},
             {"0.3.20", "0.4", true},
             {"0.3.20", "1.0b", false},  // a letter: (0), never newer
             {"0.3.20", "", false},
             {"0.3.20", "0.3.x", false},
             {"1.0b", "0.0.1", true},
         })
        EXPECT_EQ(is_newer(current, other), newer) << current << " → " << other;
    EXPECT_EQ(_parse_version("0.3.20"), (std::vector<std::int64_t>{0, 3, 20}));
    // One letter discards the whole version, including the 1 before it, so the result is (0) and
    // not (1).
    EXPECT_EQ(_parse_version("1.0b"), (std::vector<std::int64_t>{0}));
}

TEST(UpdateNames, SafePackageFilenames) {
    struct Row {
        const char* url;
        const char* version;
        const char* name;
    };
    // A usable .deb name from the address is kept without its query and fragment, whatever the
    // case of its extension. The percent sign is replaced and not decoded, so %20 becomes _20.
    // Without a .deb ending, or with a leading dot, the name is built from the version's numeric
    // part: v0.3.21-beta gives 0.3.21, and a version without digits gives "update".
    for (const auto& [url, version, name] : std::vector<Row>{
             {"https://h/d/elvora_0.3.21_amd64.deb", "0.3.21", "elvora_0.3.21_amd64.deb"},
             {"https://h/d/ELVORA.DEB?x=1#f", "0.3.21", "ELVORA.DEB"},
             {"https://h/d/elvora%20new.deb", "0.3.21", "elvora_20new.deb"},
             {"https://h/d/download", "v0.3.21-beta", "Elvora_0.3.21.deb"},
             {"https://h/d/.hidden.deb", "0.3.21", "Elvora_0.3.21.deb"},
             {"https://h/", "beta", "Elvora_update.deb"},
         })
        EXPECT_EQ(_safe_package_filename(url, version), name) << url;
}

TEST(UpdateAddresses, OnlyHttpsOnAnAllowedHost) {
    const std::vector<std::string> hosts = {"updates.example.org", "downloads.example.org"};
    // Scheme and host match regardless of case.
    EXPECT_NO_THROW(_require_trusted_url("HTTPS://Updates.Example.org/x.deb", "update URL", hosts));
    EXPECT_EQ(test::error_message<RuntimeFailure>(
                  [&] { _require_trusted_url("http://updates.example.org/x.deb", "update URL", hosts); }),
              "Download aborted \u2014 the update URL is not HTTPS. This could indicate a server "
              "misconfiguration or a security issue.");
    // The label passed in appears in the message, which tells a refused redirect target from a
    // refused first address. The hosts are listed in the order given.
    EXPECT_EQ(test::error_message<RuntimeFailure>([&] {
                  _require_trusted_url("https://evil.example.net/x.deb", "final download URL", hosts);
              }),
              "Download aborted \u2014 the final download URL points to an unexpected host "
              "(evil.example.net). Updates are only accepted from: updates.example.org, "
              "downloads.example.org.");
}

TEST(UpdateNames, TheFinalNameIsClaimedExclusively) {
    test::TempDir dir;
    const fs::path first = _claim_destination(dir.path(), "elvora_0.3.21_amd64.deb");
    EXPECT_EQ(first.filename(), "elvora_0.3.21_amd64.deb");
    // The first call created the plain name and this link occupies (1), so the next claim has to
    // be (2). The link's target is an existing file outside the folder, which must stay untouched.
    fs::create_symlink("/etc/passwd", dir / "elvora_0.3.21_amd64 (1).deb");
    EXPECT_EQ(_claim_destination(dir.path(), "elvora_0.3.21_amd64.deb").filename(),
              "elvora_0.3.21_amd64 (2).deb")
        << "a link is never followed or reused";
    // The plain name, (1) and (2) are already taken; adding 3 to 99 makes 100, the most names a
    // claim tries before it gives up.
    for (int n = 3; n <= 99; ++n)
        test::write_file(dir / fmt::format("elvora_0.3.21_amd64 ({}).deb", n), "");
    EXPECT_EQ(test::error_message<RuntimeFailure>(
                  [&] { _claim_destination(dir.path(), "elvora_0.3.21_amd64.deb"); }),
              "Could not find a free filename for the update in Downloads.");
}

class UpdaterTest : public ::testing::Test {
  protected:
    // The members declared at the end of the class are constructed before this body runs, so the
    // host already has its address and certificate here.
    UpdaterTest() {
        trust.public_key = key.public_key_base64();
        trust.check_url = host.base_url() + "/elvora/updates/latest.json";
        trust.allowed_hosts = {"localhost"};
        trust.ca_file = host.certificate();
        trust.downloads = downloads.path();
        arch = machine_architecture();
        // These tests hold only while config::APP_VERSION is below 0.3.21 and not below 0.3.19:
        // this package must count as newer, and the 0.3.19 one built later must not.
        test::build_package(packages / "newer.deb", "elvora", "0.3.21", arch);
        host.serve_file("/elvora_0.3.21.deb", packages / "newer.deb");
    }
    // Without a sha argument the hash is that of newer.deb, whatever the path. A test that hosts
    // different bytes and wants them to pass the integrity check must give their hash.
    json payload(const std::string& version, const std::string& path,
                 const std::optional<std::string>& sha = std::nullopt) {
        return {{"version", version},
                {"url", host.base_url() + path},
                {"size_mb", 1},
                {"sha256", sha.value_or(test::sha256_hex(packages / "newer.deb"))},
                {"release_notes", "Faster mixing."},
                {"release_date", "2026-12-01"}};
    }
    // Replaces the manifest on the host and fetches it at once, so a test can announce several
    // releases in turn. It throws when nothing is announced, because GoogleTest's ASSERT macros
    // can't be used in a function that returns a value.
    UpdateInfo announce(const json& manifest_payload) {
        host.serve("/elvora/updates/latest.json",
                   {test::signed_manifest(key, manifest_payload), "", false, -1});
        auto info = fetch_update_info(trust);
        if (!info)
            throw std::runtime_error("no update announced");
        return *info;
    }
    // The Downloads folder holds exactly these names.
    std::set<std::string> downloaded() {
        // Lists every entry, hidden ones included, so a forgotten temporary file shows up as an
        // extra name.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(downloads.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    test::SettingsGuard settings;
    test::Ed25519Key key;
    test::UpdateHost host;
    test::TempDir downloads;
    test::TempDir packages;
    UpdateTrust trust;
    std::string arch;
};

TEST_F(UpdaterTest, ANewerPackageIsDownloadedVerifiedAndClaimed) {
    const UpdateInfo info = announce(payload("0.3.21", "/elvora_0.3.21.deb"));
    EXPECT_EQ(info.version, "0.3.21");
    EXPECT_EQ(info.release_notes, "Faster mixing.");
    EXPECT_EQ(info.size_mb, 1);
    std::vector<std::string> messages;
    const fs::path path =
        download_and_verify(info, [&](const std::string& m) { messages.push_back(m); }, trust);
    EXPECT_EQ(path, downloads / "elvora_0.3.21.deb");
    EXPECT_EQ(test::read_file(path), test::read_file(packages / "newer.deb"));
    // Comparing the whole folder, not just looking for the file, also shows that no temporary file
    // remains.
    EXPECT_EQ(downloaded(), std::set<std::string>{"elvora_0.3.21.deb"});
    ASSERT_FALSE(messages.empty());
    // The size is the manifest's size_mb, not a measurement of the small test package.
    EXPECT_EQ(messages.front(), "Downloading elvora_0.3.21.deb (1MB)...");
    EXPECT_THAT(messages, ::testing::Contains("Verifying download integrity..."));
    EXPECT_THAT(messages, ::testing::Contains("Confirming the update is newer than this version..."));
    EXPECT_EQ(messages.back(), "Integrity verified.");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits; what remains must be exactly read and write for the
    // owner.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the downloaded file, moved into the claimed name";

    // A second download of the same release gets the next free name.
    EXPECT_EQ(download_and_verify(info, nullptr, trust).filename(), "elvora_0.3.21 (1).deb");
}

TEST_F(UpdaterTest, TheCheckSaysNothingWhenCurrentAndFailsReadably) {
    // The manifest is validly signed and names the running version, so the result is empty and not
    // an error. Nothing is hosted at /x.deb, because the check reads only the manifest.
    host.serve("/elvora/updates/latest.json",
               {test::signed_manifest(key, payload(config::APP_VERSION, "/x.deb")), "", false, -1});
    EXPECT_FALSE(fetch_update_info(trust).has_value());
    config::UPDATE_CHECK_ENABLED = false;
    EXPECT_FALSE(fetch_update_info(trust).has_value());
    config::UPDATE_CHECK_ENABLED = true;
    // A signed payload without a version is an error, whereas a version of the wrong type, tested
    // below, only means that no update is announced.
    host.serve("/elvora/updates/latest.json",
               {test::signed_manifest(key, {{"url", "https://localhost/x.deb"}}), "", false, -1});
    EXPECT_EQ(test::error_message<RuntimeFailure>([&] { fetch_update_info(trust); }),
              "Update server response missing version field");
    // Works on a copy, so the fixture's own trust stays usable for the steps after it.
    UpdateTrust missing = trust;
    missing.check_url = host.base_url() + "/nothing-here.json";
    EXPECT_THAT(test::error_message<RuntimeFailure>([&] { fetch_update_info(missing); }),
                HasSubstr("Could not reach update server: "));
    // A body longer than 1 MiB is read only that far: the cut JSON is invalid.
    host.serve("/elvora/updates/latest.json",
               {"{\"signed\": \"" + std::string(1'100'000, 'a') + "\"}", "", false, -1});
    // 1 MiB is 1,048,576 bytes and the body has over 1,100,000, so the cut falls among the a's and
    // the closing quote is lost. The exception therefore comes from the manifest check, not from
    // the transfer.
    EXPECT_EQ(test::error_message<ManifestSignatureInvalid>([&] { fetch_update_info(trust); }),
              "The update manifest is not valid JSON.");
    // A certificate nobody vouches for is not reached at all.
    UpdateTrust untrusted = trust;
    // Without this file the host's certificate, made for the test, has nothing to vouch for it.
    untrusted.ca_file.clear();
    EXPECT_THAT(test::error_message<RuntimeFailure>([&] { fetch_update_info(untrusted); }),
                HasSubstr("Could not reach update server: "));
}

// A member of the wrong type reads as its default: a version that is not text is never
// newer (no update), a size or a "required" of the wrong kind is 0 or false.
TEST_F(UpdaterTest, MembersOfTheWrongTypeReadAsTheirDefaults) {
    struct Case {
        const char* name;
        json changes;
        bool announced;
        std::int64_t size_mb;
        bool required;
    };
    // In the rows that announce nothing, the size and required values are not compared. 1e300 does
    // not fit a 64-bit integer and must read as 0, and 2.7 loses its fraction to become 2.
    const std::vector<Case> cases = {
        {"version a number", {{"version", 3}}, false, 0, false},
        {"version a list", {{"version", json::array({0, 4})}}, false, 0, false},
        {"version empty", {{"version", ""}}, false, 0, false},
        {"required true", {{"required", true}}, true, 1, true},
        {"required a text", {{"required", "yes"}}, true, 1, false},
        {"required a number", {{"required", 1}}, true, 1, false},
        {"size a text", {{"size_mb", "12"}}, true, 0, false},
        {"size negative", {{"size_mb", -5}}, true, 0, false},
        {"size enormous", {{"size_mb", 1e300}}, true, 0, false},
        {"size a fraction", {{"size_mb", 2.7}}, true, 2, false},
    };
    for (const Case& c : cases) {
        json manifest = payload("0.3.21", "/elvora_0.3.21.deb");
        // Overwrites only the members named in the row; the rest stay valid. That is why the
        // "required" rows still expect a size of 1, and why the size rows, which have no
        // "required" member, expect false.
        manifest.update(c.changes);
        host.serve("/elvora/updates/latest.json",
                   {test::signed_manifest(key, manifest), "", false, -1});
        std::optional<UpdateInfo> info;
        EXPECT_NO_THROW(info = fetch_update_info(trust)) << c.name;
        // Stops the test on a mismatch, since the remaining checks only make sense when the result
        // is as announced.
        ASSERT_EQ(info.has_value(), c.announced) << c.name;
        if (info) {
            EXPECT_EQ(info->size_mb, c.size_mb) << c.name;
            EXPECT_EQ(info->required, c.required) << c.name;
        }
    }
}

// The time limit is on a stalled transfer, not on the whole: a slow but steady download that
// takes longer than the limit arrives, one that stops sending fails and leaves nothing.
TEST_F(UpdaterTest, OnlyADownloadThatStallsRunsOutOfTime) {
    trust.stall_seconds = 1;
    const std::string package = test::read_file(packages / "newer.deb");
    // Adding 1 keeps the transfer to four pieces: 1002 bytes give 251, 251, 251 and 249, while
    // pieces of 250 would leave a fifth of 2 bytes.
    const std::size_t quarter = package.size() / 4 + 1;
    // Each gap of 600 ms is under the limit of one second, while the sum is well over it.
    test::HostedFile steady{package, "", true, -1, quarter, 600};  // ~2.4 s in all
    test::HostedFile stalled{package, "", true, -1, quarter, 0};
    host.serve("/steady.deb", steady);
    UpdateInfo info = announce(payload("0.3.21", "/steady.deb"));
    const fs::path path = download_and_verify(info, nullptr, trust);
    EXPECT_EQ(test::read_file(path), package);
    // Empties the folder, so the check at the end sees only what the stalled download left.
    fs::remove(path);

    // A gap of 2.5 seconds exceeds the one-second limit, so the transfer fails although the host
    // would go on sending.
    stalled.pause_ms = 2500;
    host.serve("/stalled.deb", stalled);
    info = announce(payload("0.3.21", "/stalled.deb"));
    EXPECT_EQ(test::error_message<RuntimeFailure>([&] { download_and_verify(info, nullptr, trust); }),
              "Download failed: no data arrived for 1 seconds.");
    EXPECT_TRUE(downloaded().empty()) << "nothing left in Downloads";
}

TEST_F(UpdaterTest, EveryRefusalHasItsMessageAndLeavesNoTemporaryFile) {
    // A low ceiling lets small bodies exceed it. The packages built here must stay below it, or
    // the size check would refuse them before the check their row is about.
    config::UPDATE_MAX_SIZE_BYTES = 200'000;
    test::build_package(packages / "older.deb", "elvora", "0.3.19", arch);
    test::build_package(packages / "same.deb", "elvora", config::APP_VERSION, arch);
    test::build_package(packages / "other.deb", "notelvora", "0.3.21", arch);
    // Picks an architecture that differs from this machine's, whichever it runs on.
    test::build_package(packages / "foreign.deb", "elvora", "0.3.21",
                        arch == "arm64" ? "amd64" : "arm64");
    for (const char* name : {"older", "same", "other", "foreign"})
        host.serve_file(fmt::format("/{}.deb", name), packages / fmt::format("{}.deb", name));
    std::string tampered = test::read_file(packages / "newer.deb");
    // Flips one bit and keeps the length, so only the hash can reveal the change.
    tampered[tampered.size() / 2] ^= 0x01;
    host.serve("/tampered.deb", {tampered, "", false, -1});
    // Both addresses lead to the same server, but hosts are compared by name and only "localhost"
    // is allowed.
    host.serve("/elsewhere.deb",
               {"", "https://127.0.0.1:" + std::to_string(host.port()) + "/elvora_0.3.21.deb",
                false, -1});
    // One byte over the ceiling. The expected message says 0 MB because 200,001 bytes is less than
    // one megabyte.
    host.serve("/huge.deb", {"", "", false, 200'001});
    host.serve("/growing.deb", {std::string(300'000, 'x'), "", true, -1});

    struct Case {
        const char* what;
        UpdateInfo info;
        const char* message;
    };
    // Builds the UpdateInfo by hand and skips the manifest, so addresses and hashes that are wrong
    // can be given to download_and_verify directly.
    auto info = [&](const std::string& path, const std::optional<std::string>& sha) {
        UpdateInfo u;
        // Every row claims 0.3.21, including those for older.deb and same.deb. Their refusals
        // therefore depend on the version inside the package, not on the one announced.
        u.version = "0.3.21";
        u.url = host.base_url() + path;
        u.size_mb = 1;
        u.sha256 = sha.value_or("");
        return u;
    };
    const std::string good = test::sha256_hex(packages / "newer.deb");
    UpdateInfo http = info("/elvora_0.3.21.deb", good);
    http.url = "http://localhost:" + std::to_string(host.port()) + "/elvora_0.3.21.deb";
    UpdateInfo other_host = info("/elvora_0.3.21.deb", good);
    other_host.url = "https://127.0.0.1:" + std::to_string(host.port()) + "/elvora_0.3.21.deb";
    // The wrong packages come with their own correct hashes. With any other hash the integrity
    // check would refuse them first, and their name, architecture or version would never be
    // examined.
    const std::vector<Case> cases = {
        {"http address", http, "the update URL is not HTTPS"},
        {"host not allowed", other_host, "the update URL points to an unexpected host (127.0.0.1)"},
        {"redirect to another host", info("/elsewhere.deb", good),
         "the final download URL points to an unexpected host (127.0.0.1)"},
        {"tampered byte", info("/tampered.deb", good), "Download integrity check failed"},
        {"wrong hash", info("/elvora_0.3.21.deb", std::string(64, 'a')),
         "Download integrity check failed"},
        {"empty hash", info("/elvora_0.3.21.deb", ""),
         "the update server did not provide a SHA256 hash"},
        {"Content-Length over the ceiling", info("/huge.deb", good),
         "Update file is implausibly large (0 MB) \u2014 aborting."},
        {"body growing past the ceiling", info("/growing.deb", good),
         "Update download exceeded the maximum allowed size \u2014 aborting."},
        {"another package", info("/other.deb", test::sha256_hex(packages / "other.deb")),
         "is the package \"notelvora\", not Elvora"},
        {"another architecture", info("/foreign.deb", test::sha256_hex(packages / "foreign.deb")),
         "not for this computer"},
        {"older version", info("/older.deb", test::sha256_hex(packages / "older.deb")),
         "contains Elvora 0.3.19, which is not newer than the installed"},
        {"equal version", info("/same.deb", test::sha256_hex(packages / "same.deb")),
         "which is not newer than the installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(test::error_message<RuntimeFailure>(
                        [&] { download_and_verify(c.info, nullptr, trust); }),
                    HasSubstr(c.message));
        // Checked after each row, because the rows share one folder and a leftover would otherwise
        // be blamed on a later one.
        EXPECT_TRUE(downloaded().empty()) << "nothing left in Downloads";
    }

    // All 100 names taken: every check passes, then the claim fails and nothing is left over.
    config::UPDATE_MAX_SIZE_BYTES = 2147483648LL;
    test::write_file(downloads / "elvora_0.3.21.deb", "");
    for (int n = 1; n <= 99; ++n)
        test::write_file(downloads / fmt::format("elvora_0.3.21 ({}).deb", n), "");
    EXPECT_EQ(test::error_message<RuntimeFailure>(
                  [&] { download_and_verify(info("/elvora_0.3.21.deb", good), nullptr, trust); }),
              "Could not find a free filename for the update in Downloads.");
    // Still the 100 files placed above; a temporary file left by the failed claim would make it
    // 101.
    EXPECT_EQ(downloaded().size(), 100u);
}

}  // namespace
}  // namespace elvora::updates
