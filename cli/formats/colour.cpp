#include "cli/formats/colour.h"

#ifdef XKV_WITH_LCMS
#include <lcms2.h>

#include <climits>
#endif

namespace xkvcli {

#ifdef XKV_WITH_LCMS

namespace {

// Little CMS reports through a handler of the context: its last message is
// kept, to say why a profile was not used.
void KeepMessage(cmsContext context, cmsUInt32Number, const char* text) {
  auto* message = static_cast<std::string*>(cmsGetContextUserData(context));
  if (message && text) *message = text;
}

std::size_t PixelBytes(cmsUInt32Number format) { return T_CHANNELS(format) + T_EXTRA(format); }

}  // namespace

// Every transform has a context of its own, so that its messages go to its
// own string whatever thread makes it.
struct ColourTransform::State {
  std::string message;
  cmsContext context = nullptr;
  cmsHTRANSFORM transform = nullptr;
  std::size_t inBytes = 0, outBytes = 0;
  ~State() {
    if (transform) cmsDeleteTransform(transform);
    if (context) cmsDeleteContext(context);
  }
};

bool ConvertsColour() { return true; }

ColourTransform::ColourTransform(std::unique_ptr<State> state) : state_(std::move(state)) {}
ColourTransform::~ColourTransform() = default;

std::unique_ptr<ColourTransform> ColourTransform::Make(const std::string& icc,
                                                       std::uint32_t inFormat,
                                                       std::uint32_t outFormat, std::string* why) {
  auto state = std::make_unique<State>();
  auto refused = [&](const char* otherwise) {
    if (why) *why = state->message.empty() ? otherwise : state->message;
    return nullptr;
  };
  if (icc.empty() || icc.size() > UINT_MAX) return refused("no profile");
  state->context = cmsCreateContext(nullptr, &state->message);
  if (!state->context) return refused("out of memory");
  cmsSetLogErrorHandlerTHR(state->context, KeepMessage);
  cmsHPROFILE from = cmsOpenProfileFromMemTHR(state->context, icc.data(),
                                              static_cast<cmsUInt32Number>(icc.size()));
  if (!from) return refused("not a profile that Little CMS reads");
  cmsHPROFILE to = cmsCreate_sRGBProfileTHR(state->context);
  if (to) {
    // The 8-bit transform as Little CMS optimises it, without its cache of
    // the last pixel.
    state->transform = cmsCreateTransformTHR(state->context, from, inFormat, to, outFormat,
                                             INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    cmsCloseProfile(to);
  }
  cmsCloseProfile(from);
  if (!state->transform) return refused("Little CMS cannot convert its colours to sRGB");
  state->inBytes = PixelBytes(inFormat);
  state->outBytes = PixelBytes(outFormat);
  return std::unique_ptr<ColourTransform>(new ColourTransform(std::move(state)));
}

std::unique_ptr<ColourTransform> ColourTransform::CmykToSrgb(const std::string& icc, bool inverted,
                                                             std::string* why) {
  // Words of 0xAARRGGBB are B, G, R, A in memory on the machines the tool
  // is built for; Little CMS leaves the A of its output alone.
  return Make(icc, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_BGRA_8, why);
}

std::unique_ptr<ColourTransform> ColourTransform::RgbToSrgb(const std::string& icc,
                                                            int bytesPerPixel, std::string* why) {
  const cmsUInt32Number format = bytesPerPixel == 4 ? TYPE_BGRA_8 : TYPE_BGR_8;
  return Make(icc, format, format, why);
}

void ColourTransform::Run(const void* in, void* out, std::size_t count) const {
  const auto* from = static_cast<const std::uint8_t*>(in);
  auto* to = static_cast<std::uint8_t*>(out);
  // Little CMS counts pixels in 32 bits.
  while (count > 0) {
    const std::size_t n = count < (std::size_t{1} << 30) ? count : (std::size_t{1} << 30);
    cmsDoTransform(state_->transform, from, to, static_cast<cmsUInt32Number>(n));
    from += n * state_->inBytes, to += n * state_->outBytes, count -= n;
  }
}

#else

struct ColourTransform::State {};

bool ConvertsColour() { return false; }

ColourTransform::ColourTransform(std::unique_ptr<State> state) : state_(std::move(state)) {}
ColourTransform::~ColourTransform() = default;

std::unique_ptr<ColourTransform> ColourTransform::Make(const std::string&, std::uint32_t,
                                                       std::uint32_t, std::string* why) {
  if (why) *why = "this build converts no colours";
  return nullptr;
}

std::unique_ptr<ColourTransform> ColourTransform::CmykToSrgb(const std::string& icc, bool,
                                                             std::string* why) {
  return Make(icc, 0, 0, why);
}

std::unique_ptr<ColourTransform> ColourTransform::RgbToSrgb(const std::string& icc, int,
                                                            std::string* why) {
  return Make(icc, 0, 0, why);
}

void ColourTransform::Run(const void*, void*, std::size_t) const {}

#endif

}  // namespace xkvcli
