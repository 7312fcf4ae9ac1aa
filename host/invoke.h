// Calls a registered plain C function with arguments known only at run time,
// through a function pointer of the right type: doubles are passed as doubles,
// every other argument as a pointer-sized word whose low 32 bits carry the
// value (both ABIs pass an int32 and such a word in the same place, and the
// callee reads only the low 32 bits).
#pragma once
#include <cstddef>
#include <cstdint>

namespace xkvhost {

struct Slot {
  bool isDouble = false;
  std::uintptr_t word = 0;
  double dbl = 0;
};

enum class ReturnKind { Void, Int32, Double, Pointer };  // Pointer: a pointer-sized word

struct Returned {
  std::int32_t i = 0;
  double d = 0;
  std::uintptr_t w = 0;
};

constexpr std::size_t kMaxCallSlots = 8;

namespace detail {

template <class R, class... A>
R Invoke(void* fn, const Slot* slots, std::size_t n, A... acc) {
  constexpr std::size_t k = sizeof...(A);
  if constexpr (k < kMaxCallSlots) {
    if (k < n) {
      if (slots[k].isDouble) return Invoke<R>(fn, slots, n, acc..., slots[k].dbl);
      return Invoke<R>(fn, slots, n, acc..., slots[k].word);
    }
  }
  return reinterpret_cast<R (*)(A...)>(fn)(acc...);
}

}  // namespace detail

// n must not exceed kMaxCallSlots.
inline Returned InvokeSlots(void* fn, ReturnKind kind, const Slot* slots, std::size_t n) {
  Returned r;
  switch (kind) {
    case ReturnKind::Void:
      detail::Invoke<void>(fn, slots, n);
      break;
    case ReturnKind::Int32:
      r.i = detail::Invoke<std::int32_t>(fn, slots, n);
      break;
    case ReturnKind::Double:
      r.d = detail::Invoke<double>(fn, slots, n);
      break;
    case ReturnKind::Pointer:
      r.w = detail::Invoke<std::uintptr_t>(fn, slots, n);
      break;
  }
  return r;
}

}  // namespace xkvhost
