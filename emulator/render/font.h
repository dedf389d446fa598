// The font of the pictures: 5x7 glyphs of printable ASCII, a box for anything else and an
// ellipsis that ends a text cut to fit. Texts become glyphs, which are measured and cut here;
// they are drawn on a canvas (canvas.h).
#pragma once

#include "render/image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emulator::render {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = kGlyphWidth + 1;
// Glyphs 0 ... 94 are printable ASCII (32 ... 126); then these two.
inline constexpr std::uint8_t kBoxGlyph = 95;
inline constexpr std::uint8_t kEllipsisGlyph = 96;
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// No picture shows more glyphs than this on one line, so longer texts are cut here.
inline constexpr std::size_t kMaxGlyphs = kMaxImageSide / kGlyphAdvance + 2;

// The rows of a glyph, from the top; bit 4 is the leftmost pixel.
using GlyphRows = std::array<std::uint8_t, kGlyphHeight>;
const GlyphRows& GlyphBitmap(std::uint8_t glyph);

// The glyphs of a UTF-8 text: printable ASCII as itself, the ellipsis as one, every other
// byte or code point as a box. Bytes that do not form valid UTF-8 each count as one code point.
std::vector<std::uint8_t> Glyphs(std::string_view text);

// Pixels from the left of the first glyph to the right of the last one.
int TextWidth(std::size_t glyphs, int scale);
int TextWidth(const std::vector<std::uint8_t>& glyphs, int scale);

// The text that `glyphs` show.
std::string GlyphText(const std::vector<std::uint8_t>& glyphs);

// `glyphs` as they fit into `room` pixels: whole, or cut and ended with an ellipsis after at
// least `keep` of them, so that the cut is seen; none when not even that fits.
std::vector<std::uint8_t> Fit(std::vector<std::uint8_t> glyphs, int room, int scale,
                              std::size_t keep);

}  // namespace emulator::render
