// The macOS disk-image checks, run here against stand-ins for codesign, spctl and hdiutil: small
// scripts that record their arguments and print the answers a test gives them, so the reading
// of the tools' answers, the order of the checks and the detaching are tested on every platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <plist/plist.h>

#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "updates/disk_image.hpp"

namespace elvora::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A folder of stand-in tools. Each records "[arg][arg]…" as one line in "calls" and answers
// with the files "<tool>[.<first arg>].out/.err/.status" when present (status 0 otherwise).
class StandIns {
  public:
    StandIns() {
        for (const char* tool : {"codesign", "spctl", "hdiutil"}) {
            const fs::path script = dir_ / tool;
            // The script logs its call first, then picks its answer. For "hdiutil attach -plist"
            // it logs "[attach][-plist]" and looks for hdiutil.attach.status; if that file is
            // missing it falls back to the hdiutil.* files. The .status file alone decides the
            // choice, so a specific .out without it would be ignored.
            test::write_file(script, R"SH(#!/bin/sh
here=$(dirname "$0"); name=$(basename "$0")
for a in "$@"; do printf '[%s]' "$a"; done >> "$here/calls"; echo >> "$here/calls"
answer="$here/$name"
[ -e "$answer.$1.status" ] && answer="$answer.$1"
[ -e "$answer.out" ] && cat "$answer.out"
[ -e "$answer.err" ] && cat "$answer.err" >&2
[ -e "$answer.status" ] && exit "$(cat "$answer.status")"
exit 0
)SH");
            fs::permissions(script, fs::perms::owner_all);
        }
        // Full paths into the temporary folder, so the system's own tools are not run even where
        // they exist.
        tools.codesign = dir_ / "codesign";
        tools.spctl = dir_ / "spctl";
        tools.hdiutil = dir_ / "hdiutil";
    }
    // The tool name may carry a first argument, as in "hdiutil.attach", to answer just that
    // subcommand. All three files are rewritten each time, so nothing of an earlier answer to the
    // same name remains.
    void answer(const std::string& tool, int status, const std::string& out = "",
                const std::string& err = "") {
        test::write_file(dir_ / (tool + ".status"), std::to_string(status));
        test::write_file(dir_ / (tool + ".out"), out);
        test::write_file(dir_ / (tool + ".err"), err);
    }
    std::vector<std::string> calls() const {
        std::error_code error;
        // The log appears with the first call, so a missing file means that no tool was run.
        if (!fs::exists(dir_ / "calls", error))
            return {};
        return split_calls(test::read_file(dir_ / "calls"));
    }
    static std::vector<std::string> split_calls(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            // A last line without a newline gives npos; substr then cuts the oversized length at
            // the end of the text, and start moves there to end the loop. "[a]\n[b]" gives "[a]"
            // and "[b]".
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    MacTools tools;

  private:
    test::TempDir dir_;
};

std::string attach_output(const std::vector<std::string>& mount_points) {
    std::string entities;
    // An entry without a mount point comes first, so the reader has to skip entries that lack the
    // key. The points are inserted unescaped and so must not contain & or <.
    entities += "<dict><key>content-hint</key><string>GUID_partition_scheme</string></dict>";
    for (const auto& point : mount_points)
        entities += "<dict><key>mount-point</key><string>" + point + "</string></dict>";
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>system-entities</key><array>)" +
           entities + "</array></dict></plist>\n";
}

// An application folder with this version in its Info.plist (XML, or binary when asked).
void write_app(const fs::path& mount, const std::string& name, const std::string& version,
               bool binary = false) {
    fs::create_directories(mount / name / "Contents");
    plist_t info = plist_new_dict();
    // The dictionary takes over the string node, so freeing info below frees both.
    plist_dict_set_item(info, "CFBundleShortVersionString", plist_new_string(version.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(info, &bytes, &length);
    else
        plist_to_xml(info, &bytes, &length);
    // The length is passed because a binary plist contains zero bytes, at which a plain C string
    // would end.
    test::write_file(mount / name / "Contents" / "Info.plist", std::string(bytes, length));
    std::free(bytes);
    plist_free(info);
}

TEST(DiskImage, AuthenticityAsksCodesignThenGatekeeper) {
    StandIns stand_ins;
    const fs::path image = "/tmp/Elvora_0.3.21.dmg";
    verify_dmg_authenticity(image, "ABCDE12345", stand_ins.tools);
    // The order matters as much as the arguments: the signature first, then Gatekeeper. The team
    // identifier passed in becomes part of the requirement, and "--" keeps the image path from
    // being read as an option.
    EXPECT_THAT(stand_ins.calls(),
                ::testing::ElementsAre(
                    "[--verify][--strict][-R][=anchor apple generic and certificate "
                    "leaf[subject.OU] = ABCDE12345][--][/tmp/Elvora_0.3.21.dmg]",
                    "[-a][-t][open][--context][context:primary-signature][--][/tmp/"
                    "Elvora_0.3.21.dmg]"));

    struct Case {
        const char* tool;
        const char* err;
        const char* message;
    };
    // The tool's own words go into the message with the final newline removed and inner ones kept,
    // as the "rejected" case shows. When it prints nothing, a fixed phrase for that tool takes
    // their place.
    for (const auto& c : std::vector<Case>{
             {"codesign", "a sealed resource is missing or invalid\n",
              "The downloaded update is not validly signed by the expected developer (Apple "
              "Developer team ABCDE12345): a sealed resource is missing or invalid"},
             {"codesign", "",
              "The downloaded update is not validly signed by the expected developer (Apple "
              "Developer team ABCDE12345): codesign verification failed"},
             {"spctl", "rejected\nsource=Unnotarized Developer ID\n",
              "Gatekeeper rejected the downloaded update (rejected\nsource=Unnotarized "
              "Developer ID). The update was not opened."},
             {"spctl", "", "Gatekeeper rejected the downloaded update (assessment failed). The "
                           "update was not opened."},
         }) {
        // A new set for each case keeps the call log and the answers of the previous one out of
        // the count below.
        StandIns fresh;
        fresh.answer(c.tool, 3, "", c.err);
        EXPECT_EQ(test::error_message<RuntimeFailure>(
                      [&] { verify_dmg_authenticity(image, "ABCDE12345", fresh.tools); }),
                  c.message);
        if (std::string(c.tool) == "codesign") {
            EXPECT_EQ(fresh.calls().size(), 1u) << "Gatekeeper is not asked after a failed signature";
        }
    }
}

TEST(DiskImage, TheAppInsideMustBeNewerAndNothingStaysMounted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& mount)> fill;
        // When false, the attach still succeeds but its answer lists no mount point.
        bool mounts;
        const char* message;  // empty: accepted
    };
    // Every case is measured against an installed 0.3.20: 0.3.21 and 0.4.0 pass, while an equal
    // 0.3.20 is refused because the version has to be strictly newer.
    const std::vector<Case> cases = {
        {"a newer app", [](const fs::path& m) { write_app(m, "Elvora.app", "0.3.21"); }, true, ""},
        {"a binary Info.plist, the first app by name",
         [](const fs::path& m) {
             // This name sorts before Elvora.app but its version is empty. As the case is
             // accepted, such an app is passed over and the 0.4.0 of the next one decides.
             write_app(m, "A Helper.app", "", true);
             write_app(m, "Elvora.app", "0.4.0", true);
         },
         true, ""},
        {"the same version", [](const fs::path& m) { write_app(m, "Elvora.app", "0.3.20"); },
         true,
         "The downloaded update contains Elvora 0.3.20, which is not newer than the installed "
         "0.3.20. A genuine but outdated release could be replayed by a compromised update "
         "server, so the update was refused."},
        {"no application", [](const fs::path& m) { test::write_file(m / "README", "x"); }, true,
         "The downloaded update does not contain a readable app version, so it cannot be "
         "confirmed as newer. The update was not installed."},
        {"an unreadable Info.plist",
         [](const fs::path& m) {
             // A file that cannot be parsed ends in the same message as an image without an
             // application.
             fs::create_directories(m / "Elvora.app/Contents");
             test::write_file(m / "Elvora.app/Contents/Info.plist", "not a plist");
         },
         true,
         "The downloaded update does not contain a readable app version, so it cannot be "
         "confirmed as newer. The update was not installed."},
        {"no mount point", [](const fs::path&) {}, false,
         "The downloaded update image did not mount, so its version could not be confirmed. "
         "The update was not installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIns stand_ins;
        test::TempDir mount;
        c.fill(mount.path());
        stand_ins.answer("hdiutil.attach", 0,
                         attach_output(c.mounts ? std::vector<std::string>{mount.path().string()}
                                                : std::vector<std::string>{}));
        const std::string message = test::error_message<RuntimeFailure>(
            [&] { verify_dmg_is_newer("/tmp/update.dmg", "0.3.20", stand_ins.tools); }, "");
        EXPECT_EQ(message, c.message);
        const auto calls = stand_ins.calls();
        ASSERT_FALSE(calls.empty());
        // The image is attached before anything else, read-only and without opening a window.
        EXPECT_EQ(calls.front(),
                  "[attach][-plist][-readonly][-nobrowse][-noautoopen][/tmp/update.dmg]");
        if (c.mounts) {
            EXPECT_EQ(calls.back(), "[detach][-quiet][" + mount.path().string() + "]")
                << "detached whatever the verdict";
        } else {
            // Nothing was mounted, so attach is the single call and no detach follows.
            EXPECT_EQ(calls.size(), 1u);
        }
    }
}

TEST(DiskImage, AFailedAttachOrAStubbornDetach) {
    StandIns failing;
    // Unlike the codesign and spctl errors, the text of hdiutil does not appear in the message.
    failing.answer("hdiutil.attach", 1, "", "hdiutil: attach failed - image not recognized");
    EXPECT_EQ(test::error_message<RuntimeFailure>(
                  [&] { verify_dmg_is_newer("/tmp/update.dmg", "0.3.20", failing.tools); }),
              "The downloaded update image could not be opened to confirm its version. The "
              "update was not installed.");

    StandIns stubborn;
    test::TempDir mount;
    write_app(mount.path(), "Elvora.app", "0.3.21");
    stubborn.answer("hdiutil.attach", 0, attach_output({mount.path().string()}));
    // The answer is chosen by the first argument, so the forced detach fails in the same way as
    // the plain one.
    stubborn.answer("hdiutil.detach", 16, "", "hdiutil: couldn't unmount - Resource busy");
    // The app is newer and the verdict stands: a volume that will not detach does not turn into an
    // exception.
    verify_dmg_is_newer("/tmp/update.dmg", "0.3.20", stubborn.tools);
    const auto calls = stubborn.calls();
    // One attach, one plain detach and one forced detach; after that there is no further attempt.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "[detach][-quiet][" + mount.path().string() + "]");
    EXPECT_EQ(calls[2], "[detach][-force][-quiet][" + mount.path().string() + "]");
}

TEST(DiskImage, MountPointsFromTheAttachAnswer) {
    // The second point contains a space and has to come back whole, in the order of the answer.
    EXPECT_THAT(_mount_points(attach_output({"/Volumes/Elvora", "/Volumes/Elvora 1"})),
                ::testing::ElementsAre("/Volumes/Elvora", "/Volumes/Elvora 1"));
    EXPECT_TRUE(_mount_points("").empty());
    // Text that is no plist gives an empty list instead of an exception, which the caller can
    // treat like an image that did not mount.
    EXPECT_TRUE(_mount_points("garbage").empty());
    EXPECT_TRUE(_mount_points(attach_output({})).empty());
}

}  // namespace
}  // namespace elvora::updates
