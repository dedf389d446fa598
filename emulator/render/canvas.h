// Drawing into a picture: rectangles, lines and glyphs in one colour, clipped to a rectangle.
#pragma once

#include "render/image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator::render {

// Half-open: x0 <= x < x1, y0 <= y < y1.
struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int Width() const { return std::max(0, x1 - x0); }
    int Height() const { return std::max(0, y1 - y0); }
    bool Empty() const { return Width() == 0 || Height() == 0; }
    Rect Intersect(const Rect& o) const {
        return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
    Rect Inset(int by) const { return {x0 + by, y0 + by, x1 - by, y1 - by}; }
};

// Draws into an image; everything outside `clip` (never larger than the image) is left alone.
class Canvas {
  public:
    explicit Canvas(Image& image) : image_(&image), clip_{0, 0, image.width, image.height} {}

    Canvas Clipped(const Rect& rect) const {
        Canvas copy = *this;
        copy.clip_ = clip_.Intersect(rect);
        return copy;
    }

    void Fill(const Rect& rect, Rgb colour) const {
        const Rect r = rect.Intersect(clip_);
        for (int y = r.y0; y < r.y1; ++y) {
            for (int x = r.x0; x < r.x1; ++x) Put(x, y, colour);
        }
    }

    void Point(int x, int y, Rgb colour) const {
        if (x >= clip_.x0 && x < clip_.x1 && y >= clip_.y0 && y < clip_.y1) Put(x, y, colour);
    }

    void Outline(const Rect& r, Rgb colour) const {
        if (r.Empty()) return;
        Fill({r.x0, r.y0, r.x1, r.y0 + 1}, colour);
        Fill({r.x0, r.y1 - 1, r.x1, r.y1}, colour);
        Fill({r.x0, r.y0, r.x0 + 1, r.y1}, colour);
        Fill({r.x1 - 1, r.y0, r.x1, r.y1}, colour);
    }

    // Bresenham; callers keep the ends near the image, so the loop is short.
    void Line(int xa, int ya, int xb, int yb, Rgb colour) const;

    const Rect& clip() const { return clip_; }

  private:
    void Put(int x, int y, Rgb colour) const {
        const std::size_t at =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(image_->width) +
             static_cast<std::size_t>(x)) *
            Image::kChannels;
        image_->pixels[at] = colour.r;
        image_->pixels[at + 1] = colour.g;
        image_->pixels[at + 2] = colour.b;
    }

    Image* image_;
    Rect clip_;
};

// Left to right, the top left corner of the first glyph at (x, y).
void DrawGlyphs(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int y,
                int scale, Rgb colour);

// Bottom to top (turned a quarter left), the bottom left corner of the first glyph at
// (x, bottom).
void DrawGlyphsUp(const Canvas& canvas, const std::vector<std::uint8_t>& glyphs, int x, int bottom,
                  int scale, Rgb colour);

}  // namespace emulator::render
