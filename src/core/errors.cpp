#include "core/errors.hpp"

#include <algorithm>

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

// The program by its name: the whole command line, with its temporary files, is for a log
// (the command line's --verbose shows it).
std::string program_name(const std::vector<std::string>& command) {
    if (command.empty())
        return "A program";
    const std::string& path = command.front();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Media files are handed over as "file:" URLs, which the programs quote back: the person
// reading the message knows the file by its path.
std::string without_file_urls(std::string text, const std::vector<std::string>& command) {
    std::vector<std::string> urls;
    for (const auto& arg : command) {
        if (arg.starts_with("file:") && arg.size() > 5)
            urls.push_back(arg);
    }
    // The longest first, so that a URL that begins another is not replaced inside it.
    std::sort(urls.begin(), urls.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& arg : urls) {
        const std::string path = arg.substr(5);
        for (auto at = text.find(arg); at != std::string::npos; at = text.find(arg, at + 1))
            text.replace(at, arg.size(), path);
    }
    return text;
}

std::string process_failure_message(int status, const std::vector<std::string>& command,
                                    const std::string& err) {
    std::string cause = status < 0 ? fmt::format("was killed by signal {}", -status)
                                   : fmt::format("exited with status {}", status);
    std::string message = fmt::format("{} {}", program_name(command), cause);
    std::string detail = without_file_urls(last_lines(err), command);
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
    : Error(fmt::format("{} timed out after {} seconds and was stopped", program_name(command),
                        format_shortest(seconds))),
      command_(std::move(command)),
      seconds_(seconds),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

}  // namespace elvora
