// How a command ends early: one line for standard error and an exit status.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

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

// A word from the input as a message shows it: whole up to 60 characters,
// otherwise its first 60 and "...", so a huge word cannot make a huge message.
// Counts UTF-8 characters and never cuts one in two.
inline std::string Excerpt(std::string_view word) {
  constexpr std::size_t kShown = 60;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (++chars > kShown) return std::string(word.substr(0, i)) + "...";
  }
  return std::string(word);
}

}  // namespace xkvcli
