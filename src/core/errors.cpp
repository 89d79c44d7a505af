#include "core/errors.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace elvora {

std::string describe_command(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& arg : command) {
        if (!line.empty())
            line += ' ';
        bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\") == std::string::npos;
        line += plain ? arg : fmt::format("'{}'", arg);
    }
    return line;
}

namespace {

std::string last_lines(const std::string& text) {
    auto lines = split_lines(text);
    while (!lines.empty() && strip(lines.back()).empty())
        lines.pop_back();
    if (lines.empty())
        return "";
    return strip(lines.back());
}

std::string process_failure_message(int status, const std::vector<std::string>& command,
                                    const std::string& err) {
    std::string cause = status < 0 ? fmt::format("was killed by signal {}", -status)
                                   : fmt::format("exited with status {}", status);
    std::string message = fmt::format("Command {} {}", describe_command(command), cause);
    std::string detail = last_lines(err);
    if (!detail.empty())
        message += ": " + detail;
    return message;
}

}  // namespace

ProcessFailure::ProcessFailure(int status, std::vector<std::string> command, std::string out,
                               std::string err)
    : Error(process_failure_message(status, command, err)),
      status_(status),
      command_(std::move(command)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

ProcessFailure::ProcessFailure(std::string message, int status, std::vector<std::string> command,
                               std::string out, std::string err)
    : Error(std::move(message)),
      status_(status),
      command_(std::move(command)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

TimeoutError::TimeoutError(std::vector<std::string> command, double seconds, std::string out,
                           std::string err)
    : Error(fmt::format("Command {} timed out after {} seconds and was stopped",
                        describe_command(command), format_shortest(seconds))),
      command_(std::move(command)),
      seconds_(seconds),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

}  // namespace elvora
