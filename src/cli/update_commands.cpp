// Commands for administrators and scripts: ask the update host whether a newer Elvora is out,
// and check a publisher's manifest file.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"
#include "updates/manifest_signature.hpp"
#include "updates/updater.hpp"

namespace elvora::cli {

namespace {

// Prints the newer version and, if there are any, its release notes. With no update it prints
// nothing, and both cases return 0, so a script has to look at the output and not at the exit
// code.
class CheckUpdateCommand : public Command {
  public:
    void add_options(CLI::App&) override {}
    int run(Interrupts&) override {
        const auto update = updates::fetch_update_info();
        if (!update)
            return 0;  // current: nothing to say
        std::printf("%s\n", update->version.c_str());
        if (!update->release_notes.empty())
            std::printf("%s\n", update->release_notes.c_str());
        return 0;
    }
};

// Reads the whole manifest file, hands it to verify_signed_manifest and prints the payload that
// comes back as indented JSON.
class VerifyManifestCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("FILE", file_, "The manifest (latest.json) as the update host serves it")
            ->required();
        app.add_option("--public-key", public_key_,
                       "Base64 of the Ed25519 public key to check against (default: the "
                       "built-in one); changes no setting");
    }
    int run(Interrupts&) override {
        // Binary mode rules out newline conversion, so the check gets the bytes as they are on
        // disk.
        std::ifstream in(file_, std::ios::binary);
        if (!in)
            throw NotFoundError(fmt::format("Cannot read the manifest {}", file_));
        std::ostringstream body;
        // An empty file sets the failbit of body, but str() still gives an empty string, which is
        // left to the verifier to judge.
        body << in.rdbuf();
        const auto payload = updates::verify_signed_manifest(body.str(), public_key_);
        std::printf("%s\n", payload.dump(2).c_str());
        return 0;
    }

  private:
    std::string file_;
    // Holds no value unless --public-key was given.
    std::optional<std::string> public_key_;
};

}  // namespace

std::unique_ptr<Command> make_check_update_command() {
    return std::make_unique<CheckUpdateCommand>();
}

std::unique_ptr<Command> make_verify_manifest_command() {
    return std::make_unique<VerifyManifestCommand>();
}

}  // namespace elvora::cli
