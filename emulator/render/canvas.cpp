/*
 * Draws lines and text onto a Canvas; every pixel goes through Canvas::Point or Canvas::Fill, so
 * nothing lands outside the canvas clip. Each set bit of a GlyphBitmap row becomes a square of
 * `scale` by `scale` pixels. DrawGlyphs moves its pen to the right and DrawGlyphsUp moves it
 * upward, and each stops once the pen has passed the clip's edge in its direction.
 */
#include "render/canvas.h"

#include "render/font.h"

#include <cstdlib>

namespace emulator::render {

void Canvas::Line(int xa, int ya, int xb, int yb, Rgb colour) const {
    // dy is kept negative so that one error term weighs both axes; from (0,0) to (4,2) it starts
    // at 4 - 2 = 2 and plots (0,0), (1,1), (2,1), (3,2), (4,2).
    const int dx = std::abs(xb - xa), sx = xa < xb ? 1 : -1;
    const int dy = -std::abs(yb - ya), sy = ya < yb ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        Point(xa, ya, colour);
        // The end test follows the plot, so both ends are drawn and a line of zero length is one
        // point.
        if (xa == xb && ya == yb) return;
        const int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            xa += sx;
        }
        if (twice <= dx) {
            error += dx;
            ya += sy;
        }
    }
}

void DrawGlyphs(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int y,
                int scale, Rgb colour) {
    for (std::uint8_t glyph : glyphs) {
        // Later glyphs only lie further right, so none of them can show once the pen reaches the
        // clip's right edge.
        if (x >= canvas.clip().x1) return;
        // A glyph wholly left of the clip is not drawn, but the pen still moves past it.
        if (x + kGlyphWidth * scale > canvas.clip().x0) {
            for (int row = 0; row < kGlyphHeight; ++row) {
                const std::uint8_t bits = GlyphBitmap(glyph)[static_cast<std::size_t>(row)];
                for (int col = 0; col < kGlyphWidth; ++col) {
                    // 0x10 >> col tests bit 4 for col 0, the leftmost pixel.
                    if (bits & (0x10 >> col)) {
                        canvas.Fill({x + col * scale, y + row * scale, x + (col + 1) * scale,
                                     y + (row + 1) * scale},
                                    colour);
                    }
                }
            }
        }
        x += kGlyphAdvance * scale;
    }
}

void DrawGlyphsUp(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int bottom,
                  int scale, Rgb colour) {
    int pen = bottom + 1;  // the glyph occupies the rows above `pen`
    for (std::uint8_t glyph : glyphs) {
        // The pen only moves up, so once it is at or above the clip's top edge every later glyph
        // lies above the clip.
        if (pen <= canvas.clip().y0) return;
        for (int row = 0; row < kGlyphHeight; ++row) {
            const std::uint8_t bits = GlyphBitmap(glyph)[static_cast<std::size_t>(row)];
            for (int col = 0; col < kGlyphWidth; ++col) {
                if (bits & (0x10 >> col)) {
                    // Turned a quarter left, a glyph row becomes a pixel column to the right of x,
                    // and a glyph column becomes a band of rows above the pen; col 0 covers the
                    // rows from pen - scale to pen.
                    canvas.Fill({x + row * scale, pen - (col + 1) * scale, x + (row + 1) * scale,
                                 pen - col * scale},
                                colour);
                }
            }
        }
        pen -= kGlyphAdvance * scale;
    }
}

}  // namespace emulator::render
