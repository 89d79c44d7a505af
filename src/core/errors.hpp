// The distinct kinds of failure. Each carries the user-facing message that the window and the
// command line show unchanged after "ERROR: ".
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace elvora {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bad input or an unsafe state; the message names the path and what fixes it.
class InputError : public Error {
  public:
    using Error::Error;
};

// A review document or a setting that does not pass its rules.
class ValidationError : public Error {
  public:
    using Error::Error;
};

// A program or file that is missing.
class NotFoundError : public Error {
  public:
    using Error::Error;
};

class FileSystemError : public Error {
  public:
    using Error::Error;
};

// Anything else that stops a step, including output that cannot be parsed.
class RuntimeFailure : public Error {
  public:
    using Error::Error;
};

class ParseError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// A checked child process exited with a non-zero status (or was killed by a signal,
// reported as the negative signal number).
class ProcessFailure : public Error {
  public:
    ProcessFailure(int status, std::vector<std::string> command, std::string out, std::string err);
    // The same failure told in a person's words; the command stays available for a log.
    ProcessFailure(std::string message, int status, std::vector<std::string> command,
                   std::string out, std::string err);
    int status() const { return status_; }
    const std::vector<std::string>& command() const { return command_; }
    const std::string& stdout_text() const { return stdout_; }
    const std::string& stderr_text() const { return stderr_; }

  private:
    int status_;
    std::vector<std::string> command_;
    std::string stdout_;
    std::string stderr_;
};

// A child process outlived its time limit; it has been killed and reaped.
class TimeoutError : public Error {
  public:
    TimeoutError(std::vector<std::string> command, double seconds, std::string out,
                 std::string err);
    const std::vector<std::string>& command() const { return command_; }
    double seconds() const { return seconds_; }
    const std::string& stdout_text() const { return stdout_; }
    const std::string& stderr_text() const { return stderr_; }

  private:
    std::vector<std::string> command_;
    double seconds_;
    std::string stdout_;
    std::string stderr_;
};

// The command as one readable line for messages: arguments with blanks are quoted.
std::string describe_command(const std::vector<std::string>& command);

}  // namespace elvora
