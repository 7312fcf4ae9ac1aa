// Netpbm pictures: P1 to P6 (bitmap, grey and RGB, in ASCII or binary) and
// P7 (PAM: any of them with alpha), read row by row; RGB written as P6, and
// RGB or RGBA as P7. Samples of any maxval from 1 to 65535 are scaled to 8
// bits, rounded to nearest; a file of several pictures gives its first.
#include <cstdio>
#include <memory>

#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

bool Space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool Digit(int c) { return c >= '0' && c <= '9'; }

// What the header says.
struct PnmHeader {
  int kind = 0;  // the digit after 'P'
  std::uint64_t width = 0, height = 0, maxval = 1;
  int depth = 1;  // samples a pixel in the file
  // Where the grey (or red, green, blue) and the alpha are among a pixel's
  // samples; alpha -1 for none.
  int channels = 1;  // 1 grey, 3 RGB
  int alpha = -1;
  const char* format = "PNM";
};

class PnmReader {
 public:
  explicit PnmReader(ByteSource& in) : r_(in) {}

  [[noreturn]] void Bad(const std::string& why) { Damaged(r_.source(), h_.format, why); }

  // Whitespace and comments ("#" to the end of the line), then a decimal
  // number; numbers too large for any picture stay at a bound that is.
  std::uint64_t Number(const char* what) {
    int c = r_.Get();
    for (;;) {
      if (c == '#') {
        while (c != -1 && c != '\n' && c != '\r') c = r_.Get();
      } else if (!Space(c)) {
        break;
      }
      c = r_.Get();
    }
    if (c == -1) Bad(std::string("the file ends before the ") + what);
    if (!Digit(c)) Bad(std::string("no number for the ") + what);
    std::uint64_t v = 0;
    while (Digit(c)) {
      v = std::min<std::uint64_t>(v * 10 + std::uint64_t(c - '0'), std::uint64_t{1} << 40);
      c = r_.Peek();
      if (Digit(c)) r_.Get();
    }
    return v;
  }

  void ReadHeader() {
    const int p = r_.Get(), k = r_.Get();
    if (p != 'P' || k < '1' || k > '7') Failure(r_.source().name() + ": not a readable PNM");
    h_.kind = k - '0';
    if (h_.kind == 7) return ReadPamHeader();
    h_.width = Number("width");
    h_.height = Number("height");
    if (h_.kind != 1 && h_.kind != 4) h_.maxval = Number("maxval");
    if (h_.maxval < 1 || h_.maxval > 65535) Bad("maxval " + std::to_string(h_.maxval));
    h_.depth = h_.channels = h_.kind == 3 || h_.kind == 6 ? 3 : 1;
    // One whitespace byte between the header and binary samples.
    if (h_.kind >= 4 && !Space(r_.Get())) Bad("no space after the header");
  }

  // Lines of "KEYWORD value" up to ENDHDR.
  void ReadPamHeader() {
    h_.format = "PAM";
    bool width = false, height = false, depth = false, maxval = false;
    std::string type;
    for (;;) {
      std::string line;
      int c;
      while ((c = r_.Get()) != -1 && c != '\n') {
        if (line.size() > 256) Bad("a header line is too long");
        line += static_cast<char>(c);
      }
      if (c == -1) Bad("the header has no ENDHDR");
      std::size_t at = 0;
      while (at < line.size() && Space(line[at])) ++at;
      if (at == line.size() || line[at] == '#') continue;
      std::size_t end = at;
      while (end < line.size() && !Space(line[end])) ++end;
      const std::string key = line.substr(at, end - at);
      while (end < line.size() && Space(line[end])) ++end;
      std::string value = line.substr(end);
      while (!value.empty() && Space(value.back())) value.pop_back();
      if (key == "ENDHDR") break;
      if (key == "TUPLTYPE") {
        type += (type.empty() ? "" : " ") + value;
        continue;
      }
      std::uint64_t v = 0;
      if (value.empty()) Bad(key + " has no value");
      for (char d : value) {
        if (!Digit(d)) Bad(key + " is not a number");
        v = std::min<std::uint64_t>(v * 10 + std::uint64_t(d - '0'), std::uint64_t{1} << 40);
      }
      if (key == "WIDTH")
        h_.width = v, width = true;
      else if (key == "HEIGHT")
        h_.height = v, height = true;
      else if (key == "DEPTH")
        h_.depth = static_cast<int>(std::min<std::uint64_t>(v, 1000)), depth = true;
      else if (key == "MAXVAL")
        h_.maxval = v, maxval = true;
      else
        Bad("unknown header line " + Excerpt(key));
    }
    if (!width || !height || !depth || !maxval)
      Bad("the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    if (h_.maxval < 1 || h_.maxval > 65535) Bad("maxval " + std::to_string(h_.maxval));
    if (h_.depth < 1 || h_.depth > 16) Bad("depth " + std::to_string(h_.depth));
    // Without a tuple type, the depth says what the samples are.
    static const char* const kByDepth[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    if (type.empty() && h_.depth <= 4) type = kByDepth[h_.depth - 1];
    if (type == "BLACKANDWHITE" || type == "GRAYSCALE")
      h_.channels = 1;
    else if (type == "BLACKANDWHITE_ALPHA" || type == "GRAYSCALE_ALPHA")
      h_.channels = 1, h_.alpha = 1;
    else if (type == "RGB")
      h_.channels = 3;
    else if (type == "RGB_ALPHA")
      h_.channels = 3, h_.alpha = 3;
    else
      Unsupported(r_.source().name(), "PAM tuple type " + Excerpt(type.empty() ? "(none)" : type));
    if (h_.depth < h_.channels + (h_.alpha >= 0))
      Bad("depth " + std::to_string(h_.depth) + " for " + type);
  }

  void ReadPixels(PixelTarget& out) {
    out.CheckLimit(static_cast<std::int64_t>(h_.width), static_cast<std::int64_t>(h_.height));
    const auto width = static_cast<std::int32_t>(h_.width);
    const auto height = static_cast<std::int32_t>(h_.height);
    const std::size_t samples = std::size_t(width) * std::size_t(h_.depth);
    const bool wide = h_.maxval > 255;
    const std::size_t rowBytes =
        h_.kind == 4 ? (std::size_t(width) + 7) / 8 : samples * (wide ? 2 : 1);
    // A file too short for its pictures fails before the picture is made:
    // every sample takes at least a byte in ASCII.
    if (const auto size = r_.source().Size()) {
      const std::uint64_t left = *size > r_.Tell() ? *size - r_.Tell() : 0;
      const std::uint64_t need =
          std::uint64_t(h_.kind >= 4 ? rowBytes : samples) * std::uint64_t(height);
      if (left < need) Bad("the file ends early");
    }
    out.rowsInOrder = true;
    out.Start(width, height, h_.alpha >= 0);
    // Every level of the maxval, scaled to 8 bits and rounded to nearest.
    const auto maxval = static_cast<std::uint32_t>(h_.maxval);
    std::vector<std::uint8_t> scale(maxval + 1);
    for (std::uint32_t v = 0; v <= maxval; ++v)
      scale[v] = static_cast<std::uint8_t>(ScaleTo8(v, maxval));
    std::unique_ptr<std::uint32_t[]> values(new std::uint32_t[samples]);
    std::unique_ptr<std::uint8_t[]> bytes(h_.kind >= 4 ? new std::uint8_t[rowBytes] : nullptr);
    for (std::int32_t y = 0; y < height; ++y) {
      if (h_.kind == 1) {
        // Digits need not be apart.
        for (std::size_t i = 0; i < samples; ++i) {
          int c;
          do {
            c = r_.Get();
            if (c == '#')
              while (c != -1 && c != '\n' && c != '\r') c = r_.Get();
          } while (Space(c));
          if (c == -1) Bad("the file ends early");
          if (c != '0' && c != '1') Bad("a bit that is not 0 or 1");
          values[i] = c == '0';  // 1 is black
        }
      } else if (h_.kind <= 3) {
        for (std::size_t i = 0; i < samples; ++i) {
          const std::uint64_t v = Number("samples");
          if (v > maxval) Bad("a sample above the maxval");
          values[i] = static_cast<std::uint32_t>(v);
        }
      } else {
        if (r_.Read(bytes.get(), rowBytes) != rowBytes) Bad("the file ends early");
        if (h_.kind == 4) {
          for (std::int32_t x = 0; x < width; ++x)
            values[x] = !(bytes[std::size_t(x) / 8] >> (7 - x % 8) & 1);
        } else if (wide) {
          for (std::size_t i = 0; i < samples; ++i) {
            values[i] = std::uint32_t(bytes[2 * i]) << 8 | bytes[2 * i + 1];
            if (values[i] > maxval) Bad("a sample above the maxval");
          }
        } else {
          for (std::size_t i = 0; i < samples; ++i) {
            values[i] = bytes[i];
            if (values[i] > maxval) Bad("a sample above the maxval");
          }
        }
      }
      std::uint32_t* row = out.Row(y);
      const std::uint32_t* s = values.get();
      const bool bitmap = h_.kind == 1 || h_.kind == 4;
      for (std::int32_t x = 0; x < width; ++x, s += h_.depth) {
        std::uint32_t r, g, b;
        if (bitmap) {
          r = g = b = s[0] ? 255 : 0;
        } else if (h_.channels == 1) {
          r = g = b = scale[s[0]];
        } else {
          r = scale[s[0]], g = scale[s[1]], b = scale[s[2]];
        }
        const std::uint32_t a = h_.alpha >= 0 ? scale[s[h_.alpha]] : 255;
        row[x] = a << 24 | r << 16 | g << 8 | b;
      }
      out.Done(y);
    }
  }

 private:
  ByteReader r_;
  PnmHeader h_;
};

void ReadPnm(ByteSource& in, PixelTarget& out) {
  PnmReader r(in);
  r.ReadHeader();
  r.ReadPixels(out);
}

void WriteRows(PixelSource& in, bool alpha, ByteSink& out) {
  const int n = alpha ? 4 : 3;
  std::vector<std::uint8_t> row(std::size_t(in.width) * n);
  for (std::int32_t y = 0; y < in.height; ++y) {
    const std::uint32_t* p = in.Row(y);
    std::uint8_t* o = row.data();
    for (std::int32_t x = 0; x < in.width; ++x, o += n) {
      o[0] = (p[x] >> 16) & 0xFF, o[1] = (p[x] >> 8) & 0xFF, o[2] = p[x] & 0xFF;
      if (alpha) o[3] = p[x] >> 24;
    }
    out.Write(row.data(), row.size());
  }
}

// P6 at maxval 255; alpha is not written.
void WritePnm(PixelSource& in, const PictureMeta&, const WriteOptions&, ByteSink& out) {
  const std::string header =
      "P6\n" + std::to_string(in.width) + " " + std::to_string(in.height) + "\n255\n";
  out.Write(header.data(), header.size());
  WriteRows(in, false, out);
}

// P7 RGB, or RGB_ALPHA when alpha is written.
void WritePam(PixelSource& in, const PictureMeta&, const WriteOptions&, ByteSink& out) {
  const std::string header = "P7\nWIDTH " + std::to_string(in.width) + "\nHEIGHT " +
                             std::to_string(in.height) + "\nDEPTH " + (in.alpha ? "4" : "3") +
                             "\nMAXVAL 255\nTUPLTYPE " + (in.alpha ? "RGB_ALPHA" : "RGB") +
                             "\nENDHDR\n";
  out.Write(header.data(), header.size());
  WriteRows(in, in.alpha, out);
}

// "P1" to "P6", whitespace, then (past comments) the width's first digit;
// "P7", whitespace, then a keyword or a comment.
bool SniffMagic(const std::string& b, bool pam) {
  if (b.size() < 3 || b[0] != 'P' || !Space(b[2])) return false;
  if (pam ? b[1] != '7' : (b[1] < '1' || b[1] > '6')) return false;
  std::size_t at = 2;
  for (;;) {
    while (at < b.size() && Space(b[at])) ++at;
    if (at == b.size()) return true;
    if (b[at] != '#') break;
    while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
  }
  return pam ? (b[at] >= 'A' && b[at] <= 'Z') : Digit(b[at]);
}
bool SniffPnm(const std::string& b) { return SniffMagic(b, false); }
bool SniffPam(const std::string& b) { return SniffMagic(b, true); }
bool SniffNone(const std::string&) { return false; }

}  // namespace

FormatInfo PnmFormat() {
  return {Format::Pnm, "PNM", {"pnm", "ppm"}, SniffPnm, ReadPnm, WritePnm, false, 0, 0, true};
}
FormatInfo PamFormat() {
  return {Format::Pam, "PAM", {"pam"}, SniffPam, ReadPnm, WritePam, true, 0, 0, true};
}
// Grey and bitmap files are read as PNM (by their content); their extensions
// name no output, since the tool's pictures are colour and writing them as
// grey would lose it.
FormatInfo PnmGreyFormat() {
  return {Format::PnmGrey,
          "grey or bitmap PNM (PGM, PBM)",
          {"pgm", "pbm"},
          SniffNone,
          nullptr,
          nullptr,
          false};
}

}  // namespace xkvcli
