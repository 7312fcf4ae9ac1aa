// An input file ("-" is standard input), open for reading; every failure
// names it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace xkvcli {

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& name() const { return name_; }
  // The size of a regular file (not of standard input, which may be a pipe).
  const std::optional<std::uint64_t>& size() const { return size_; }

  // Up to n bytes; fewer only at the end of the file.
  std::size_t Read(void* out, std::size_t n);
  // Appends the rest of the file to bytes, which may grow to `limit` bytes.
  void ReadRest(std::string& bytes, std::uint64_t limit, const std::string& limitText);
  // Fails: "cannot read NAME: larger than " + limitText.
  [[noreturn]] void TooLarge(const std::string& limitText) const;

 private:
  std::string name_;
  std::FILE* f_ = nullptr;
  std::optional<std::uint64_t> size_;
};

}  // namespace xkvcli
