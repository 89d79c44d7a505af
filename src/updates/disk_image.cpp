/*
 * Checks a downloaded disk image in two independent steps that report refusal by throwing
 * RuntimeFailure. verify_dmg_authenticity has codesign and spctl judge the image file without
 * mounting it. verify_dmg_is_newer mounts it read-only, finds the mount points in the property
 * list that hdiutil prints, reads the version of an app bundle there and compares it with the
 * installed one. Neither step calls the other, so the caller decides their order. The external
 * tools come from MacTools and run through run_tool, which captures their output and sets a time
 * limit.
 */
#include "updates/disk_image.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <plist/plist.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/subprocess_tracker.hpp"
#include "updates/updater.hpp"

namespace elvora::updates {

namespace fs = std::filesystem;

namespace {

// plist_free releases a node with everything below it, so only roots are owned this way; nodes
// fetched from a dictionary or array are borrowed and must not outlive their root.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// XML or binary property list from memory; null when it does not parse.
Plist read_plist(const std::string& bytes) {
    // Stays null for empty input or when parsing fails, and unique_ptr does not call its deleter
    // on null.
    plist_t root = nullptr;
    if (!bytes.empty())
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Plist(root);
}

// A missing node, a node of another type and an empty string all give "", so callers need to test
// only for empty.
std::string string_value(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return {};
    // The library hands out a copy that the caller must free; text takes its own copy first.
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
}

// The checking tools are plain child processes, not part of a run's tracked list.
subprocess_tracker::RunResult run_tool(const std::vector<std::string>& command, double timeout,
                                       bool text = true) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = text;
    options.timeout_seconds = timeout;
    options.track = false;
    return subprocess_tracker::run_tracked(command, options);
}

void detach_all(const std::vector<std::string>& mount_points, const MacTools& tools) {
    for (const auto& point : mount_points) {
        // The try sits inside the loop so that one volume that fails does not keep the others
        // mounted. Nothing may escape either, because this runs from a destructor, possibly while
        // another exception is on its way.
        try {
            const auto quiet =
                run_tool({tools.hdiutil.string(), "detach", "-quiet", point}, 60);
            // Forcing comes second, since it detaches even when files on the volume are still
            // open.
            if (quiet.returncode != 0)
                run_tool({tools.hdiutil.string(), "detach", "-force", "-quiet", point}, 60);
        } catch (const std::exception&) {
            // other outcomes of detaching are ignored
        }
    }
}

}  // namespace

void verify_dmg_authenticity(const fs::path& image, const std::string& team_id,
                             const MacTools& tools) {
    // The leading "=" tells codesign that the requirement itself follows and not the name of a
    // file holding one. It asks for a certificate chain that ends at Apple and a signing
    // certificate of the given team, so a valid signature by another team fails too.
    const std::string requirement =
        "=anchor apple generic and certificate leaf[subject.OU] = " + team_id;
    // "--" ends the options, so an image path that begins with a dash is still read as a path.
    const auto signed_check = run_tool({tools.codesign.string(), "--verify", "--strict", "-R",
                                        requirement, "--", image.string()},
                                       120);
    if (signed_check.returncode != 0) {
        const std::string detail = strip(signed_check.stderr_text.value_or(""));
        throw RuntimeFailure(fmt::format(
            "The downloaded update is not validly signed by the expected developer (Apple "
            "Developer team {}): {}",
            team_id, detail.empty() ? "codesign verification failed" : detail));
    }
    // A good signature does not mean that the system's policy accepts the image, so Gatekeeper is
    // asked as well, judging it by its primary signature.
    const auto gatekeeper =
        run_tool({tools.spctl.string(), "-a", "-t", "open", "--context",
                  "context:primary-signature", "--", image.string()},
                 120);
    if (gatekeeper.returncode != 0) {
        const std::string detail = strip(gatekeeper.stderr_text.value_or(""));
        throw RuntimeFailure(
            fmt::format("Gatekeeper rejected the downloaded update ({}). The update was not "
                        "opened.",
                        detail.empty() ? "assessment failed" : detail));
    }
}

// Any unexpected shape of the property list gives an empty list, which verify_dmg_is_newer treats
// as an image that did not mount.
std::vector<std::string> _mount_points(const std::string& attach_plist) {
    std::vector<std::string> points;
    const Plist root = read_plist(attach_plist);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return points;
    plist_t entities = plist_dict_get_item(root.get(), "system-entities");
    if (entities == nullptr || plist_get_node_type(entities) != PLIST_ARRAY)
        return points;
    for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
        plist_t entity = plist_array_get_item(entities, i);
        if (entity == nullptr || plist_get_node_type(entity) != PLIST_DICT)
            continue;
        // One image can yield several entities, and those without a mounted file system, such as a
        // partition map, have no mount point. A map and one volume therefore give one entry.
        std::string point = string_value(plist_dict_get_item(entity, "mount-point"));
        if (!point.empty())
            points.push_back(std::move(point));
    }
    return points;
}

std::optional<std::string> _bundled_app_version(const fs::path& mount_point) {
    std::error_code error;
    std::vector<fs::path> apps;
    for (fs::directory_iterator it(mount_point, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().ends_with(".app"))
            apps.push_back(it->path());
    }
    // This also covers a listing that broke off halfway: the apps found until then are not used.
    if (error)
        return std::nullopt;  // an unreadable folder gives no version
    // Directory order is unspecified, so sorting makes the choice repeatable: the first app by
    // path with a readable version wins.
    std::sort(apps.begin(), apps.end());
    for (const auto& app : apps) {
        std::ifstream in(app / "Contents" / "Info.plist", std::ios::binary);
        if (!in)
            continue;
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const Plist info = read_plist(bytes);
        if (!info || plist_get_node_type(info.get()) != PLIST_DICT)
            continue;
        std::string version =
            string_value(plist_dict_get_item(info.get(), "CFBundleShortVersionString"));
        if (!version.empty())
            return version;
    }
    return std::nullopt;
}

void verify_dmg_is_newer(const fs::path& image, const std::string& current,
                         const MacTools& tools) {
    // The last argument turns text mode off, because the output is a property list to be parsed
    // from its bytes.
    const auto attached = run_tool({tools.hdiutil.string(), "attach", "-plist", "-readonly",
                                    "-nobrowse", "-noautoopen", image.string()},
                                   300, false);
    if (attached.returncode != 0) {
        throw RuntimeFailure("The downloaded update image could not be opened to confirm its "
                             "version. The update was not installed.");
    }
    const auto points = _mount_points(attached.stdout_text.value_or(""));
    // Whatever happens below, nothing stays mounted.
    struct DetachAll {
        // References, not copies: points has to be declared before detach, so that it is destroyed
        // after it and still exists when the destructor runs.
        const std::vector<std::string>& points;
        const MacTools& tools;
        ~DetachAll() { detach_all(points, tools); }
    } detach{points, tools};
    if (points.empty()) {
        throw RuntimeFailure("The downloaded update image did not mount, so its version could "
                             "not be confirmed. The update was not installed.");
    }
    std::optional<std::string> version;
    // The first mount point that gives a version decides; later ones are not looked at.
    for (const auto& point : points) {
        version = _bundled_app_version(point);
        if (version)
            break;
    }
    if (!version) {
        throw RuntimeFailure("The downloaded update does not contain a readable app version, so "
                             "it cannot be confirmed as newer. The update was not installed.");
    }
    // The installed version goes first and the one found in the image second. A throw here still
    // detaches the volumes, as the stack unwinds through detach.
    if (!is_newer(current, *version)) {
        throw RuntimeFailure(fmt::format(
            "The downloaded update contains Elvora {}, which is not newer than the installed "
            "{}. A genuine but outdated release could be replayed by a compromised update "
            "server, so the update was refused.",
            *version, current));
    }
}

}  // namespace elvora::updates
