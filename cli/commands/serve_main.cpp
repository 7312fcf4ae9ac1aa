// xkvpic-serve: the program that `xkvpic serve` starts, with the options of
// `serve` and the plugin's path (--plugin) already resolved.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <new>

#include "cli/commands/options.h"
#include "cli/commands/serve.h"
#include "cli/platform/cli_error.h"
#include "host/host.h"

// Takes --memory and its value out of the arguments, has ParseOptions read what remains, and hands
// the resulting settings to RunServe, whose result becomes the exit status. RunServe also receives
// a factory for plugin hosts, so no Host exists until it calls that. Exceptions that reach main
// end as a message on stderr and a failure status.
int main(int argc, char** argv) {
  using namespace xkvcli;
  try {
    std::vector<std::string> args(argv, argv + argc);
    // --memory MB: the budget for all pages' pictures, files and results.
    std::uint64_t memory = kDefaultServeMemory;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i] == "--memory") {
        std::uint64_t mb = 0;
        // A missing value becomes an empty string, which from_chars rejects, so the erase below
        // has two elements to remove.
        const std::string value = i + 1 < args.size() ? args[i + 1] : "";
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mb);
        // The end check refuses trailing characters, as in 64k.
        if (ec != std::errc() || end != value.data() + value.size() || mb < 1 || mb > (1u << 20))
          UsageError("--memory needs a whole number of megabytes from 1 to 1048576");
        // Megabytes to bytes: 512 gives 536870912, and the largest accepted value gives 2^40, well
        // within 64 bits.
        memory = mb << 20;
        args.erase(args.begin() + i, args.begin() + i + 2);
        break;
      }
    const Options o = ParseOptions("serve", args, 1, OptionsOf("serve"));
    if (o.plugin.empty() || !o.positional.empty())
      UsageError("xkvpic-serve is started by xkvpic serve (see xkvpic --help)");
    ServeOptions so;
    so.port = o.port, so.open = o.open, so.maxPixels = o.maxPixels, so.memory = memory;
    so.pluginLabel = std::filesystem::path(o.plugin).filename().string();
    return RunServe(so, [&] {
      xkvhost::HostOptions ho;
      ho.pluginPath = o.plugin;
      try {
        return std::make_unique<xkvhost::Host>(ho);
      } catch (const std::exception& e) {
        Failure(e.what());
      }
    });
  } catch (const CliError& e) {
    std::cerr << (e.bare ? "" : "xkvpic: ") << e.what() << std::endl;
    return e.status;
  } catch (const std::bad_alloc&) {
    std::cerr << "xkvpic: out of memory" << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "xkvpic: " << e.what() << std::endl;
    return kExitFailure;
  }
}
