// The plugin's kernels use the best level the machine runs: the shipped
// library reads no setting for it.
#include "pixels/cpu.h"

namespace xkv {

Level RunLevel() { return MachineLevel(); }

}  // namespace xkv
