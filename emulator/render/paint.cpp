#include "render/paint.h"

#include "render/canvas.h"
#include "render/font.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace emulator::render {
namespace {

Rgb SeriesColour(const Style& style, std::size_t index) {
    if (style.series.empty()) return style.foreground;
    return style.series[index % style.series.size()];
}

std::string LabelText(const Label& label, const std::string& byDefault) {
    switch (label.mode) {
        case Label::Mode::Default:
            return byDefault;
        case Label::Mode::Hidden:
            return {};
        case Label::Mode::Custom:
            return label.text;
    }
    return {};
}

int MapX(const Rect& area, const Range& range, double v) {
    return area.x0 + static_cast<int>(std::lround(range.Fraction(v) * (area.Width() - 1)));
}

int MapY(const Rect& area, const Range& range, double v) {
    return area.y1 - 1 - static_cast<int>(std::lround(range.Fraction(v) * (area.Height() - 1)));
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

// Dots are larger in larger plots, and never stick out of them.
int DotRadius(const Rect& area) {
    const int side = std::min(area.Width(), area.Height());
    return side < 30 ? 0 : std::clamp(side / 150, 1, 4);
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

// Where x lands for a text of `width` centred between x0 and x1; its start when it is wider.
int Centred(int x0, int x1, int width) {
    return std::max(x0, x0 + (x1 - x0 - width) / 2);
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

  private:
    void Note(ImageText::Role role, const std::vector<std::uint8_t>& glyphs, const Rect& box) {
        image_->texts.push_back({role, GlyphText(glyphs), box.x0, box.y0, box.x1, box.y1});
    }

    Canvas canvas_;
    Image* image_;
    int scale_;
    Rgb colour_;
};

// The series names with their colours in a box at the top right of the area, as many as fit;
// names too long for half the area are cut.
void PaintLegend(const Canvas& canvas, TextPainter& texts, const Rect& area, const Chart& chart,
                 const Style& style, int scale) {
    const int glyphHeight = texts.Height();
    const int padding = 2 * scale;
    const int entryHeight = glyphHeight + padding;
    const int room = area.Width() / 2 - 4 * padding - glyphHeight;
    std::vector<std::vector<std::uint8_t>> names;
    int widest = 0;
    for (const std::string& name : chart.series) {
        names.push_back(Fit(Glyphs(name), room, scale, 2));
        if (names.back().empty()) return;
        widest = std::max(widest, texts.Width(names.back()));
    }
    const int boxWidth = padding + glyphHeight + padding + widest + padding;
    const auto fitting =
        static_cast<std::size_t>(std::max(0, (area.Height() - 2 * padding) / entryHeight));
    const std::size_t entries = std::min(names.size(), fitting);
    if (entries == 0) return;
    const Rect box{area.x1 - padding - boxWidth, area.y0 + padding, area.x1 - padding,
                   area.y0 + padding + padding + static_cast<int>(entries) * entryHeight};
    canvas.Fill(box, style.background);
    canvas.Outline(box, style.foreground);
    for (std::size_t i = 0; i < entries; ++i) {
        const int y = box.y0 + padding + static_cast<int>(i) * entryHeight;
        canvas.Fill({box.x0 + padding, y, box.x0 + padding + glyphHeight, y + glyphHeight},
                    SeriesColour(style, i));
        texts.DrawAcross(ImageText::Role::Legend, names[i],
                         box.x0 + padding + glyphHeight + padding, y);
    }
}

// About 4 to 8 ticks along an axis of `length` pixels, fewer where they would crowd it.
int TickCount(int length, int glyphHeight) {
    const int byLength = std::clamp(length / (6 * glyphHeight), 4, 8);
    return std::min(byLength, std::max(1, length / (2 * glyphHeight)));
}

// Which ticks of an axis get a label: every k-th, k as small as keeps the labelled ticks at
// least `apart` pixels from one another (at[i] is where tick i lies). The labelled ones are the
// multiples of k times the step, so that 0 keeps its label and the labels stay evenly spaced.
std::vector<bool> LabelledTicks(const AxisTicks& ticks, const std::vector<int>& at, int apart) {
    int closest = std::numeric_limits<int>::max();
    for (std::size_t i = 1; i < at.size(); ++i) {
        closest = std::min(closest, std::abs(at[i] - at[i - 1]));
    }
    long long every = 1;
    if (closest < apart) {
        every = closest == 0 ? static_cast<long long>(at.size()) : (apart + closest - 1) / closest;
    }
    std::vector<bool> labelled(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        const long long index =
            ticks.step > 0 ? std::llround(ticks.values[i] / ticks.step) : static_cast<long long>(i);
        labelled[i] = (index % every + every) % every == 0;
    }
    return labelled;
}

int WidestLabel(const std::vector<std::string>& labels, int scale) {
    int widest = 0;
    for (const std::string& label : labels) {
        widest = std::max(widest, TextWidth(Glyphs(label), scale));
    }
    return widest;
}

}  // namespace

void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image) {
    using Role = ImageText::Role;
    const Style& style = options.style;
    const int width = image.width, height = image.height;
    const int scale = std::clamp(style.textScale, 1, 4);
    const int glyphHeight = kGlyphHeight * scale;
    const int gap = 2 * scale;
    const int mark = 2 * scale;  // tick marks stick out of the frame this far
    const int pad = std::min(4 * scale, std::min(width, height) / 16);
    const Canvas canvas(image);
    canvas.Fill({0, 0, width, height}, style.background);
    TextPainter texts(canvas, image, scale, style.foreground);

    const std::string title = LabelText(options.title, view.displayedName);
    std::string description;
    if (options.description.mode == Label::Mode::Custom) {
        description = options.description.text;
    } else if (options.defaultDescription) {
        description = std::to_string(passing) + " of " + std::to_string(records) + " records";
    }
    const bool hasData = chart.plot != Plot::None;
    const bool categories = !chart.groupNames.empty();
    const std::string xLabel = hasData ? LabelText(options.xAxisLabel, chart.xName) : "";
    const std::string yLabel = hasData ? LabelText(options.yAxisLabel, chart.yName) : "";

    // Margins for the texts around the plot, never more than a share of the picture, so that a
    // small picture is mostly plot. Where a margin would be too large, the texts that are
    // least needed are left out (description, axis labels).
    const auto line = [&](bool shown) { return shown ? glyphHeight + gap : 0; };
    bool showDescription = !description.empty();
    if (2 * pad + line(!title.empty()) + line(showDescription) > height * 3 / 10) {
        showDescription = false;
    }
    const int top =
        std::min(2 * pad + line(!title.empty()) + line(showDescription), height * 3 / 10);
    const int titleY = pad;
    const int descriptionY = pad + line(!title.empty());
    bool showXLabel = !xLabel.empty();
    const int tickRow = hasData ? mark + gap + glyphHeight : 0;
    if (pad + tickRow + line(showXLabel) > height * 3 / 10) showXLabel = false;
    const int bottom = std::min(pad + tickRow + line(showXLabel), height * 3 / 10);
    const auto innerOf = [](const Rect& r) {
        return r.Width() >= 3 && r.Height() >= 3 ? r.Inset(1) : r;
    };

    // The y ticks first: how wide their labels are sets the left margin, and with it the width
    // the x ticks share.
    AxisTicks yTicks, xTicks;
    if (hasData) {
        const int plotHeight = innerOf({0, top, width, height - bottom}).Height();
        yTicks = ChooseAxisTicks(chart.y.low, chart.y.high, TickCount(plotHeight, glyphHeight),
                                 chart.plot == Plot::Bars);
    }
    const int ticksWidth = hasData ? WidestLabel(yTicks.labels, scale) + mark + gap : 0;
    // The y axis title stands apart from the tick labels by more than they do from the axis,
    // so that it does not read as a part of the first of them.
    bool showYLabel = !yLabel.empty();
    const int yTitleColumn = glyphHeight + 2 * gap;
    if (pad + yTitleColumn + ticksWidth > width * 35 / 100) showYLabel = false;
    const int left = std::min(pad + (showYLabel ? yTitleColumn : 0) + ticksWidth, width * 35 / 100);
    int right = std::min(2 * pad, width / 10);
    if (hasData && !categories) {
        const int plotWidth = innerOf({left, 0, width - right, height}).Width();
        xTicks = ChooseAxisTicks(chart.x.low, chart.x.high, TickCount(plotWidth, glyphHeight),
                                 chart.xIsRecord);
        // Room for half the last label, which is centred on its tick.
        if (!xTicks.labels.empty()) {
            const int overhang = TextWidth(Glyphs(xTicks.labels.back()), scale) / 2 + 1;
            right = std::min(std::max(right, overhang), width / 10);
        }
    }
    const Rect plot{left, top, width - right, height - bottom};
    const Rect inner = innerOf(plot);
    const Canvas inPlot = canvas.Clipped(inner);

    // Where the ticks land: where the data are drawn. Dots keep off the edges by their radius;
    // the bars of a histogram fill the width, from the first bin's start to the last one's end.
    const Rect dataArea = chart.plot == Plot::Dots ? inner.Inset(DotRadius(inner)) : inner;
    std::vector<int> yAt, xAt;
    for (double v : yTicks.values) yAt.push_back(MapY(dataArea, chart.y, v));
    for (double v : xTicks.values) {
        if (chart.plot == Plot::Bars) {
            const auto x = std::lround(chart.x.Fraction(v) * inner.Width());
            xAt.push_back(std::min(inner.x0 + static_cast<int>(x), inner.x1 - 1));
        } else {
            xAt.push_back(MapX(dataArea, chart.x, v));
        }
    }

    if (hasData) {
        // Grid lines at the ticks (none beside the frame, where they would thicken it); a map
        // has them at the half steps as well.
        const auto gridAcross = [&](int y) {
            if (y > inner.y0 && y < inner.y1 - 1) {
                inPlot.Fill({inner.x0, y, inner.x1, y + 1}, style.grid);
            }
        };
        const auto gridDown = [&](int x) {
            if (x > inner.x0 && x < inner.x1 - 1) {
                inPlot.Fill({x, inner.y0, x + 1, inner.y1}, style.grid);
            }
        };
        for (int y : yAt) gridAcross(y);
        for (int x : xAt) gridDown(x);
        if (chart.denseGrid) {
            const auto halves = [](const AxisTicks& ticks, const Range& range, auto&& draw) {
                if (!(ticks.step > 0) || ticks.values.empty()) return;
                for (std::size_t i = 0; i <= ticks.values.size(); ++i) {
                    const double v =
                        ticks.values.front() + (static_cast<double>(i) - 0.5) * ticks.step;
                    if (v > range.low && v < range.high) draw(v);
                }
            };
            halves(yTicks, chart.y, [&](double v) { gridAcross(MapY(dataArea, chart.y, v)); });
            halves(xTicks, chart.x, [&](double v) { gridDown(MapX(dataArea, chart.x, v)); });
        }
        switch (chart.plot) {
            case Plot::Lines:
                PaintLines(inPlot, inner, chart, style);
                break;
            case Plot::Bars:
                PaintBars(inPlot, inner, chart, style);
                break;
            case Plot::Dots:
                PaintDots(inPlot, inner, chart, style);
                break;
            case Plot::None:
                break;
        }
    }
    canvas.Outline(plot, style.foreground);

    // Texts in the order of their worth: each is drawn only where it is clear of those before
    // it. Titles are cut with an ellipsis where they are too long; numbers never (a cut number
    // would read as another one): a label that does not fit is left out.
    if (!title.empty() && titleY + glyphHeight <= top) {
        const auto glyphs = Fit(Glyphs(title), width, scale, 1);
        texts.DrawAcross(Role::Title, glyphs, Centred(0, width, texts.Width(glyphs)), titleY);
    }
    if (showDescription && descriptionY + glyphHeight <= top) {
        const auto glyphs = Fit(Glyphs(description), width, scale, 1);
        texts.DrawAcross(Role::Description, glyphs, Centred(0, width, texts.Width(glyphs)),
                         descriptionY);
    }
    if (!hasData) {
        const auto glyphs = Glyphs("no data");
        texts.DrawAcross(Role::NoData, glyphs, Centred(inner.x0, inner.x1, texts.Width(glyphs)),
                         inner.y0 + (inner.Height() - glyphHeight) / 2);
        return;
    }

    const int tickLabelY = plot.y1 + mark + gap;
    if (showXLabel) {
        const auto glyphs = Fit(Glyphs(xLabel), width, scale, 2);
        const int x = Centred(plot.x0, plot.x1, texts.Width(glyphs));
        texts.DrawAcross(Role::AxisTitle, glyphs,
                         std::max(0, std::min(x, width - texts.Width(glyphs))),
                         tickLabelY + glyphHeight + gap);
    }
    if (showYLabel) {
        const auto glyphs = Fit(Glyphs(yLabel), plot.Height(), scale, 2);
        const int bottomEnd = plot.y1 - 1 - std::max(0, (plot.Height() - texts.Width(glyphs)) / 2);
        texts.DrawUp(Role::AxisTitle, glyphs, pad, bottomEnd);
    }

    // y tick labels left of the axis, right of the y axis title, their middle row (the fourth
    // of seven) on their ticks.
    const int yLabelRight = showYLabel ? pad + yTitleColumn : 0;
    const std::vector<bool> yLabelled = LabelledTicks(yTicks, yAt, glyphHeight + gap);
    for (std::size_t i = 0; i < yAt.size(); ++i) {
        canvas.Fill({plot.x0 - mark, yAt[i], plot.x0, yAt[i] + 1}, style.foreground);
        if (!yLabelled[i]) continue;
        const auto glyphs = Glyphs(yTicks.labels[i]);
        const int x = plot.x0 - mark - gap - texts.Width(glyphs);
        if (x >= yLabelRight) texts.DrawAcross(Role::TickLabel, glyphs, x, yAt[i] - 3 * scale);
    }

    // x tick labels under the axis, centred on their ticks.
    const std::vector<bool> xLabelled =
        LabelledTicks(xTicks, xAt, WidestLabel(xTicks.labels, scale) + 2 * gap);
    for (std::size_t i = 0; i < xAt.size(); ++i) {
        canvas.Fill({xAt[i], plot.y1, xAt[i] + 1, plot.y1 + mark}, style.foreground);
        if (!xLabelled[i]) continue;
        const auto glyphs = Glyphs(xTicks.labels[i]);
        texts.DrawAcross(Role::TickLabel, glyphs, xAt[i] - texts.Width(glyphs) / 2, tickLabelY);
    }

    // Category names under their groups: every k-th where the groups are too narrow for a
    // few letters of each, cut with an ellipsis where they are too long.
    if (categories) {
        constexpr std::size_t kKeep = 3;  // letters kept of a cut name
        const auto groups = static_cast<long long>(chart.groupNames.size());
        const double groupWidth = static_cast<double>(inner.Width()) / static_cast<double>(groups);
        const int apart = 2 * gap;
        int needed = 0;
        std::vector<std::vector<std::uint8_t>> names;
        for (const std::string& name : chart.groupNames) {
            names.push_back(Glyphs(name));
            needed = std::max(needed, TextWidth(std::min(names.back().size(), kKeep + 1), scale));
        }
        const auto every = std::max(
            1LL, static_cast<long long>(std::ceil((needed + apart) / std::max(groupWidth, 1e-9))));
        for (long long g = 0; g < groups; g += every) {
            const int gx0 = inner.x0 + static_cast<int>(inner.Width() * g / groups);
            const int gx1 = inner.x0 + static_cast<int>(inner.Width() * (g + 1) / groups);
            const int centre = (gx0 + gx1) / 2;
            canvas.Fill({centre, plot.y1, centre + 1, plot.y1 + mark}, style.foreground);
            const int room =
                std::min(static_cast<int>(groupWidth * static_cast<double>(every)) - apart,
                         2 * std::min(centre, width - centre));
            const auto glyphs =
                Fit(std::move(names[static_cast<std::size_t>(g)]), room, scale, kKeep);
            if (glyphs.empty()) continue;
            texts.DrawAcross(Role::CategoryLabel, glyphs, centre - texts.Width(glyphs) / 2,
                             tickLabelY);
        }
    }

    if (options.colorLegend && chart.series.size() > 1) {
        PaintLegend(inPlot, texts, inner, chart, style, scale);
    }
}

}  // namespace emulator::render
