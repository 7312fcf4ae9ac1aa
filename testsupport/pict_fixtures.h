// The real pictures in tests/fixtures/pict and the pixels they were made from.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace xkvtest {

// A fixture's bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadFixture(const std::string& name) {
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of("/\\") + 1) + "../tests/fixtures/pict/" + name;
  std::vector<std::uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// The pixels the fixtures were made from (see tests/fixtures/pict/README).
inline std::uint32_t TrueColour(int x, int y) {
  if (x >= 9) return 0xC81040;
  return (((x * 37 + y * 11) & 255) << 16) | (((x * 5 + y * 70) & 255) << 8) |
         (((x ^ y) * 29) & 255);
}
inline const std::uint32_t kPalette[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x008000,
                                         0x0000FF, 0xFFFF00, 0x112233};
inline std::uint32_t Paletted(int x, int y) {
  return x >= 8 ? kPalette[5] : kPalette[(x / 2 + y) % 7];
}
inline std::uint32_t TrueWide(int x, int y) { return x < 200 ? TrueColour(x % 13, y) : 0x010203; }
inline std::uint32_t PalettedWide(int x, int y) {
  return x < 200 ? Paletted(x % 13, y) : kPalette[6];
}

struct Fixture {
  const char* file;
  int width, height;
  std::uint32_t (*pixel)(int, int);
};

inline void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }

inline const Fixture kFixtures[] = {
    {"ppm8_13x7.pict", 13, 7, Paletted},        // 8-bit, 1-byte counts
    {"ppm8_300x3.pict", 300, 3, PalettedWide},  // 2-byte counts
    {"im8_13x7.pict", 13, 7, Paletted},
    {"im32_13x7.pict", 13, 7, TrueColour},  // component planes
    {"im32_300x3.pict", 300, 3, TrueWide},
    {"im32alpha_13x7.pict", 13, 7, TrueColour},  // four planes
};

inline std::string FixtureTestName(const Fixture& f) {
  std::string n = f.file;
  n = n.substr(0, n.find('.'));
  for (char& c : n)
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) c = '_';
  return n;
}

}  // namespace xkvtest
