// The library's one export.
#include "base/version.h"
#include "interface/host_services.h"
#include "interface/registration.h"
#include "platform/export.h"

// The build's version in the library's bytes, where `xkvpic --version` finds
// it without running any plugin code.
[[gnu::used]] static const char kVersionMarker[] = "xkvpic plugin version " XKV_VERSION;

XKV_EXPORT void REALPluginMain(xkv::HostResolver resolver) {
  using namespace xkv;
  SetHostResolver(resolver);
  // Asked for directly and not cached; a host without it is simply not told.
  if (resolver) {
    if (void* version = resolver("RegisterPluginVersion")) {
      reinterpret_cast<void (*)(std::int32_t)>(version)(kPluginInterfaceVersion);
    }
  }
  host::REALenterMovies();
  const Catalogue& c = PluginCatalogue();
  for (std::size_t i = 0; i < c.classCount; ++i) host::PluginRegisterClass(c.classes[i]);
  host::PluginRegisterClassExtension(c.graphicsExtension);
  host::PluginRegisterClassExtension(c.pictureExtension);
  for (std::size_t i = 0; i < c.globalCount; ++i) host::PluginRegisterMethod(&c.globals[i]);
}
