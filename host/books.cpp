// The host's books: live objects, description locks, pending exceptions,
// platform objects beyond those at start, and misuse seen.
#include <sstream>

#include "host/host_impl.h"

namespace xkvhost {

Books Host::GetBooks() const {
  Books b;
  b.liveObjects = impl_->objects.size();
  for (auto& [ref, o] : impl_->objects)
    if (o->kind == Kind::Picture)
      b.descriptionLocks += static_cast<PictureObject*>(o.get())->descriptionLocks;
  b.pendingExceptions = impl_->pendingException ? 1 : 0;
  std::size_t gdi = xkv::platform::NativeGdiObjects(), global = xkv::platform::NativeGlobalBlocks();
  // Pictures alive hold one bitmap each, graphics one device context once asked for it.
  std::size_t held = 0;
  for (auto& [ref, o] : impl_->objects) {
    held += o->kind == Kind::Picture;
    if (o->kind == Kind::Graphics) held += static_cast<GraphicsObject*>(o.get())->dc != nullptr;
  }
  const std::size_t baseGdi = impl_->baseGdi, baseGlobal = impl_->baseGlobal;
  b.nativeGdiObjects = gdi > baseGdi + held ? gdi - baseGdi - held : 0;
  b.nativeGlobalBlocks = global > baseGlobal ? global - baseGlobal : 0;
  b.errors = impl_->errors;
  impl_->AddQuickTimeBooks(b);
  return b;
}

std::string Books::Report() const {
  std::ostringstream o;
  o << "live objects " << liveObjects << ", description locks " << descriptionLocks
    << ", pending exceptions " << pendingExceptions << ", GDI objects " << nativeGdiObjects
    << ", global blocks " << nativeGlobalBlocks << ", QuickTime objects " << quickTimeObjects;
  for (const std::string& e : errors) o << "\n  error: " << e;
  return o.str();
}

}  // namespace xkvhost
