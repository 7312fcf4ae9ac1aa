// The QuickTime layer's controls and books for tests and the host. Linked
// into the host and the test programs only: the plugin carries none of them.
#include <utility>

#include "platform/quicktime/layer.h"
#include "platform/quicktime/quicktime.h"

namespace xkv::qt {

using detail::TheLayer;

DrawingState CurrentDrawingState() { return TheLayer().state; }

void SetMissing(bool missing) { TheLayer().missing = missing; }
void FailOperationsFrom(std::uint32_t selector, int n) { TheLayer().failures[selector].from = n; }
void SetObserver(Observer observer) { TheLayer().observer = std::move(observer); }

std::size_t LiveObjects() { return TheLayer().objects.size(); }
std::size_t ErrorCount() { return TheLayer().errors; }
std::string LastError() { return TheLayer().lastError; }

}  // namespace xkv::qt
