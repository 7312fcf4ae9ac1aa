// A test's plan for failing calls of one kind: the at-th call from now fails
// once, and every call from the from-th on fails (0: no such plan).
#pragma once

namespace xkv::base {

struct FailurePlan {
  int at = 0;
  int from = 0;

  // Counts one call; true when it is to fail.
  bool NextFails() {
    bool fail = at > 0 && --at == 0;
    if (from > 0) {
      if (from > 1)
        --from;
      else
        fail = true;
    }
    return fail;
  }
};

}  // namespace xkv::base
