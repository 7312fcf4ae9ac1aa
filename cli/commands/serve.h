// `xkvpic serve`: a page on 127.0.0.1 where a picture is dropped, methods
// are chained and tuned with controls, and the result, the REALbasic code
// and the `xkvpic run` command that reproduces it are shown. Pictures and
// files arrive in requests and stay in memory; the plugin runs on one
// thread, which takes the requests' work from one queue.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/host.h"

namespace xkvcli {

constexpr int kDefaultServePort = 8080;
constexpr std::size_t kMaxUploadBytes = 50u << 20;  // 50 MB
// All pages' pictures, files and results together, by default; the least
// recently used page goes first.
constexpr std::uint64_t kDefaultServeMemory = std::uint64_t(1) << 30;  // 1 GiB

// Connections that one client address may hold at once; the next are refused.
constexpr std::size_t kMaxConnectionsPerAddress = 16;

struct ServeOptions {
  int port = kDefaultServePort;  // the first one tried; 0: any free port
  bool open = false;             // start the user's browser on the page
  std::uint64_t maxPixels = 0;
  std::uint64_t memory = kDefaultServeMemory;  // bytes, from --memory MB
  std::string pluginLabel;                     // the plugin's file name, shown on the page
};

// Serves until SIGINT, SIGTERM or SIGHUP; prints the page's address on
// standard output when it is ready. loadHost runs on the plugin's thread.
int RunServe(const ServeOptions& options,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost);

}  // namespace xkvcli
