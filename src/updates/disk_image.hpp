// The checks a macOS disk image of an update passes before it is kept: signed by the expected
// Apple Developer team, accepted by Gatekeeper (which requires notarization), and carrying an
// application strictly newer than the running one. The tools are macOS's own; their paths can
// be given so that the reading of their answers is tested on every platform with stand-ins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace elvora::updates {

struct MacTools {
    std::filesystem::path codesign = "/usr/bin/codesign";
    std::filesystem::path spctl = "/usr/sbin/spctl";
    std::filesystem::path hdiutil = "/usr/bin/hdiutil";
};

// RuntimeFailure unless codesign verifies the team's signature and Gatekeeper accepts the image.
void verify_dmg_authenticity(const std::filesystem::path& image, const std::string& team_id,
                             const MacTools& tools = {});

// Mounts the image read-only, reads the version of the application inside and detaches every
// mount point whatever happens; RuntimeFailure unless the version is strictly newer.
void verify_dmg_is_newer(const std::filesystem::path& image, const std::string& current,
                         const MacTools& tools = {});

// The mount points in `hdiutil attach -plist` output (its system-entities), in order.
std::vector<std::string> _mount_points(const std::string& attach_plist);

// The first non-empty CFBundleShortVersionString of the *.app folders at the top of the mount
// point, in name order; nothing when none is readable.
std::optional<std::string> _bundled_app_version(const std::filesystem::path& mount_point);

}  // namespace elvora::updates
