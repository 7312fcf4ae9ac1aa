// What the host needs from the platform beyond the Windows API subset:
// loading the plugin library, and the native layer's books.
#pragma once
#include <cstddef>
#include <string>

namespace xkv::platform {

struct LoadedLibrary {
  void* handle = nullptr;
  std::string copyPath;  // private copy to delete after unloading, if any
};

// Loads the library at path (a private copy of it when fresh is true, so that
// none of its state is shared with an earlier load). Empty handle on failure,
// with the reason in error.
LoadedLibrary LoadLibraryFile(const std::string& path, bool fresh, std::string* error);
void* LibraryExport(const LoadedLibrary& library, const char* name);
void UnloadLibraryFile(LoadedLibrary& library);

// The folder of the running program.
std::string ProgramDirectory();
// The plugin library's file name on this platform.
const char* PluginFileName();

// Live GDI objects and global blocks of the native layer (0 on Windows).
std::size_t NativeGdiObjects();
std::size_t NativeGlobalBlocks();

// PaintDesktop calls made so far through the native layer, and the device
// context of the latest. False on Windows, where the calls are not seen.
bool NativePaintDesktopLog(std::size_t* calls, void** lastDC);

}  // namespace xkv::platform
