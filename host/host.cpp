// The host's life: construction notes the platform's books and loads the
// plugin through its one export; destruction lets go of whatever is left.
#include "host/host.h"

#include <climits>
#include <stdexcept>

#include "host/host_impl.h"
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace xkvhost {
namespace {
// The C library maps blocks above its threshold (at most 32 MB) afresh for
// each allocation and gives them back as they go, so that every string and
// packed bitmap the size of a picture would fault in fresh pages. The host's
// process keeps its freed memory for the next block instead (pictures' pixels
// have a pool of their own in the platform layer).
void KeepFreedMemory() {
#if defined(__GLIBC__)
  static const bool once = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    return true;
  }();
  (void)once;
#endif
}

// The plugin as most hosts share it: loaded once for the process. Services are
// cached inside it, and stay valid because they route to the current host.
xkv::platform::LoadedLibrary g_sharedLibrary;
std::string g_sharedPath;
}  // namespace

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (Impl::serving) throw std::logic_error("only one host at a time");
  KeepFreedMemory();
  Impl::serving = impl_.get();
  impl_->baseGdi = xkv::platform::NativeGdiObjects();
  impl_->baseGlobal = xkv::platform::NativeGlobalBlocks();
  impl_->NoteQuickTimeBooks();
  if (impl_->options.callMain) CallPluginMain();
}

Host::~Host() {
  // Whatever is still alive goes now; the books were read before this.
  if (impl_->pendingException) impl_->Release(impl_->pendingException, "pending exception");
  impl_->pendingException = 0;
  // Graphics first: their device contexts hold their pictures' bitmaps.
  std::vector<Ref> graphics;
  for (auto& [ref, o] : impl_->objects)
    if (o->kind == Kind::Graphics) graphics.push_back(ref);
  for (Ref g : graphics) impl_->Destroy(g);
  while (!impl_->objects.empty()) impl_->Destroy(impl_->objects.begin()->first);
  impl_->objects.clear();
  if (!impl_->sharedLibrary) xkv::platform::UnloadLibraryFile(impl_->library);
  Impl::serving = nullptr;
}

int Host::pluginVersion() const { return impl_->pluginVersion; }
std::size_t Host::enterMoviesCalls() const { return impl_->enterMovies; }

void Host::CallPluginMain() {
  std::string path = impl_->options.pluginPath;
  if (path.empty())
    path = xkv::platform::ProgramDirectory() + "/" + xkv::platform::PluginFileName();
  std::string error;
  if (impl_->options.freshPluginCopy) {
    impl_->library = xkv::platform::LoadLibraryFile(path, true, &error);
    impl_->sharedLibrary = false;
  } else {
    if (!g_sharedLibrary.handle || g_sharedPath != path) {
      g_sharedLibrary = xkv::platform::LoadLibraryFile(path, false, &error);
      g_sharedPath = path;
    }
    impl_->library = g_sharedLibrary;
    impl_->sharedLibrary = true;
  }
  if (!impl_->library.handle) throw std::runtime_error("cannot load the plugin: " + error);
  void* main = xkv::platform::LibraryExport(impl_->library, "REALPluginMain");
  if (!main) throw std::runtime_error("the plugin has no REALPluginMain: " + path);
  impl_->catalogue.clear();
  impl_->classes.clear();
  reinterpret_cast<void (*)(void* (*)(const char*))>(main)(Resolver());
}

}  // namespace xkvhost
