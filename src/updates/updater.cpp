/*
 * Finds, downloads and checks an update, leaving a finished package in the downloads folder.
 * fetch_update_info fetches the manifest, has its signature verified and returns an UpdateInfo
 * when the signed version is newer than the running one. download_and_verify takes that UpdateInfo
 * and relies on its hash, since it doesn't look at the manifest again. During the download curl's
 * callbacks share one Transfer and leave the reason for a stop in its refusal, which is read once
 * curl returns. The data stays in a temporary file until the hash and package checks pass, and is
 * then renamed to a name claimed for it.
 */
#include "updates/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/subprocess_tracker.hpp"
#include "updates/disk_image.hpp"
#include "updates/manifest_signature.hpp"

namespace elvora::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestCap = 1'048'576;
constexpr std::size_t kBlock = 65'536;
constexpr std::int64_t kMiB = 1'048'576;
#ifdef __APPLE__
constexpr const char* kExtension = ".dmg";  // a signed, notarized disk image
#else
constexpr const char* kExtension = ".deb";  // the Debian package of Elvora
#endif

// One deleter for the three kinds of thing curl hands out here, each with its own release call.
// Where curl declares CURL as void, a pointer to another type would convert to the first overload,
// so a new kind needs an overload of its own.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(char* text) const { curl_free(text); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string user_agent() {
    return "Elvora/" + config::APP_VERSION;
}

// A CURL handle with what both requests share: the agent, redirects, the time-out (0: none)
// and the certificate authorities.
std::unique_ptr<CURL, CurlDeleter> new_request(const std::string& address,
                                               const UpdateTrust& trust, double timeout_seconds) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw RuntimeFailure("Could not start an HTTPS request.");
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    // curl copies the strings it is given here, so the temporary may go at the end of the
    // statement.
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Redirects are followed, so the schemes are limited to keep one from leading to file or
    // another scheme curl knows. The download adds its own HTTPS test of the address finally
    // reached.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!trust.ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, trust.ca_file.c_str());
    return handle;
}

bool valid_utf8(const std::string& text) {
    return to_valid_utf8(text) == text;
}

// An address curl can't parse and a part it doesn't have both give an empty string, which fails
// the scheme test in _require_trusted_url. The flag lets an unknown scheme parse, so it can be
// compared like any other.
std::string url_part(const std::string& address, CURLUPart part) {
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, 0) != CURLUE_OK || text == nullptr)
        return {};
    std::unique_ptr<char, CurlDeleter> owned(text);
    return text;
}

std::string text_member(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

fs::path downloads_folder(const UpdateTrust& trust) {
    if (!trust.downloads.empty())
        return trust.downloads;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / "Downloads";
}

// The body of the manifest request, at most kManifestCap bytes.
struct ManifestRead {
    std::string body;
    // Set when more arrived than fits, which tells this deliberate stop from a real write error.
    bool capped = false;
};

size_t collect_manifest(char* data, size_t size, size_t count, void* user) {
    auto* read = static_cast<ManifestRead*>(user);
    const std::size_t n = size * count;
    // Never below zero, since no more than room is appended. With 1,000,000 bytes held, 48,576
    // still fit; a block of 65,536 is cut there and ends the transfer.
    const std::size_t room = kManifestCap - read->body.size();
    read->body.append(data, std::min(n, room));
    if (n > room) {
        read->capped = true;
        return 0;  // enough: stop the transfer
    }
    return n;
}

// The download's state as the transfer goes.
struct Transfer {
    // Lets the callbacks ask for the status and the address reached, so it must be set before the
    // transfer starts.
    CURL* handle = nullptr;
    int fd = -1;
    const UpdateTrust* trust = nullptr;
    // Bytes, for the progress text only: the manifest's size at first, then Content-Length if one
    // came.
    std::int64_t expected = 0;
    std::int64_t written = 0;
    std::int64_t content_length = -1;
    bool checked = false;  // the final response's address and size were checked
    std::string refusal;   // why the transfer was stopped
    const ProgressMessage* progress = nullptr;
    const std::function<bool()>* cancelled = nullptr;
    // Starts at construction, so time spent connecting counts as silence too.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// Judges the response that carries the file, once redirects are done. The refusal is caught and
// kept as text because an exception must not pass through curl's C code; the callbacks then return
// 0 to stop.
bool check_final_response(Transfer& t) {
    char* effective = nullptr;
    curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &effective);
    try {
        _require_trusted_url(effective != nullptr ? effective : "", "final download URL",
                             t.trust->allowed_hosts);
    } catch (const RuntimeFailure& e) {
        t.refusal = e.what();
        return false;
    }
    if (t.content_length >= 0) {
        t.expected = t.content_length;
        if (t.content_length > config::UPDATE_MAX_SIZE_BYTES) {
            t.refusal = fmt::format("Update file is implausibly large ({} MB) \u2014 aborting.",
                                    t.content_length / kMiB);
            return false;
        }
    }
    t.checked = true;
    return true;
}

// curl passes one header line per call, line end included and without a closing NUL. A status line
// starts a new response, and the blank line that ends its headers is the moment to check it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t.content_length = -1;  // a new response (after a redirect)
    } else if (ascii_lower(line).rfind("content-length:", 0) == 0) {
        if (auto n = parse_integer_text(line.substr(15)))
            t.content_length = *n;
    } else if (strip(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        // A 3xx response usually leads on to another, so the check waits for that one. If curl
        // doesn't follow it, its body reaches on_body, which makes the check before a byte is
        // written.
        if (status < 300 || status >= 400) {
            if (!check_final_response(t))
                return 0;
        }
    }
    return size * count;
}

// curl asks at least once a second, bytes or not: a transfer that has stalled is stopped,
// however long a slow but steady one takes.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (*t.cancelled && (*t.cancelled)()) {
        t.refusal = "Download cancelled.";
        return 1;
    }
    const std::chrono::duration<double> quiet = std::chrono::steady_clock::now() - t.last_data;
    if (quiet.count() <= t.trust->stall_seconds)
        return 0;
    t.refusal = fmt::format("Download failed: no data arrived for {:g} seconds.",
                            t.trust->stall_seconds);
    return 1;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.checked && !check_final_response(t))
        return 0;
    // Tested before writing, so the file stays within the limit even when Content-Length was
    // absent or wrong.
    if (t.written + static_cast<std::int64_t>(n) > config::UPDATE_MAX_SIZE_BYTES) {
        t.refusal = "Update download exceeded the maximum allowed size \u2014 aborting.";
        return 0;
    }
    // write may take fewer bytes than offered, and EINTR only means a signal came first, so the
    // loop goes on from done until the whole block is out.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(t.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            t.refusal = fmt::format("Download failed: {}", std::strerror(errno));
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    // Kept to see a MiB boundary crossed: from 1,000,000 to 1,060,000 the quotient goes from 0 to
    // 1, which reports. A block that stays within one MiB is silent.
    const std::int64_t before = t.written;
    t.written += static_cast<std::int64_t>(n);
    t.last_data = std::chrono::steady_clock::now();
    // About once per MiB: each time the total passes a whole MiB.
    if (t.expected > 0 && *t.progress && t.written / kMiB != before / kMiB) {
        (*t.progress)(fmt::format("Downloading... {}% ({:.1f}/{:.1f} MB)",
                                  t.written * 100 / t.expected,
                                  static_cast<double>(t.written) / kMiB,
                                  static_cast<double>(t.expected) / kMiB));
    }
    return n;
}

void report(const ProgressMessage& progress, const std::string& message) {
    if (progress)
        progress(message);
}

}  // namespace

UpdateTrust built_in_trust() {
    UpdateTrust trust;
    trust.public_key = config::UPDATE_PUBLIC_KEY;
    trust.check_url = config::UPDATE_CHECK_URL;
    trust.allowed_hosts = config::UPDATE_ALLOWED_HOSTS;
    trust.team_id = config::UPDATE_EXPECTED_TEAM_ID;
    return trust;
}

std::string get_current_version() {
    return config::APP_VERSION;
}

// Splits at the dots: 1.10.2 gives {1, 10, 2}. One part that isn't plain digits, an empty one
// included, makes the whole version {0}, so 1.4-beta, "1.4." and the empty text all rank lowest.
std::vector<std::int64_t> _parse_version(const std::string& version) {
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string part = version.substr(start, dot - start);
        const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        const auto number = digits ? parse_integer_text(part) : std::nullopt;
        if (!number)
            return {0};
        parts.push_back(*number);
        if (dot == version.size())
            return parts;
        start = dot + 1;
    }
}

// Numbers are compared, not text, so 1.10 is newer than 1.9. Equal versions aren't newer, nor is
// an unreadable one, which counts as {0}. By the prefix rule 1.4.0 is newer than 1.4.
bool is_newer(const std::string& current, const std::string& other) {
    return _parse_version(other) > _parse_version(current);  // element by element; prefix older
}

// False for an empty hash or a file that can't be opened as well as for a mismatch. The expected
// hash may be in upper case.
bool verify_sha256(const fs::path& file, const std::string& expected) {
    if (expected.empty())
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> block(8192);
    // The last read usually comes up short and fails, yet its bytes count: a file of 10,000 bytes
    // comes as 8,192 and then 1,808, which gcount catches.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex == ascii_lower(expected);
}

// Used both for the address in the manifest and for the one reached after redirects. The host is
// lowercased but the list isn't, so allowed_hosts must be in lower case, and a subdomain needs an
// entry of its own.
void _require_trusted_url(const std::string& address, const std::string& what,
                          const std::vector<std::string>& allowed_hosts) {
    if (ascii_lower(url_part(address, CURLUPART_SCHEME)) != "https") {
        throw RuntimeFailure(fmt::format("Download aborted \u2014 the {} is not HTTPS. This could "
                                         "indicate a server misconfiguration or a security issue.",
                                         what));
    }
    std::string host = ascii_lower(url_part(address, CURLUPART_HOST));
    if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
        throw RuntimeFailure(fmt::format(
            "Download aborted \u2014 the {} points to an unexpected host ({}). Updates are only "
            "accepted from: {}.",
            what, host.empty() ? "unknown" : host, fmt::join(allowed_hosts, ", ")));
    }
}

// Builds a name from the last part of the address and falls back to one made from the version.
// Given an extension without a slash, the result has none either, so it stays inside the folder it
// is joined to.
std::string _safe_package_filename(const std::string& address, const std::string& version,
                                   const std::string& extension) {
    std::string path = address;
    // Cut first, since a query may contain slashes that would mislead the search for the last
    // part.
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos)
        path.resize(cut);
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    std::string name = path.substr(path.find_last_of('/') == std::string::npos
                                       ? 0
                                       : path.find_last_of('/') + 1);
    // Works byte by byte: "my app.deb" becomes my_app.deb, and a letter of two UTF-8 bytes becomes
    // two underscores.
    for (char& c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!keep)
            c = '_';
    }
    const bool ends_right =
        name.size() >= extension.size() &&
        ascii_lower(name.substr(name.size() - extension.size())) == ascii_lower(extension);
    // A leading dot would hide the file. For version 1.4.0 and .deb the fallback is
    // Elvora_1.4.0.deb.
    if (name.empty() || name.front() == '.' || !ends_right) {
        std::string digits;
        for (char c : version) {
            if ((c >= '0' && c <= '9') || c == '.')
                digits += c;
        }
        name = fmt::format("Elvora_{}{}", digits.empty() ? "update" : digits, extension);
    }
    return name;
}

// Reserves a name by creating an empty file under it, so a later claim skips it. The caller must
// replace or remove that file. After the name itself come (1) to (99) before the extension:
// elvora_1.4.0.deb, then "elvora_1.4.0 (1).deb".
fs::path _claim_destination(const fs::path& folder, const std::string& name) {
    const auto dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 0; n < 100; ++n) {
        const fs::path candidate =
            folder / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
        // O_EXCL with O_NOFOLLOW: any entry already there, a link included, refuses the name.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST && errno != ELOOP)
            throw FileSystemError(fmt::format("Cannot create {}: {}", candidate.string(),
                                              std::strerror(errno)));
    }
    throw RuntimeFailure("Could not find a free filename for the update in Downloads.");
}

// Nothing means that checks are switched off or no newer version is offered; a failed request or a
// refused manifest throws.
std::optional<UpdateInfo> fetch_update_info(const UpdateTrust& trust, double timeout_seconds) {
    if (!config::UPDATE_CHECK_ENABLED)
        return std::nullopt;
    ManifestRead read;
    auto handle = new_request(trust.check_url, trust, timeout_seconds);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect_manifest);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &read);
    curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);
    const CURLcode result = curl_easy_perform(handle.get());
    // Stopping at the cap shows up as a write error, which isn't a failure here: what was kept
    // goes on to the signature check, and JSON cut short fails there.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && read.capped))
        throw RuntimeFailure(
            fmt::format("Could not reach update server: {}", curl_easy_strerror(result)));
    if (!valid_utf8(read.body))
        throw RuntimeFailure("Could not reach update server: the answer is not UTF-8 text");
    const auto payload = verify_signed_manifest(read.body, trust.public_key);
    if (!payload.contains("version"))
        throw RuntimeFailure("Update server response missing version field");
    // A version that is not text counts as (0): never newer, so no update.
    const std::string version = text_member(payload, "version");
    if (!is_newer(get_current_version(), version))
        return std::nullopt;
    UpdateInfo info;
    info.version = version;
    info.url = text_member(payload, "url");
    if (const auto size = payload.find("size_mb"); size != payload.end() && size->is_number()) {
        // Only a size a file could have: a negative or enormous one would not convert.
        const double megabytes = size->get<double>();
        // 1e12 MiB is about 1.05e18 bytes, which still fits 64 bits when download_and_verify
        // multiplies it out. Fractions are dropped: 45.7 becomes 45.
        if (megabytes >= 0 && megabytes < 1e12)
            info.size_mb = static_cast<std::int64_t>(megabytes);
    }
    info.sha256 = text_member(payload, "sha256");
    info.release_notes = text_member(payload, "release_notes");
    info.release_date = text_member(payload, "release_date");
    // Each member of the wrong type is taken as absent (its default).
    const auto required = payload.find("required");
    info.required = required != payload.end() && required->is_boolean() && required->get<bool>();
    return info;
}

// Debian's own name for the machine, such as amd64, which is what the Architecture field of a
// package uses. The output ends in a line break, hence the strip.
std::string machine_architecture() {
    subprocess_tracker::RunOptions options = subprocess_tracker::checked_capture(30, true);
    options.track = false;
    const auto result = subprocess_tracker::run_tracked({"dpkg", "--print-architecture"}, options);
    return strip(result.stdout_text.value_or(""));
}

// Returns only if the package has the expected name, suits this machine and is newer than current.
// The facts come from the package itself, so a manifest that names a newer version than its file
// holds is caught here.
void verify_package(const fs::path& package, const std::string& current,
                    const std::string& package_name) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = 120;
    options.track = false;  // a plain check, not part of a run
    // Asked for several fields, dpkg-deb prints each as "Name: value"; for a single one it would
    // print the bare value, which the loop below couldn't read.
    const auto result = subprocess_tracker::run_tracked(
        {"dpkg-deb", "--field", package.string(), "Package", "Version", "Architecture"}, options);
    if (result.returncode != 0) {
        const std::string detail = strip(result.stderr_text.value_or(""));
        throw RuntimeFailure(fmt::format(
            "The downloaded update is not a readable Debian package ({}). The update was not "
            "opened.",
            detail.empty() ? "dpkg-deb could not read it" : detail));
    }
    std::string name;
    std::string version;
    std::string architecture;
    for (const auto& line : split_lines(result.stdout_text.value_or(""))) {
        // Only the first colon splits, so a Debian epoch such as 1:2.0 stays whole in the value.
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const std::string value = strip(line.substr(colon + 1));
        if (key == "Package")
            name = value;
        else if (key == "Version")
            version = value;
        else if (key == "Architecture")
            architecture = value;
    }
    if (name != package_name) {
        throw RuntimeFailure(fmt::format("The downloaded update is the package \"{}\", not "
                                         "Elvora. The update was not opened.",
                                         name));
    }
    const std::string mine = machine_architecture();
    if (architecture != mine && architecture != "all") {
        throw RuntimeFailure(fmt::format("The downloaded update is built for {}, not for this "
                                         "computer ({}). The update was not opened.",
                                         architecture.empty() ? "an unknown system" : architecture,
                                         mine));
    }
    if (version.empty()) {
        throw RuntimeFailure("The downloaded update does not contain a readable version, so it "
                             "cannot be confirmed as newer. The update was not installed.");
    }
    // The version has to be plain dotted numbers: one with a Debian revision, as in 1.4.0-1,
    // counts as {0} and is refused.
    if (!is_newer(current, version)) {
        throw RuntimeFailure(fmt::format(
            "The downloaded update contains Elvora {}, which is not newer than the installed "
            "{}. A genuine but outdated release could be replayed by a compromised update "
            "server, so the update was refused.",
            version, current));
    }
}

// Blocks until the file is complete, calling progress and cancelled from within the transfer. A
// cancelled download ends as a RuntimeFailure like a failed one, with the temporary file removed.
fs::path download_and_verify(const UpdateInfo& update, const ProgressMessage& progress,
                             const UpdateTrust& trust, const std::function<bool()>& cancelled) {
    _require_trusted_url(update.url, "update URL", trust.allowed_hosts);
    const std::string filename = _safe_package_filename(update.url, update.version, kExtension);
    report(progress, fmt::format("Downloading {} ({}MB)...", filename, update.size_mb));

    const fs::path folder = downloads_folder(trust);
    // In the same folder as the result, so the later rename stays on one file system and happens
    // in one step.
    std::string temporary = (folder / ".Elvora_update_XXXXXX.part").string();
    // mkstemps writes the real name over the Xs in place; 5 is the length of ".part".
    const int fd = mkstemps(temporary.data(), 5);  // owner-only (0600), exclusive
    if (fd < 0) {
        throw RuntimeFailure(fmt::format("Download failed: cannot write in {}: {}",
                                         folder.string(), std::strerror(errno)));
    }
    Transfer transfer;
    transfer.fd = fd;
    transfer.trust = &trust;
    transfer.expected = update.size_mb * kMiB;
    transfer.progress = &progress;
    transfer.cancelled = &cancelled;
    bool fd_open = true;
    try {
        // No limit on the whole transfer (a large package on a slow link takes its time);
        // on_transfer_info ends one that stalls.
        auto handle = new_request(update.url, trust, 0.0);
        transfer.handle = handle.get();
        // curl calls the progress function only with NOPROGRESS off, and both the stall and the
        // cancel checks depend on it.
        curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(handle.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));
        const CURLcode result = curl_easy_perform(handle.get());
        // Read before curl's own result, which would say only that a write failed or a callback
        // aborted.
        if (!transfer.refusal.empty())
            throw RuntimeFailure(transfer.refusal);
        if (result != CURLE_OK)
            throw RuntimeFailure(fmt::format("Download failed: {}", curl_easy_strerror(result)));
        const bool closed = ::fsync(fd) == 0 && ::close(fd) == 0;
        fd_open = false;
        if (!closed)
            throw RuntimeFailure(fmt::format("Download failed: {}", std::strerror(errno)));
        if (update.sha256.empty()) {
            throw RuntimeFailure(
                "Download aborted \u2014 the update server did not provide a SHA256 hash for "
                "integrity verification. This could indicate a server misconfiguration or a "
                "security issue. The file has been deleted.");
        }
        report(progress, "Verifying download integrity...");
        if (!verify_sha256(temporary, update.sha256)) {
            throw RuntimeFailure(
                "Download integrity check failed \u2014 the file's SHA256 hash does not match "
                "the expected value. The download may be corrupted or tampered with. The file "
                "has been deleted. Try again later or download manually.");
        }
#ifdef __APPLE__
        report(progress, "Verifying code signature and notarization...");
        verify_dmg_authenticity(temporary, trust.team_id);
        report(progress, "Confirming the update is newer than this version...");
        verify_dmg_is_newer(temporary, get_current_version());
#else
        // Here the package's own fields stand where the Mac's signature and notarization do;
        // the SHA-256 the signed manifest names is what proves its origin.
        report(progress, "Verifying the package's name and architecture...");
        report(progress, "Confirming the update is newer than this version...");
        verify_package(temporary, get_current_version(), trust.package_name);
#endif
        // Claimed only after the checks pass, so a refused download leaves no empty file under the
        // final name.
        const fs::path destination = _claim_destination(folder, filename);
        // Replaces the empty file just claimed. The result keeps the temporary file's mode 0600,
        // not the 0644 of the claim.
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            // Saved first, since unlink may change errno.
            const int error = errno;
            ::unlink(destination.c_str());
            throw RuntimeFailure(fmt::format("Download failed: {}", std::strerror(error)));
        }
        report(progress, "Integrity verified.");
        return destination;
    } catch (const RuntimeFailure&) {
        if (fd_open)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    } catch (const std::exception& e) {
        if (fd_open)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw RuntimeFailure(fmt::format("Download failed: {}", e.what()));
    }
}

}  // namespace elvora::updates
