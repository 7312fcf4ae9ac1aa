// xkvpic-serve: the program that `xkvpic serve` starts, with the options of
// `serve` and the plugin's path (--plugin) already resolved.
#include <filesystem>
#include <iostream>
#include <new>

#include "cli/cli_error.h"
#include "cli/options.h"
#include "cli/serve.h"
#include "host/host.h"

int main(int argc, char** argv) {
  using namespace xkvcli;
  try {
    const Options o =
        ParseOptions("serve", std::vector<std::string>(argv, argv + argc), 1, OptionsOf("serve"));
    // An empty plugin path or a leftover positional argument means the program was not started in
    // the expected way, so it stops before a server or a plugin is set up.
    if (o.plugin.empty() || !o.positional.empty())
      UsageError("xkvpic-serve is started by xkvpic serve (see xkvpic --help)");
    ServeOptions so;
    so.port = o.port, so.open = o.open, so.maxPixels = o.maxPixels;
    so.pluginLabel = std::filesystem::path(o.plugin).filename().string();
    // The loader captures o by reference, which holds because RunServe is called while o is still
    // in scope.
    return RunServe(so, [&] {
      xkvhost::HostOptions ho;
      ho.pluginPath = o.plugin;
      try {
        return std::make_unique<xkvhost::Host>(ho);
      } catch (const std::exception& e) {
        // Restates a load error through Failure, so that it leaves the loader like the program's
        // other reported errors.
        Failure(e.what());
      }
    });
  } catch (const CliError& e) {
    std::cerr << (e.bare ? "" : "xkvpic: ") << e.what() << std::endl;
    return e.status;
  } catch (const std::bad_alloc&) {
    // Stands before the std::exception handler, which would otherwise take bad_alloc too and print
    // its what() text.
    std::cerr << "xkvpic: out of memory" << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "xkvpic: " << e.what() << std::endl;
    return kExitFailure;
  }
}
