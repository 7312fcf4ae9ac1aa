// Files as the tool reads and writes them: inputs read whole or straight
// into their storage, within a size limit, and outputs that appear all
// together or not at all. Every failure names the file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/formats/image.h"

namespace xkvcli {

// An input file ("-" is standard input), open for reading.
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
  std::FILE* stream() const { return f_; }
  // Fails: "cannot read NAME: larger than " + limitText.
  [[noreturn]] void TooLarge(const std::string& limitText) const;

 private:
  std::string name_;
  std::FILE* f_ = nullptr;
  std::optional<std::uint64_t> size_;
};

// An input file as a reader's bytes, from its start; its first bytes can be
// looked at before reading begins. A regular file can go back (Seek).
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  // The first `n` bytes (fewer in a shorter file), without reading them.
  const std::string& Head(std::size_t n);
  std::size_t Read(void* out, std::size_t n) override;
  bool Seek(std::uint64_t offset) override;
  std::uint64_t Tell() const override { return at_; }
  std::optional<std::uint64_t> Size() const override { return file_.size(); }

 private:
  InputFile file_;
  std::string head_;
  std::uint64_t at_ = 0, fileAt_ = 0;  // where the reader is, and the stream
};

// A picture file named with a page or frame, as "FILE[N]" (N from 0): the
// name as given when a file of that name exists (or it ends in no "[N]"),
// else FILE when that exists ("-" always does: standard input), with page N.
// `exists` says whether a file is there, by the name as given.
struct PagedName {
  std::string file;
  std::optional<std::int32_t> page;  // none: the name as given
};
PagedName SplitPage(const std::string& given,
                    const std::function<bool(const std::string&)>& exists);

// The whole file ("-" is standard input), at most 1 GiB. Fails naming the
// file. When `head` is given, it sees the first headSize bytes (fewer in a
// shorter file) before the rest is read, and may fail.
std::string ReadFileBytes(const std::string& path, std::size_t headSize = 0,
                          const std::function<void(const std::string&)>& head = {});
// Reads the whole file into the storage that `storage` gives for its size:
// a regular file straight into it, after its size is checked against `limit`
// (the error line says "larger than " + limitText).
void ReadFileInto(const std::string& path, std::uint64_t limit, const std::string& limitText,
                  const std::function<std::uint8_t*(std::size_t)>& storage);

// Output files that appear all together or not at all. Add writes each file
// to a temporary name in its target's folder and syncs it to the disk ("-",
// standard output, is kept for Commit); Commit writes standard output, then
// renames every file into place, putting back the files already replaced if
// a rename fails. Until then no file is replaced: an exception, the
// destructor, or SIGINT, SIGTERM, SIGHUP or SIGPIPE removes every temporary
// file. A replaced file keeps its permissions, and a symbolic link is written
// through to its target.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();
  void Add(const std::string& path, std::string bytes);
  // The file's bytes as `write` hands them to the sink, as it goes.
  void Add(const std::string& path, const std::function<void(ByteSink&)>& write);
  void Commit();

 private:
  struct Staged {
    std::string path;    // as given, for messages
    std::string target;  // the file replaced: path through its symbolic links
    std::string temp, backup;
    int slot = -1;  // where a signal handler finds the temporary name
    // What target was when the renames began: absent, kept under the
    // backup name, or there but not kept.
    enum class Before { None, Linked, Unkept } before = Before::None;
  };
  std::vector<Staged> staged_;
  std::optional<std::string> stdout_;
};
// Flushes std::cout; fails if anything written to it has not gone out.
void FlushStandardOutput();

// Removes the files that process `pid` staged for `path` and left behind
// when it died (its temporary file, and the replaced file kept while
// renaming), for the process that outlives it.
void RemoveStaged(const std::string& path, long pid);

// One file through OutputFiles: absent, as it was, or complete.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace xkvcli
