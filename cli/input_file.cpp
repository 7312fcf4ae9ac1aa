/*
 * Opens a file or standard input, notes a regular file's size at that time, and reads the bytes
 * forward with stdio, either in pieces or all at once under a size limit.
 */
#include "cli/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/cli_error.h"

namespace xkvcli {

InputFile::InputFile(const std::string& path)
    : name_(path == "-" ? std::string("standard input") : path) {
  if (path == "-") {
    f_ = stdin;
    return;
  }
  std::error_code ec;
  // On some systems fopen opens a folder and only the first read fails, so folders are refused by
  // name here.
  if (std::filesystem::is_directory(path, ec)) Failure("cannot read " + name_ + ": it is a folder");
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) Failure("cannot read " + name_ + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) size_ = std::uint64_t(st.st_size);
}

InputFile::~InputFile() {
  if (f_ != stdin) std::fclose(f_);
}

std::size_t InputFile::Read(void* out, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t got = std::fread(out, 1, n, f_);
  if (got < n && std::ferror(f_)) Failure("cannot read " + name_ + ": " + std::strerror(errno));
  return got;
}

void InputFile::ReadRest(std::string& bytes, std::uint64_t limit, const std::string& limitText) {
  if (size_) {
    if (*size_ > limit) TooLarge(limitText);
    bytes.reserve(static_cast<std::size_t>(*size_));
  }
  char buffer[65536];
  while (const std::size_t n = Read(buffer, sizeof buffer)) {
    // A pipe has no size and a file may have grown since it was opened, so the limit is tested
    // again before each block is appended.
    if (bytes.size() + n > limit) TooLarge(limitText);
    bytes.append(buffer, n);
  }
}

void InputFile::TooLarge(const std::string& limitText) const {
  Failure("cannot read " + name_ + ": larger than " + limitText);
}

}  // namespace xkvcli
