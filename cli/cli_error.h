// How a command ends early: one line for standard error and an exit status.
#pragma once
#include <stdexcept>
#include <string>

namespace xkvcli {

constexpr int kExitFailure = 1;  // the work could not be done
constexpr int kExitUsage = 2;    // the command line itself is wrong

struct CliError : std::runtime_error {
  CliError(int s, const std::string& message, bool asIs = false)
      : std::runtime_error(message), status(s), bare(asIs) {}
  int status;
  bool bare;  // printed as it stands, without the program's name (host exceptions)
};

// A method that returns a picture returned nil.
struct NilResult : CliError {
  explicit NilResult(const std::string& message) : CliError(kExitFailure, message) {}
};

[[noreturn]] inline void UsageError(const std::string& message) {
  throw CliError(kExitUsage, message);
}
[[noreturn]] inline void Failure(const std::string& message) {
  throw CliError(kExitFailure, message);
}

}  // namespace xkvcli
