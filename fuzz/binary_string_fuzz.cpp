// Arbitrary bytes as a binary picture string, read through the host as
// REALbasic code would: no crash, no read outside the string, and nothing left
// behind in the host's books.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/host.h"

namespace {

constexpr const char* kRead = "BinaryStringtoPictureXKV(data as String) as Picture";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xkvhost::Host& host = xkvfuzz::TheHost();
  {
    // The host string holds exactly these bytes, so a read past them is seen.
    xkvhost::Obj s = host.NewString(std::string(reinterpret_cast<const char*>(data), size));
    xkvhost::CallResult r =
        host.CallGlobal(kRead, {xkvhost::Value::Object(s.get(), xkvhost::ParamType::String)});
    if (!r.found) {
      std::fprintf(stderr, "not registered: %s\n", kRead);
      std::abort();
    }
    xkvhost::Obj picture = host.PictureResult(r);
  }
  const xkvhost::Books books = host.GetBooks();
  if (!books.Balanced()) {
    std::fprintf(stderr, "books do not balance: %s\n", books.Report().c_str());
    std::abort();
  }
  return 0;
}
