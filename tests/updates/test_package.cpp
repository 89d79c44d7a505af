// The project's own Debian package: built by CPack from this build tree (with a higher version
// than the running one), its control fields, programs that start from the installed layout,
// and the package taken by the update download as a genuine newer release; then installed by
// apt on a clean Debian system, where a new user runs it.
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"
#include "support/update_host.hpp"
#include "updates/updater.hpp"

namespace elvora::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string field(const fs::path& deb, const std::string& name) {
    const auto result = test::run_program({"dpkg-deb", "--field", deb.string(), name});
    std::string value = result.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

// The package of this build tree, made by CPack into `folder` with that version.
fs::path make_package(const fs::path& folder, const std::string& version) {
    const auto made = test::run_program(
        {"cpack", "-G", "DEB", "--config", std::string(ELVORA_TEST_BUILD_DIR) + "/CPackConfig.cmake",
         "-B", folder.string(), "-D", "CPACK_PACKAGE_VERSION=" + version},
        600);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    const fs::path deb = folder / fmt::format("elvora_{}_{}.deb", version, machine_architecture());
    EXPECT_TRUE(fs::exists(deb)) << made.out;
    return deb;
}

TEST(Package, CPackBuildsAnInstallableNewerPackageThatTheUpdaterAccepts) {
    test::SettingsGuard settings;
    test::TempDir out;
    const std::string version = "0.3.99";
    const fs::path deb = make_package(out.path(), version);
    ASSERT_TRUE(fs::exists(deb));
    const std::string arch = machine_architecture();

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

// The apt sources of this machine, for the clean system's apt: the package's library versions
// come from the same suites (with their updates) as the libraries it was built against.
std::vector<std::string> apt_sources() {
    std::vector<std::string> files;
    if (fs::exists("/etc/apt/sources.list") && fs::file_size("/etc/apt/sources.list") > 0)
        files.push_back("/etc/apt/sources.list");
    if (fs::is_directory("/etc/apt/sources.list.d")) {
        for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d")) {
            const auto extension = entry.path().extension();
            if (extension == ".list" || extension == ".sources")
                files.push_back(entry.path().string());
        }
    }
    return files;
}

std::string step_status(const fs::path& results, const std::string& step) {
    return strip(test::read_file(results / (step + ".status")));
}

// Whatever is still mounted below `folder`, one mount point a line.
std::string mounts_below(const fs::path& folder) {
    std::string found;
    for (const auto& line : split_lines(test::read_file("/proc/self/mountinfo"))) {
        const auto fields = split_whitespace(line);
        if (fields.size() > 4 && fields[4].starts_with(folder.string()))
            found += fields[4] + "\n";
    }
    return found;
}

// A minimal Debian 12 made by mmdebstrap, with only this package added by apt as a user would
// add it (its dependencies from the same apt sources): what the package does not depend on is
// not there. This is the system the Containerfile's image holds.
TEST(Package, InstalledByAptOnACleanSystemItRunsForANewUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mmdebstrap makes the clean system as root";
    test::SettingsGuard settings;
    test::TempDir work;
    const fs::path deb = make_package(work.path(), "0.3.99");
    ASSERT_TRUE(fs::exists(deb));
    const fs::path inside = fs::path(ELVORA_TEST_SOURCE_DIR) / "updates" / "in_clean_system.sh";
    const fs::path results = work / "results";
    for (const auto& path : {inside, results})
        ASSERT_EQ(path.string().find('\''), std::string::npos) << "quoted below: " << path;

    // The hooks run with the new system's root as $1; mmdebstrap mounts /proc and /dev there
    // for them and unmounts them on every path. Target /dev/null: the system is thrown away.
    std::vector<std::string> command = {
        "mmdebstrap", "--variant=apt", "--quiet",
        "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
        "--include=" + deb.string(),
        "--customize-hook=mount -t tmpfs -o mode=1777 tmpfs \"$1/tmp\"",
        "--customize-hook=chroot \"$1\" /bin/sh -s < '" + inside.string() + "'",
        "--customize-hook=cp -a \"$1/results\" '" + results.string() + "'",
        "--customize-hook=umount \"$1/tmp\"",
        "bookworm", "/dev/null"};
    for (const auto& source : apt_sources())
        command.push_back(source);
    test::EnvGuard temporary("TMPDIR", work.path().string());
    const auto made = test::run_program(command, 1100);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(mounts_below(work.path()), "") << "nothing stays mounted";

    // The demo: every deliverable written and readable to its end, the speech heard (the
    // recognizer and its English model are there).
    const std::string demo_log = test::read_file(results / "demo.err");
    if (step_status(results, "demo") == "0") {
        const std::string base = "riverton-council-meeting";
        std::set<std::string> printed;
        for (const auto& line : split_lines(test::read_file(results / "demo.out"))) {
            if (line.empty())
                continue;
            const fs::path file = results / "demo" / fs::path(line).filename();
            ASSERT_TRUE(fs::is_regular_file(file)) << line;
            EXPECT_GT(fs::file_size(file), 0u) << line;
            if (file.extension() == ".mp4" || file.extension() == ".mp3") {
                const auto format = test::ffprobe(file, {"-show_format"})["format"];
                EXPECT_GT(std::stod(format["duration"].get<std::string>()), 60.0) << line;
            }
            printed.insert(file.filename().string());
        }
        EXPECT_EQ(printed, (std::set<std::string>{
                               base + ".mp4", base + "_elvora_standard.mp4",
                               base + "_elvora_standard.mp3", base + "_elvora_extended.mp4",
                               base + "_elvora_extended.mp3", base + "_descriptions_only.mp3",
                               base + "_descriptions.vtt", base + "_descriptions.txt",
                               base + "_elvora_log.json"}));
        EXPECT_THAT(demo_log, HasSubstr(" phrases recognized on ")) << demo_log;
        EXPECT_THAT(demo_log, Not(HasSubstr("Transcript: 0 phrases")));
    } else {
        ADD_FAILURE() << "elvora demo failed:\n" << demo_log;
    }

    // A meeting of the user's own, with the on-device describer: the slides' words are read.
    EXPECT_EQ(step_status(results, "make_meeting"), "0")
        << test::read_file(results / "make_meeting.err");
    if (step_status(results, "process") == "0") {
        const std::string script =
            test::read_file(results / "council" / "council_descriptions.txt");
        EXPECT_THAT(script, HasSubstr("Budget Vote"));
        EXPECT_THAT(script, HasSubstr("Road Repairs"));
        EXPECT_TRUE(fs::is_regular_file(results / "council" / "council_elvora_extended.mp4"));
    } else {
        ADD_FAILURE() << "elvora process failed:\n" << test::read_file(results / "process.err");
    }

    EXPECT_EQ(step_status(results, "desktop"), "124")
        << "the desktop program did not stay up:\n" << test::read_file(results / "desktop.err");
    EXPECT_EQ(step_status(results, "remove"), "0") << test::read_file(results / "remove.out");
    EXPECT_FALSE(fs::exists(results / "left_after_removal"))
        << test::read_file(results / "left_after_removal");
}

}  // namespace
}  // namespace elvora::updates
