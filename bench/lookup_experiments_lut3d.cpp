// What makes the 3D look-up's AVX2 kernel (and the tint kernels, for
// comparison) faster in one program than in another: the plugin's own row
// kernel, called on buffers placed at chosen offsets within their 4 KiB
// pages, with the kernel's stack frame (where its blocks of node positions
// live) moved by chosen amounts, and its node copy at chosen places.
//
//   lookup_experiments_lut3d [--size=2048] [--rounds=N] [--sweep=stack|dst|src|nodes|all]
//                            [--stack=B] [--dst=B] [--src=B] [--nodes=B]
#include <alloca.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pixels/lut3d_rows.h"
#include "pixels/tint_rows.h"
#include "testsupport/contents.h"

namespace xkv {
// Times the 3D look-up's AVX2 row kernel over a square random picture while one placement at a
// time is varied, and prints the median of each setting. The options fill a Setup, which each
// sweep step copies and changes in one field. Time then has Fill write the inputs at those offsets
// before Padded shifts the stack and calls Rows. The World's blocks are shared by all the sweeps,
// so the inputs must be filled again whenever the source or nodes offset changes. Two further
// parts time freshly mapped destination pages, and the tint kernels against memcpy.
Level RunLevel() { return MachineLevel(); }
}  // namespace xkv

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  int size = 2048;
  // Bytes from the start of the World's blocks, and extra stack for Padded. A block offset must be
  // at most 8192, the spare room Pages adds; the sweeps stay below 4096.
  std::size_t srcOffset = 0, dstOffset = 0, nodesOffset = 0, stackPad = 0;
};

// Page-aligned blocks with room for any offset.
std::uint8_t* Pages(std::size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, bytes + 8192)) std::abort();
  // Writing the whole block also makes the system back its pages now, so first-touch page faults
  // do not fall into a timed run.
  std::memset(p, 0, bytes + 8192);
  return static_cast<std::uint8_t*>(p);
}

// Owns its three blocks and frees them at the end. It must be passed by reference: an implicit
// copy would hold the same pointers and free them a second time.
struct World {
  int size;
  std::uint8_t *srcBlock, *dstBlock, *nodesBlock;
  std::vector<double> table;
  explicit World(int s) : size(s), table(xkv::kLutEntries) {
    const std::size_t bytes = std::size_t(s) * s * 4;
    srcBlock = Pages(bytes);
    dstBlock = Pages(bytes);
    nodesBlock = Pages(sizeof(xkv::Lut3DNodes));
    // Node values in hundredths from 0 to 255.99: a remainder of 12345 becomes 123.45.
    for (int i = 0; i < xkv::kLutEntries; ++i) table[i] = (xkvtest::Mix(i) % 25600) / 100.0;
  }
  ~World() {
    std::free(srcBlock);
    std::free(dstBlock);
    std::free(nodesBlock);
  }
};

// Writes the source pixels and the node copy where the Setup places them; the destination needs no
// filling, as the kernel overwrites it.
void Fill(World& w, const Setup& s) {
  std::uint8_t* src = w.srcBlock + s.srcOffset;
  for (std::size_t i = 0; i < std::size_t(w.size) * w.size; ++i) {
    const std::uint32_t p = xkvtest::RandomWord(i);
    // Copied as bytes because the source offset need not be a multiple of 4.
    std::memcpy(src + 4 * i, &p, 4);
  }
  xkv::FillLut3DNodes(w.table.data(),
                      *reinterpret_cast<xkv::Lut3DNodes*>(w.nodesBlock + s.nodesOffset));
}

// Kept out of line so that its frame, and the kernel's below it, lie beneath the block that Padded
// allocates.
__attribute__((noinline)) void Rows(World& w, const Setup& s, xkv::Lut3DRowKernel k) {
  const auto& t = xkv::Lut3DInterpolation();
  const auto& n = *reinterpret_cast<const xkv::Lut3DNodes*>(w.nodesBlock + s.nodesOffset);
  // At the default size a row is 2048 * 4 = 8192 bytes, two whole pages, so every row starts at
  // the same place within its page as the first. A size that is not a multiple of 1024 makes the
  // rows drift.
  const std::size_t row = std::size_t(w.size) * 4;
  for (int y = 0; y < w.size; ++y)
    k(t, w.table.data(), n, w.dstBlock + s.dstOffset + row * y, w.srcBlock + s.srcOffset + row * y,
      w.size);
}

// The kernel's frame moved down the stack by `pad` bytes.
__attribute__((noinline)) void Padded(World& w, const Setup& s, xkv::Lut3DRowKernel k) {
  // The extra 16 bytes keep the block non-empty at a pad of 0, so the write to its first byte
  // stays valid.
  volatile char* pad = static_cast<char*>(alloca(s.stackPad + 16));
  pad[0] = 0;
  Rows(w, s, k);
  // Using the block after the call keeps it alive until Rows returns, and keeps the call from
  // becoming a jump that gives up this frame first.
  asm volatile("" : : "r"(pad) : "memory");
}

// Needs at least one round. The first run is not timed: it warms the caches after Fill.
double Time(World& w, const Setup& s, xkv::Lut3DRowKernel k, int rounds) {
  Fill(w, s);
  std::vector<double> ms;
  Padded(w, s, k);
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    Padded(w, s, k);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // The median, which a single disturbed round hardly moves: of 7 sorted times, index 3. An even
  // number of rounds takes the upper of the middle two.
  return ms[ms.size() / 2];
}

// Where the kernel's stack frame is, for the report: a local of a function
// called where Rows is.
__attribute__((noinline)) std::uintptr_t Here() {
  char here;
  asm volatile("" : : "r"(&here) : "memory");
  return reinterpret_cast<std::uintptr_t>(&here);
}
// Must allocate just as Padded does, so that Here's local moves with the pad as the kernel's frame
// does. The result shows the shift between steps rather than the frame's exact address.
__attribute__((noinline)) std::uintptr_t FrameAt(const Setup& s) {
  volatile char* pad = static_cast<char*>(alloca(s.stackPad + 16));
  pad[0] = 0;
  const std::uintptr_t at = Here();
  asm volatile("" : : "r"(pad) : "memory");
  return at;
}

// Each round into a destination of fresh pages (mapped for the round, as a
// new picture of a host whose allocator maps large blocks), against the
// same destination kept warm; and with the node copy refilled each round,
// as Run does.
void Fresh(World& w, const Setup& base, xkv::Lut3DRowKernel k, int rounds) {
  const std::size_t bytes = std::size_t(w.size) * w.size * 4;
  Fill(w, base);
  std::vector<double> warm, fresh, refill;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    Rows(w, base, k);
    warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Anonymous pages get memory only when first touched, so the timed Rows below pays for their
    // page faults.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    std::uint8_t* keep = w.dstBlock;
    w.dstBlock = static_cast<std::uint8_t*>(p);
    Setup s = base;
    // The mapping is exactly as long as the picture, with no spare room for an offset.
    s.dstOffset = 0;
    start = Clock::now();
    Rows(w, s, k);
    fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Put back before the mapping goes: the refill run writes to the warm block, and World's
    // destructor must free that block, not the mapping.
    w.dstBlock = keep;
    munmap(p, bytes);
    start = Clock::now();
    xkv::FillLut3DNodes(w.table.data(),
                        *reinterpret_cast<xkv::Lut3DNodes*>(w.nodesBlock + base.nodesOffset));
    Rows(w, base, k);
    refill.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (auto* v : {&warm, &fresh, &refill}) std::sort(v->begin(), v->end());
  std::printf("\nwarm destination %.3f ms, fresh pages %.3f ms, warm with nodes refilled %.3f ms\n",
              warm[rounds / 2], fresh[rounds / 2], refill[rounds / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  Setup base;
  int rounds = 7;
  std::string sweep = "all";
  for (int i = 1; i < argc; ++i) {
    // Stores the number if the argument starts with the name, and otherwise leaves the variable
    // alone. Base 0 also takes hexadecimal: --size=0x400 gives 1024.
    auto value = [&](const char* name, auto& out) {
      const std::size_t n = std::strlen(name);
      if (std::strncmp(argv[i], name, n) == 0) out = std::strtoul(argv[i] + n, nullptr, 0);
    };
    value("--size=", base.size);
    value("--rounds=", rounds);
    value("--stack=", base.stackPad);
    value("--dst=", base.dstOffset);
    value("--src=", base.srcOffset);
    value("--nodes=", base.nodesOffset);
    if (std::strncmp(argv[i], "--sweep=", 8) == 0) sweep = argv[i] + 8;
  }
  World w(base.size);
  const xkv::Lut3DRowKernel kernel = xkv::Lut3DRowAvx2;
  std::printf("%d x %d random, AVX2 kernel; offsets are bytes within a 4 KiB page\n", base.size,
              base.size);
  auto report = [&](const char* what, auto set, std::size_t step, std::size_t end) {
    std::printf("\n%s sweep (others: src %zu, dst %zu, nodes %zu, stack pad %zu)\n", what,
                base.srcOffset, base.dstOffset, base.nodesOffset, base.stackPad);
    double lo = 1e9, hi = 0;
    // The end is left out: steps of 256 up to 4096 give 16 settings, 0 to 3840. The swept field's
    // value from the command line is replaced; the other fields keep theirs.
    for (std::size_t off = 0; off < end; off += step) {
      Setup s = base;
      set(s, off);
      const double ms = Time(w, s, kernel, rounds);
      lo = std::min(lo, ms), hi = std::max(hi, ms);
      std::printf("  %-6s %5zu  frame %% 4096 = %4zu  dst %% 4096 = %4zu  %8.3f ms\n", what, off,
                  std::size_t(FrameAt(s) % 4096),
                  std::size_t(reinterpret_cast<std::uintptr_t>(w.dstBlock + s.dstOffset) % 4096),
                  ms);
    }
    std::printf("  range %.3f .. %.3f ms\n", lo, hi);
  };
  if (sweep == "stack" || sweep == "all")
    report(
        "stack", [](Setup& s, std::size_t o) { s.stackPad = o; }, 256, 4096);
  if (sweep == "dst" || sweep == "all")
    report(
        "dst", [](Setup& s, std::size_t o) { s.dstOffset = o; }, 256, 4096);
  if (sweep == "src" || sweep == "all")
    report(
        "src", [](Setup& s, std::size_t o) { s.srcOffset = o; }, 512, 4096);
  if (sweep == "nodes" || sweep == "all")
    report(
        "nodes", [](Setup& s, std::size_t o) { s.nodesOffset = o; }, 512, 4096);
  if (sweep == "fresh" || sweep == "all") Fresh(w, base, kernel, rounds);
  if (sweep == "tint" || sweep == "all") {
    // The tint kernels beside memcpy, warm, sepia-like settings that clamp.
    Setup s = base;
    Fill(w, s);
    const std::size_t bytes = std::size_t(w.size) * w.size * 4;
    const xkv::TintSettings k{0.299, 0.587, 0.114, 1.25, 1.05, 0.8};
    struct Entry {
      const char* name;
      xkv::TintRowKernel kernel;
    } entries[] = {{"scalar", xkv::TintRowScalar},
                   {"sse2", xkv::TintRowSse2},
                   {"avx2", xkv::TintRowAvx2},
                   {"avx512", xkv::TintRowAvx512}};
    // One list of times for each entry above; the 4 here and in the loops must follow the table's
    // length.
    std::vector<double> floor, each[4];
    // Round 0 only warms up and is not recorded, so 7 rounds make 8 passes.
    for (int r = 0; r < rounds + 1; ++r) {
      auto start = Clock::now();
      std::memcpy(w.dstBlock, w.srcBlock, bytes);
      if (r)
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      for (int e = 0; e < 4; ++e) {
        start = Clock::now();
        for (int y = 0; y < w.size; ++y)
          entries[e].kernel(w.dstBlock + std::size_t(y) * w.size * 4,
                            w.srcBlock + std::size_t(y) * w.size * 4, w.size, k);
        if (r)
          each[e].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    std::sort(floor.begin(), floor.end());
    const double f = floor[floor.size() / 2];
    std::printf("\ntint, %d x %d random: memcpy %.3f ms\n", w.size, w.size, f);
    for (int e = 0; e < 4; ++e) {
      std::sort(each[e].begin(), each[e].end());
      const double ms = each[e][each[e].size() / 2];
      // The last column is the time relative to memcpy: 3 ms against 1.5 ms prints 2.00.
      std::printf("  %-8s %8.3f ms %6.2f x floor\n", entries[e].name, ms, ms / f);
    }
  }
  // Not part of "all": a single measurement at exactly the offsets given on the command line.
  if (sweep == "one") {
    Setup s = base;
    std::printf("one: %.3f ms\n", Time(w, s, kernel, rounds));
  }
  return 0;
}
