// The project's own Debian package: built by CPack from this build tree (with a higher version
// than the running one), its control fields, programs that start from the installed layout,
// and the package taken by the update download as a genuine newer release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "support/test_support.hpp"
#include "support/update_host.hpp"
#include "updates/updater.hpp"

namespace elvora::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string field(const fs::path& deb, const std::string& name) {
    const auto result = test::run_program({"dpkg-deb", "--field", deb.string(), name});
    std::string value = result.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

TEST(Package, CPackBuildsAnInstallableNewerPackageThatTheUpdaterAccepts) {
    test::SettingsGuard settings;
    test::TempDir out;
    const std::string version = "0.3.99";
    const auto made = test::run_program(
        {"cpack", "-G", "DEB", "--config", std::string(ELVORA_TEST_BUILD_DIR) + "/CPackConfig.cmake",
         "-B", out.path().string(), "-D", "CPACK_PACKAGE_VERSION=" + version},
        600);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string arch = machine_architecture();
    const fs::path deb = out / fmt::format("elvora_{}_{}.deb", version, arch);
    ASSERT_TRUE(fs::exists(deb)) << made.out;

    EXPECT_EQ(field(deb, "Package"), "elvora");
    EXPECT_EQ(field(deb, "Version"), version);
    EXPECT_EQ(field(deb, "Architecture"), arch);
    const std::string depends = field(deb, "Depends");
    for (const char* needed : {"ffmpeg", "festival", "tesseract-ocr-eng", "libqt6widgets6"})
        EXPECT_THAT(depends, HasSubstr(needed));

    // The installed layout, unpacked: the programs start from there.
    test::TempDir root;
    ASSERT_EQ(test::run_program({"dpkg-deb", "-x", deb.string(), root.path().string()}).status, 0);
    for (const char* file : {"usr/bin/elvora", "usr/bin/elvora-desktop",
                             "usr/libexec/elvora/elvora-transcribe", "usr/share/elvora/help.html",
                             "usr/share/applications/elvora-desktop.desktop",
                             "usr/share/icons/hicolor/scalable/apps/elvora.svg"})
        EXPECT_TRUE(fs::exists(root / file)) << file;
    const auto help = test::run_program({(root / "usr/bin/elvora").string(), "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("check-update"));

    // Offered by an update host as the newer release: downloaded, verified and claimed.
    test::Ed25519Key key;
    test::UpdateHost host;
    test::TempDir downloads;
    host.serve_file("/" + deb.filename().string(), deb);
    UpdateTrust trust;
    trust.public_key = key.public_key_base64();
    trust.allowed_hosts = {"localhost"};
    trust.ca_file = host.certificate();
    trust.downloads = downloads.path();
    UpdateInfo update;
    update.version = version;
    update.url = host.base_url() + "/" + deb.filename().string();
    update.sha256 = test::sha256_hex(deb);
    const fs::path claimed = download_and_verify(update, nullptr, trust);
    EXPECT_EQ(claimed, downloads / deb.filename());
    EXPECT_EQ(test::sha256_hex(claimed), update.sha256);
}

}  // namespace
}  // namespace elvora::updates
