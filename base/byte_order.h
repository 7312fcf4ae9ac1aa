// Reading and writing little- and big-endian words in byte buffers, one byte
// at a time, so that alignment and the machine's own order do not matter.
#pragma once
#include <cstdint>
#include <string>

namespace xkv::base {

namespace detail {
inline const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }
inline unsigned char* Bytes(void* p) { return static_cast<unsigned char*>(p); }
}  // namespace detail

inline std::uint16_t LoadLE16(const void* p) {
  const unsigned char* b = detail::Bytes(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t LoadLE32(const void* p) {
  const unsigned char* b = detail::Bytes(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}
inline std::uint64_t LoadLE64(const void* p) {
  const unsigned char* b = detail::Bytes(p);
  return LoadLE32(b) | (std::uint64_t{LoadLE32(b + 4)} << 32);
}
inline std::uint16_t LoadBE16(const void* p) {
  const unsigned char* b = detail::Bytes(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t LoadBE32(const void* p) {
  const unsigned char* b = detail::Bytes(p);
  return (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

inline void StoreLE16(void* p, std::uint32_t v) {
  unsigned char* b = detail::Bytes(p);
  b[0] = v & 0xFF, b[1] = (v >> 8) & 0xFF;
}
inline void StoreLE32(void* p, std::uint32_t v) {
  unsigned char* b = detail::Bytes(p);
  for (int i = 0; i < 4; ++i) b[i] = (v >> (8 * i)) & 0xFF;
}
inline void StoreBE16(void* p, std::uint32_t v) {
  unsigned char* b = detail::Bytes(p);
  b[0] = (v >> 8) & 0xFF, b[1] = v & 0xFF;
}
inline void StoreBE32(void* p, std::uint32_t v) {
  unsigned char* b = detail::Bytes(p);
  for (int i = 0; i < 4; ++i) b[i] = (v >> (24 - 8 * i)) & 0xFF;
}

// The word's bytes as a string, for building files and fixtures.
inline std::string BE32Bytes(std::uint32_t v) {
  std::string s(4, '\0');
  StoreBE32(s.data(), v);
  return s;
}
inline std::string LE32Bytes(std::uint32_t v) {
  std::string s(4, '\0');
  StoreLE32(s.data(), v);
  return s;
}

}  // namespace xkv::base
