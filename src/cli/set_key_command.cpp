#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/text.hpp"
#include "system/keychain.hpp"

namespace elvora::cli {

namespace {

// Turns terminal echo off while the key is typed, and back on however the read ends.
class EchoOff {
  public:
    EchoOff() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            std::fputs("\n", stderr);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

// Stores the Gemini API key, read from standard input so that it never shows in the process
// list or the shell's history.
class SetKeyCommand : public Command {
  public:
    void add_options(CLI::App&) override {}
    int run(Interrupts&) override {
        if (isatty(STDIN_FILENO))
            std::fputs("Gemini API key: ", stderr);
        std::string line;
        {
            EchoOff echo_off;
            std::getline(std::cin, line);
        }
        const std::string key = strip(line);
        if (key.empty()) {
            std::fputs("ERROR: Please enter a key.\n", stderr);
            return 1;
        }
        keychain::save_api_key(key);
        std::fputs("Saved the Gemini API key in the key store.\n", stderr);
        return 0;
    }
};

}  // namespace

std::unique_ptr<Command> make_set_key_command() {
    return std::make_unique<SetKeyCommand>();
}

}  // namespace elvora::cli
