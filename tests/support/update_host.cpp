/*
 * Runs an HTTPS server on a loopback port in a background thread, and makes the things an update
 * test publishes there: signed manifests, small Debian packages and SHA-256 digests. A test signs
 * its manifest text with a generated key and hands the results to the host, which keeps them in a
 * map by request path. The server's handler looks each GET up in that map, so the map is shared
 * between threads and is touched only under the mutex.
 */
#include "support/update_host.hpp"

#include <chrono>
#include <fstream>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "updates/manifest_signature.hpp"

namespace elvora::test {

namespace fs = std::filesystem;

namespace {

EVP_PKEY* as_key(void* key) {
    return static_cast<EVP_PKEY*>(key);
}

}  // namespace

// The context serves only the generation; the key itself passes to key_, which owns it until the
// destructor frees it.
Ed25519Key::Ed25519Key() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_keygen(context, &key) != 1)
        throw std::runtime_error("could not make an Ed25519 key");
    EVP_PKEY_CTX_free(context);
    key_ = key;
}

Ed25519Key::~Ed25519Key() {
    EVP_PKEY_free(as_key(key_));
}

std::string Ed25519Key::public_key_base64() const {
    // An Ed25519 public key is 32 raw bytes, encoded here without any PEM or DER wrapping.
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(as_key(key_), raw.data(), &length);
    raw.resize(length);
    return updates::encode_base64(raw);
}

std::vector<std::uint8_t> Ed25519Key::sign(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL signs with
    // it only in one call over the whole message. length goes in as the room available, 64, and
    // comes back as the bytes written.
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, as_key(key_)) != 1 ||
        EVP_DigestSign(context, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("could not sign");
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

std::string Ed25519Key::sign_base64(const std::string& message) const {
    return updates::encode_base64(sign(message));
}

// The null cipher and passphrase leave the PEM unencrypted, so a program can load it without a
// prompt.
void Ed25519Key::write_private_pem(const fs::path& path) const {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr || PEM_write_PrivateKey(out, as_key(key_), nullptr, nullptr, 0, nullptr,
                                               nullptr) != 1)
        throw std::runtime_error("could not write the private key");
    std::fclose(out);
}

std::string signed_manifest(const Ed25519Key& key, const nlohmann::json& payload,
                            const nlohmann::json& legacy) {
    // The payload travels as a string, not as nested JSON, so the signature covers exact bytes and
    // a reader need not rebuild them. A payload {"a":1} becomes MANIFEST_DOMAIN followed by
    // {"a":1}. The legacy fields stay beside it, outside the signature; a "signed" or "signature"
    // among them is overwritten.
    const std::string signed_text = std::string(updates::MANIFEST_DOMAIN) + payload.dump();
    nlohmann::json manifest = legacy;
    manifest["signed"] = signed_text;
    manifest["signature"] = key.sign_base64(signed_text);
    return manifest.dump(2);
}

void build_package(const fs::path& deb, const std::string& name, const std::string& version,
                   const std::string& architecture) {
    TempDir tree;
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/doc" / name);
    write_file(tree / "DEBIAN/control",
               fmt::format("Package: {}\nVersion: {}\nArchitecture: {}\nMaintainer: Test "
                           "<test@example.invalid>\nDescription: a package for update tests\n",
                           name, version, architecture));
    write_file(tree / "usr/share/doc" / name / "README", "made by a test\n");
    // --root-owner-group records root as the owner of the packaged files, though the test's user
    // made them. The staging tree goes when the function returns; only deb remains.
    const auto result = run_program({"dpkg-deb", "--root-owner-group", "--build",
                                     tree.path().string(), deb.string()});
    if (result.status != 0)
        throw std::runtime_error("dpkg-deb could not build the package: " + result.err);
}

std::string sha256_hex(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two padded digits per byte keep leading zeros: byte 10 gives "0a", and 32 bytes give 64
    // characters.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

UpdateHost::UpdateHost() {
    certificate_ = dir_ / "localhost.pem";
    const fs::path key = dir_ / "localhost.key";
    const auto made = run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext",
         "basicConstraints=critical,CA:TRUE", "-keyout", key.string(), "-out",
         certificate_.string()});
    if (made.status != 0)
        throw std::runtime_error("openssl could not make the test certificate: " + made.err);
    server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key.c_str());
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        // The entry is copied under the lock and answered after it is released, so a slow chunked
        // body never holds up serve(). When several options are set, a redirect wins over a
        // claimed length, and that over chunking.
        HostedFile file;
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(request.path);
            if (it == files_.end()) {
                response.status = 404;
                return;
            }
            file = it->second;
        }
        if (!file.redirect.empty()) {
            response.set_redirect(file.redirect);
            return;
        }
        // Zero counts as a claim too; only a negative value means none.
        if (file.claimed_length >= 0) {
            response.set_header("Content-Length", std::to_string(file.claimed_length));
            response.set_content_provider(
                static_cast<std::size_t>(file.claimed_length), "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink&) {
                    return false;  // the header only: the connection ends without a body
                });
            return;
        }
        if (file.chunked) {
            // The provider runs after this handler has returned, so it shares ownership of the
            // body instead of pointing into the local file.
            auto body = std::make_shared<std::string>(file.body);
            response.set_chunked_content_provider(
                "application/octet-stream",
                [body, block = file.block_bytes, pause = file.pause_ms](std::size_t offset,
                                                                      httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                    // offset counts the bytes already sent. A body of 10 with blocks of 4 goes out
                    // as 4, 4 and 2, with a pause before each; the call at offset 10 then ends the
                    // stream.
                    const std::size_t n = std::min<std::size_t>(block, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
            return;
        }
        response.set_content(file.body, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port the system picked is known to base_url()
    // at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the update host could not listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls each millisecond, for at most 10 s, until the thread is accepting connections.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// listen_after_bind() returns only once the server is stopped, so stop() must come before the
// join. The thread uses this object, so it has to end before the members go.
UpdateHost::~UpdateHost() {
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string UpdateHost::base_url() const {
    return "https://localhost:" + std::to_string(port_);
}

// May be called while the server runs; a second call for a path replaces its answer for later
// requests.
void UpdateHost::serve(const std::string& path, HostedFile file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
}

void UpdateHost::serve_file(const std::string& path, const fs::path& file) {
    // The content is read now, so later changes to the file on disk are not served.
    serve(path, HostedFile{read_file(file), "", false, -1});
}

}  // namespace elvora::test
