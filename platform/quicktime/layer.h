// The QuickTime layer's state, shared by its operations (quicktime.cpp) and
// its controls for tests (quicktime_control.cpp, which only the host and the
// test programs link, so that the plugin carries none of them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/failure_plan.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"

namespace xkv::qt::detail {

enum class Kind { Picture, World };

struct Object {
  Kind kind = Kind::Picture;
  HGLOBAL block = nullptr;  // the bytes of a picture, the pixels of a world
  std::size_t size = 0;
  std::int32_t width = 0, height = 0, rowBytes = 0;  // worlds
  int locks = 0;
};

struct Layer {
  bool missing = false;
  Observer observer;
  std::map<std::uint32_t, Object> objects;
  std::uint32_t last = 0x100;  // handles count up from here
  DrawingState state{kScreenPort, kMainDevice};
  std::size_t errors = 0;
  std::string lastError;
  std::map<std::uint32_t, base::FailurePlan> failures;  // by selector
};

Layer& TheLayer();

}  // namespace xkv::qt::detail
