// Colours through ICC profiles to sRGB, with Little CMS: the readers' CMYK
// through a file's CMYK profile, and --colour-convert's RGB through an RGB
// one. A build without Little CMS (the Windows tool) converts none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace xkvcli {

// Whether this build converts colours through profiles.
bool ConvertsColour();

// One profile's colours to sRGB, 8 bits a sample, perceptual intent; made
// once a picture and run a row at a time. Pixels come out as 0xAARRGGBB
// words whose top byte is left as it was.
class ColourTransform {
 public:
  ~ColourTransform();
  ColourTransform(const ColourTransform&) = delete;
  ColourTransform& operator=(const ColourTransform&) = delete;

  // CMYK bytes, four a pixel, C M Y K (inverted: 0 is full ink, as the
  // Adobe convention of JPEG stores them). Null when the profile is not a
  // CMYK one that Little CMS can use; `why` then says why, if given.
  static std::unique_ptr<ColourTransform> CmykToSrgb(const std::string& icc, bool inverted,
                                                     std::string* why = nullptr);
  // RGB pixels: 0xAARRGGBB words (bytesPerPixel 4) or B, G, R bytes (3).
  // Null as for CmykToSrgb.
  static std::unique_ptr<ColourTransform> RgbToSrgb(const std::string& icc, int bytesPerPixel,
                                                    std::string* why = nullptr);

  // `count` pixels from `in` into `out` (of the same layout as `in` for RGB;
  // words for CMYK). `in` and `out` do not overlap.
  void Run(const void* in, void* out, std::size_t count) const;

 private:
  struct State;
  explicit ColourTransform(std::unique_ptr<State> state);
  static std::unique_ptr<ColourTransform> Make(const std::string& icc, std::uint32_t inFormat,
                                               std::uint32_t outFormat, std::string* why);
  std::unique_ptr<State> state_;
};

}  // namespace xkvcli
