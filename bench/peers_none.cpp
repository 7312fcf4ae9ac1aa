// No peer library was found at build time: no peers.
#include "bench/cases.h"

namespace xkvbench {

void AddPeers(Host&, const Source&, std::vector<Case>&) {}

}  // namespace xkvbench
