// Reads a library's version resource as Windows shows it (GetFileVersionInfo)
// and fails unless it names the expected version and carries a product name,
// a description, a copyright line naming the licence and the file's own
// name. Usage: xkvpic_version_check FILE VERSION
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Matches the start of the structure VerQueryValueA returns for "\\", so field order and width
// must stay as they are; main checks the returned size against it before the cast.
struct FixedVersion {  // the leading numbers of the resource's fixed part
  DWORD signature, structVersion, fileMS, fileLS, productMS, productLS;
};

// Looks in one string table only, so strings stored under any other table key read as "". check
// fails on an empty value whatever it wants, which makes a missing string an error.
std::string Text(std::vector<char>& info, const char* name) {
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT size = 0;
  if (!VerQueryValueA(info.data(), path.c_str(), &value, &size) || size == 0) return "";
  return std::string(static_cast<const char*>(value));
}

std::string Dotted(DWORD ms, DWORD ls) {
  return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
         std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xkvpic_version_check FILE VERSION\n");
    return 2;
  }
  const char* file = argv[1];
  const std::string expected = argv[2];
  DWORD ignored = 0;
  const DWORD bytes = GetFileVersionInfoSizeA(file, &ignored);
  std::vector<char> info(bytes);
  if (bytes == 0 || !GetFileVersionInfoA(file, 0, bytes, info.data())) {
    std::fprintf(stderr, "%s: no version resource\n", file);
    return 1;
  }
  void* fixed = nullptr;
  UINT fixedSize = 0;
  if (!VerQueryValueA(info.data(), "\\", &fixed, &fixedSize) || fixedSize < sizeof(FixedVersion)) {
    std::fprintf(stderr, "%s: no fixed version information\n", file);
    return 1;
  }
  const FixedVersion* f = static_cast<const FixedVersion*>(fixed);
  const std::string numbers = expected + ".0";
  int failures = 0;
  auto check = [&](const char* what, const std::string& got, const std::string& want) {
    std::printf("%s: %s\n", what, got.c_str());
    if (want.empty() ? got.empty() : got != want) {
      std::fprintf(stderr, "%s: %s is \"%s\", expected %s\n", file, what, got.c_str(),
                   want.empty() ? "some text" : ("\"" + want + "\"").c_str());
      ++failures;
    }
  };
  check("file version (numbers)", Dotted(f->fileMS, f->fileLS), numbers);
  check("product version (numbers)", Dotted(f->productMS, f->productLS), numbers);
  check("FileVersion", Text(info, "FileVersion"), expected);
  check("ProductVersion", Text(info, "ProductVersion"), expected);
  check("ProductName", Text(info, "ProductName"), "xkvpic");
  check("FileDescription", Text(info, "FileDescription"), "");
  // The copyright line names the licence the releases are under.
  const std::string copyright = Text(info, "LegalCopyright");
  std::printf("LegalCopyright: %s\n", copyright.c_str());
  if (copyright.find("Copyright") == std::string::npos ||
      copyright.find("MIT License") == std::string::npos) {
    std::fprintf(stderr, "%s: LegalCopyright \"%s\" names no copyright and MIT License\n", file,
                 copyright.c_str());
    ++failures;
  }
  const std::string path = file;
  check("OriginalFilename", Text(info, "OriginalFilename"),
        path.substr(path.find_last_of("/\\") + 1));
  return failures == 0 ? 0 : 1;
}
