// The benchmark cases, shared by the Google Benchmark runner (native) and the
// timing harness of the Windows DLL: every registered method, both class
// Runs and the baselines, each named METHOD/SIZE/CONTENT (with /LEVEL after
// it in a run whose kernels XKV_LEVEL caps), and the ratios to the baselines
// that every result carries.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace xkvbench {

using xkvhost::Host;
using xkvhost::Obj;
using xkvhost::Ref;

// A source picture with two companions of the same size and content (the
// second and third picture arguments of methods that take several).
struct Source {
  int size = 0;
  int depth = 32;
  std::string content;  // "random" or "photo"; 24-bit ones end in "24"
  std::string level;    // the kernels' level when capped (XKV_LEVEL), else empty
  Obj picture, other, third;
  std::size_t Bytes(Host& h) const;
  // "/SIZE/CONTENT", and "/LEVEL" when the level is capped.
  std::string Suffix() const {
    // Appended piece by piece: GCC 12 sees an overlap in "/" + a temporary string.
    std::string s(1, '/');
    s += std::to_string(size);
    s += '/';
    s += content;
    if (!level.empty()) s += '/', s += level;
    return s;
  }
};

// One benchmark. prepare makes what the calls need (outside the timing) and
// answers the call itself, or an empty function when the case cannot run;
// whatever it holds goes when the answer goes.
struct Case {
  std::string name;
  std::int64_t pixels = 0;
  std::function<std::function<void()>()> prepare;
  int size = 0;  // the source's side, for timing settings
  // Whether each call makes a result the size of the picture (a new picture,
  // a class's destination, the picture's bytes as a string): the cost of the
  // new-picture floor is then part of its time.
  bool newResult = false;
};

// Pictures for every size and content, in the order the cases use them.
// The sizes of a "--sizes=256,2048" argument.
std::vector<int> ParseSizes(const char* list);

// `level` names the kernels' level in the cases' names (empty: none).
std::vector<std::unique_ptr<Source>> MakeSources(Host& h, const std::vector<int>& sizes,
                                                 bool with24, const std::string& level = "");

// The baselines of the source, first: memcpy, floor (a new host picture with
// the pixels copied in), floor_fresh (a freshly mapped destination), read (a
// read-only pass over the words).
void AddBaselines(Host& h, const Source& s, std::vector<Case>& out);

// Every registered method on the source; 24-bit sources get a few only.
void AddMethods(Host& h, const Source& s, std::vector<Case>& out);

// Peers from other libraries (none when none was found at build time).
void AddPeers(Host& h, const Source& s, std::vector<Case>& out);

// Every case on every source, baselines of each source first; the peers
// unless told not to (they do not change with the plugin's level).
std::vector<Case> AllCases(Host& h, const std::vector<std::unique_ptr<Source>>& sources,
                           bool peers = true);

// Medians of the baselines by SIZE/CONTENT, and the ratios of a time to them.
class Baselines {
 public:
  // Notes a median when the name is a baseline's.
  void Note(const std::string& name, double time);
  // x_memcpy, x_floor, x_fresh and x_read for a benchmark's time (the same
  // unit as the baselines'), for those baselines that ran.
  std::map<std::string, double> Ratios(const std::string& name, double time) const;

 private:
  std::map<std::string, double> medians_;  // "memcpy/2048/random" -> time
};

// Maps a fresh, zeroed region of memory and gives it back (the cost of a
// new DIB section's pages).
void* MapFresh(std::size_t bytes);
void Unmap(void* p, std::size_t bytes);

}  // namespace xkvbench
