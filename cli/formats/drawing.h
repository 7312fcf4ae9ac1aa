// Small drawing helpers on plain images: filled rectangles, lines and text in
// a built-in 5 × 7 pixel font (capitals, digits and a little punctuation;
// lower case is drawn as capitals).
#pragma once
#include <cstdint>
#include <string>

#include "cli/formats/image.h"

namespace xkvcli {

Image Blank(int width, int height, std::uint32_t rgb);
void FillRect(Image& image, int x0, int y0, int x1, int y1, std::uint32_t rgb);  // [x0, x1)
void DrawLine(Image& image, int x0, int y0, int x1, int y1, std::uint32_t rgb, int thickness = 1);
// Top-left corner at (x, y); each font pixel drawn as scale × scale. Returns the width drawn.
int DrawText(Image& image, int x, int y, const std::string& text, std::uint32_t rgb, int scale = 1);
int TextWidth(const std::string& text, int scale = 1);

}  // namespace xkvcli
