// What a test controls: services withheld from the resolver, calls made to
// fail on request, and the record of calls and lookups.
#include "host/host_impl.h"

namespace xkvhost {

bool Host::Impl::Begin(const char* service, std::initializer_list<std::uint64_t> args,
                       std::string_view text) {
  // The text is copied only into the record, so an unrecorded call with a
  // long string argument costs nothing extra.
  if (recording) calls.push_back({service, std::vector<std::uint64_t>(args), std::string(text)});
  auto it = failures.find(service);
  return it != failures.end() && it->second.NextFails();
}

void Host::Withhold(const std::string& service, bool withheld) {
  if (withheld)
    impl_->withheld.insert(service);
  else
    impl_->withheld.erase(service);
}

void Host::FailCall(const std::string& service, int nth) { impl_->failures[service].at = nth; }

void Host::FailCallsFrom(const std::string& service, int nth) {
  impl_->failures[service].from = nth > 0 ? nth : 0;
}

void Host::Record(bool on) { impl_->recording = on; }
const std::vector<ServiceCall>& Host::Calls() const { return impl_->calls; }
void Host::ClearCalls() { impl_->calls.clear(); }
const std::vector<std::string>& Host::Lookups() const { return impl_->lookups; }
void Host::ClearLookups() { impl_->lookups.clear(); }

std::vector<std::string> Host::CallNames() const {
  std::vector<std::string> names;
  for (const ServiceCall& c : impl_->calls) names.push_back(c.service);
  return names;
}

void Host::SetNewPictureFill(std::uint32_t fill) { impl_->options.newPictureFill = fill; }
void Host::SetNewPictureGrowth(std::int32_t pixels) { impl_->options.newPictureGrowth = pixels; }

}  // namespace xkvhost
