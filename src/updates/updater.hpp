// The update check and the download: the signed manifest names a newer version, its package is
// fetched over HTTPS from an allowed host into the Downloads folder under a temporary name,
// and only when its size, SHA-256, origin and version all check out is it given its final
// name. The program never installs it; the desktop's package installer opens it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace elvora::updates {

// The newer version a manifest announces.
struct UpdateInfo {
    std::string version;
    std::string url;
    std::int64_t size_mb = 0;
    std::string sha256;
    std::string release_notes;
    std::string release_date;
    bool required = false;
};

// Whom updates are trusted from. The program uses the built-in anchors; tests pass their own
// (a local host, their own key and certificate authority).
struct UpdateTrust {
    std::string public_key;
    std::string check_url;
    std::vector<std::string> allowed_hosts;
    std::string team_id;
    std::filesystem::path ca_file;     // extra certificate authorities; empty: the system's
    std::filesystem::path downloads;   // where packages go; empty: ~/Downloads
    std::string package_name = "elvora";
    double stall_seconds = 300;        // a download that brings no byte for this long fails
};
UpdateTrust built_in_trust();

using ProgressMessage = std::function<void(const std::string&)>;

// A newer version, nothing when current (or checking is off), a RuntimeFailure otherwise.
std::optional<UpdateInfo> fetch_update_info(const UpdateTrust& trust = built_in_trust(),
                                            double timeout_seconds = 5.0);
// The verified package's path in the Downloads folder, or a RuntimeFailure (nothing left).
// cancelled is asked about once a second while the transfer goes: true stops it
// ("Download cancelled.").
std::filesystem::path download_and_verify(const UpdateInfo& update,
                                          const ProgressMessage& progress = nullptr,
                                          const UpdateTrust& trust = built_in_trust(),
                                          const std::function<bool()>& cancelled = nullptr);

std::string get_current_version();
// Versions compare as sequences of numbers; one that does not parse is (0).
std::vector<std::int64_t> _parse_version(const std::string& version);
bool is_newer(const std::string& current, const std::string& other);
bool verify_sha256(const std::filesystem::path& file, const std::string& expected);

// Refuses (RuntimeFailure) an address that is not HTTPS on an allowed host.
void _require_trusted_url(const std::string& address, const std::string& what,
                          const std::vector<std::string>& allowed_hosts);
// The last path component made safe, or "Elvora_{version}{extension}".
std::string _safe_package_filename(const std::string& address, const std::string& version,
                                   const std::string& extension = ".deb");
// Creates the first free name of "name", "stem (1).ext" … "stem (99).ext" exclusively.
std::filesystem::path _claim_destination(const std::filesystem::path& folder,
                                         const std::string& name);

// This machine's package architecture ("amd64", …), from dpkg.
std::string machine_architecture();
// The package must be the expected one, for this machine, and strictly newer than current.
void verify_package(const std::filesystem::path& package, const std::string& current,
                    const std::string& package_name = "elvora");

}  // namespace elvora::updates
