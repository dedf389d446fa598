#include "render/paint.h"

#include "render/canvas.h"
#include "render/font.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace emulator::render {
namespace {

Rgb SeriesColour(const Style& style, std::size_t index) {
    if (style.series.empty()) return style.foreground;
    return style.series[index % style.series.size()];
}

void FillDot(const Canvas& canvas, int x, int y, int radius, Rgb colour) {
    canvas.Fill({x - radius, y - radius, x + radius + 1, y + radius + 1}, colour);
}

// One polyline per series, broken where a value is missing; a record alone between gaps is a
// dot. Records are in ascending order, so x never goes back; within one pixel column only
// the part of the span not yet drawn is added, which keeps huge tables linear.
void PaintLines(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    for (std::size_t s = 0; s < chart.lines.size(); ++s) {
        const std::vector<double>& values = *chart.lines[s];
        const Rgb colour = SeriesColour(style, s);
        int prevX = 0, prevY = 0, spanLow = 0, spanHigh = 0;
        std::size_t run = 0;
        auto endRun = [&] {
            if (run == 1) FillDot(canvas, prevX, prevY, 1, colour);
            run = 0;
        };
        for (std::size_t row : chart.rows) {
            const double v = values[row];
            if (!std::isfinite(v)) {
                endRun();
                continue;
            }
            const int x = MapX(area, chart.x, static_cast<double>(row));
            const int y = MapY(area, chart.y, v);
            if (run == 0 || x != prevX) {
                if (run == 0) {
                    canvas.Point(x, y, colour);
                } else {
                    canvas.Line(prevX, prevY, x, y, colour);
                }
                spanLow = spanHigh = y;
            } else if (y < spanLow) {
                canvas.Fill({x, y, x + 1, spanLow}, colour);
                spanLow = y;
            } else if (y > spanHigh) {
                canvas.Fill({x, spanHigh + 1, x + 1, y + 1}, colour);
                spanHigh = y;
            }
            prevX = x;
            prevY = y;
            ++run;
        }
        endRun();
    }
}

// Groups side by side across the area, one bar per series in each, from zero up.
void PaintBars(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    const std::size_t groups = chart.bars.empty() ? 0 : chart.bars[0].size();
    const std::size_t perGroup = chart.bars.size();
    if (groups == 0 || area.Empty()) return;
    const long long width = area.Width();
    for (std::size_t g = 0; g < groups; ++g) {
        const int gx0 = area.x0 + static_cast<int>(width * static_cast<long long>(g) /
                                                   static_cast<long long>(groups));
        const int gx1 = area.x0 + static_cast<int>(width * static_cast<long long>(g + 1) /
                                                   static_cast<long long>(groups));
        const int gap = gx1 - gx0 >= 4 ? std::max(1, (gx1 - gx0) / 8) : 0;
        const int bx0 = gx0 + gap;
        const int barsWidth = std::max(1, gx1 - gap - bx0);
        for (std::size_t s = 0; s < perGroup; ++s) {
            if (g >= chart.bars[s].size()) continue;
            const double v = chart.bars[s][g];
            if (!(v > 0) || !std::isfinite(v)) continue;
            const int x0 = bx0 + static_cast<int>(static_cast<long long>(barsWidth) *
                                                  static_cast<long long>(s) /
                                                  static_cast<long long>(perGroup));
            const int x1 = bx0 + static_cast<int>(static_cast<long long>(barsWidth) *
                                                  static_cast<long long>(s + 1) /
                                                  static_cast<long long>(perGroup));
            canvas.Fill({x0, MapY(area, chart.y, v), std::max(x1, x0 + 1), area.y1},
                        SeriesColour(style, s));
        }
    }
}

void PaintDots(const Canvas& canvas, const Rect& area, const Chart& chart, const Style& style) {
    const int radius = DotRadius(area);
    const Rgb colour = SeriesColour(style, 0);
    const Rect centres = area.Inset(radius);  // whole dots, also at the edges
    for (std::size_t i = 0; i < chart.xs.size(); ++i) {
        FillDot(canvas, MapX(centres, chart.x, chart.xs[i]), MapY(centres, chart.y, chart.ys[i]),
                radius, colour);
    }
}

// The texts of a picture: each drawn where it lies whole within the picture and clear of the
// texts drawn before it, or not at all, and noted in the picture's list of texts.
class TextPainter {
  public:
    TextPainter(const Canvas& canvas, Image& image, int scale, Rgb colour)
        : canvas_(canvas), image_(&image), scale_(scale), colour_(colour) {}

    int Height() const { return kGlyphHeight * scale_; }
    int Width(const std::vector<std::uint8_t>& glyphs) const { return TextWidth(glyphs, scale_); }

    // The box of a text drawn left to right from (x, y).
    Rect Across(const std::vector<std::uint8_t>& glyphs, int x, int y) const {
        return {x, y, x + Width(glyphs), y + Height()};
    }
    // The box of a text drawn bottom to top from (x, bottom).
    Rect Up(const std::vector<std::uint8_t>& glyphs, int x, int bottom) const {
        return {x, bottom + 1 - Width(glyphs), x + Height(), bottom + 1};
    }

    // Labels of an axis keep further apart from other texts than the letters of one text do,
    // so that two labels never read as one.
    bool Free(const Rect& box, ImageText::Role role) const {
        if (box.Empty() || box.x0 < 0 || box.y0 < 0 || box.x1 > image_->width ||
            box.y1 > image_->height) {
            return false;
        }
        const bool label =
            role == ImageText::Role::TickLabel || role == ImageText::Role::CategoryLabel;
        const Rect around = label ? box.Inset(-2 * scale_) : box;
        for (const ImageText& text : image_->texts) {
            if (!around.Intersect({text.x0, text.y0, text.x1, text.y1}).Empty()) return false;
        }
        return true;
    }

    bool DrawAcross(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, int x, int y) {
        const Rect box = Across(glyphs, x, y);
        if (!Free(box, role)) return false;
        DrawGlyphs(canvas_, glyphs, x, y, scale_, colour_);
        Note(role, glyphs, box);
        return true;
    }

    bool DrawUp(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, int x, int bottom) {
        const Rect box = Up(glyphs, x, bottom);
        if (!Free(box, role)) return false;
        DrawGlyphsUp(canvas_, glyphs, x, bottom, scale_, colour_);
        Note(role, glyphs, box);
        return true;
    }

    bool Draw(const PlacedText& text) {
        return text.up ? DrawUp(text.role, text.glyphs, text.x, text.y)
                       : DrawAcross(text.role, text.glyphs, text.x, text.y);
    }

  private:
    void Note(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, const Rect& box) {
        image_->texts.push_back({role, GlyphText(glyphs), box.x0, box.y0, box.x1, box.y1});
    }

    Canvas canvas_;
    Image* image_;
    int scale_;
    Rgb colour_;
};

}  // namespace

void PaintGrid(Image& image, const Layout& layout, const Style& style) {
    const Rect& inner = layout.inner;
    const Canvas inPlot = Canvas(image).Clipped(inner);
    for (int y : layout.gridRows) inPlot.Fill({inner.x0, y, inner.x1, y + 1}, style.grid);
    for (int x : layout.gridColumns) inPlot.Fill({x, inner.y0, x + 1, inner.y1}, style.grid);
}

void PaintData(Image& image, const Layout& layout, const Chart& chart, const Style& style) {
    const Canvas inPlot = Canvas(image).Clipped(layout.inner);
    switch (chart.plot) {
        case Plot::Lines:
            PaintLines(inPlot, layout.inner, chart, style);
            break;
        case Plot::Bars:
            PaintBars(inPlot, layout.inner, chart, style);
            break;
        case Plot::Dots:
            PaintDots(inPlot, layout.inner, chart, style);
            break;
        case Plot::None:
            break;
    }
}

void PaintAxes(Image& image, const Layout& layout, const Style& style) {
    const Canvas canvas(image);
    const Rect& plot = layout.plot;
    canvas.Outline(plot, style.foreground);
    for (int y : layout.yAt) {
        canvas.Fill({plot.x0 - layout.mark, y, plot.x0, y + 1}, style.foreground);
    }
    for (int x : layout.xMarks) {
        canvas.Fill({x, plot.y1, x + 1, plot.y1 + layout.mark}, style.foreground);
    }
}

void PaintTexts(Image& image, const Layout& layout, const Style& style) {
    TextPainter texts(Canvas(image), image, layout.scale, style.foreground);
    for (const PlacedText& text : layout.texts) texts.Draw(text);
}

void PaintLegend(Image& image, const Layout& layout, const Style& style) {
    const LegendLayout& legend = layout.legend;
    if (legend.names.empty()) return;
    const Canvas canvas(image);
    const Canvas inPlot = canvas.Clipped(layout.inner);
    TextPainter texts(canvas, image, layout.scale, style.foreground);
    inPlot.Fill(legend.box, style.background);
    inPlot.Outline(legend.box, style.foreground);
    for (std::size_t i = 0; i < legend.names.size(); ++i) {
        inPlot.Fill(legend.swatches[i], SeriesColour(style, i));
        texts.Draw(legend.names[i]);
    }
}

void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image) {
    const Style& style = options.style;
    const Layout layout =
        ComputeLayout(view, chart, passing, records, options, image.width, image.height);
    Canvas(image).Fill({0, 0, image.width, image.height}, style.background);
    PaintGrid(image, layout, style);
    PaintData(image, layout, chart, style);
    // The frame and the tick marks are in the texts' colour: whether they come before the
    // texts or after them changes no pixel.
    PaintAxes(image, layout, style);
    PaintTexts(image, layout, style);
    PaintLegend(image, layout, style);
}

}  // namespace emulator::render
