// For update tests: Ed25519 key pairs made in the test, signed manifests, Debian packages of
// "elvora" at any version, and a local HTTPS update host with a certificate for "localhost" and
// 127.0.0.1 (a second name, not an allowed host) made at test time, trusted through the test's
// own UpdateTrust, never the system's.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace httplib {
class SSLServer;
}

namespace elvora::test {

class Ed25519Key {
  public:
    Ed25519Key();
    ~Ed25519Key();
    Ed25519Key(const Ed25519Key&) = delete;
    Ed25519Key& operator=(const Ed25519Key&) = delete;
    std::string public_key_base64() const;
    std::vector<std::uint8_t> sign(const std::string& message) const;
    std::string sign_base64(const std::string& message) const;
    // The private key as PEM, for scripts/sign-manifest.
    void write_private_pem(const std::filesystem::path& path) const;

  private:
    void* key_;  // EVP_PKEY
};

// A manifest body: "signed" is the domain prefix and the payload's text, signed with key.
std::string signed_manifest(const Ed25519Key& key, const nlohmann::json& payload,
                            const nlohmann::json& legacy = nlohmann::json::object());

// A Debian package with these control fields, built with dpkg-deb.
void build_package(const std::filesystem::path& deb, const std::string& name,
                   const std::string& version, const std::string& architecture);

std::string sha256_hex(const std::filesystem::path& file);

// What the host answers on one path.
struct HostedFile {
    std::string body;
    std::string redirect;           // a Location to answer 302 with instead
    bool chunked = false;           // no Content-Length
    long long claimed_length = -1;  // a Content-Length header of this value, body not sent
    // With chunked: the body goes in blocks of this size, each after this pause.
    std::size_t block_bytes = 65536;
    int pause_ms = 0;
};

class UpdateHost {
  public:
    UpdateHost();
    ~UpdateHost();
    // https://localhost:PORT
    std::string base_url() const;
    int port() const { return port_; }
    const std::filesystem::path& certificate() const { return certificate_; }
    void serve(const std::string& path, HostedFile file);
    void serve_file(const std::string& path, const std::filesystem::path& file);

  private:
    TempDir dir_;
    std::filesystem::path certificate_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, HostedFile> files_;
};

}  // namespace elvora::test
