#include "render/layout.h"

#include "render/font.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace emulator::render {
namespace {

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

// Where x lands for a text of `width` centred between x0 and x1; its start when it is wider.
int Centred(int x0, int x1, int width) {
    return std::max(x0, x0 + (x1 - x0 - width) / 2);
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

// The legend in the top right corner of `area`, as many entries as fit; names too long for
// half the area are cut. None where a name cannot be cut to fit or no entry fits.
LegendLayout PlaceLegend(const Rect& area, const Chart& chart, int scale) {
    const int glyphHeight = kGlyphHeight * scale;
    const int padding = 2 * scale;
    const int entryHeight = glyphHeight + padding;
    const int room = area.Width() / 2 - 4 * padding - glyphHeight;
    std::vector<std::vector<std::uint8_t>> names;
    int widest = 0;
    for (const std::string& name : chart.series) {
        names.push_back(Fit(Glyphs(name), room, scale, 2));
        if (names.back().empty()) return {};
        widest = std::max(widest, TextWidth(names.back(), scale));
    }
    const int boxWidth = padding + glyphHeight + padding + widest + padding;
    const auto fitting =
        static_cast<std::size_t>(std::max(0, (area.Height() - 2 * padding) / entryHeight));
    const std::size_t entries = std::min(names.size(), fitting);
    if (entries == 0) return {};
    LegendLayout legend;
    legend.box = {area.x1 - padding - boxWidth, area.y0 + padding, area.x1 - padding,
                  area.y0 + padding + padding + static_cast<int>(entries) * entryHeight};
    for (std::size_t i = 0; i < entries; ++i) {
        const int y = legend.box.y0 + padding + static_cast<int>(i) * entryHeight;
        const int x = legend.box.x0 + padding;
        legend.swatches.push_back({x, y, x + glyphHeight, y + glyphHeight});
        legend.names.push_back(
            {ImageText::Role::Legend, std::move(names[i]), x + glyphHeight + padding, y, false});
    }
    return legend;
}

}  // namespace

Layout ComputeLayout(const ViewInfo& view, const Chart& chart, std::size_t passing,
                     std::size_t records, const ImageOptions& options, int width, int height) {
    using Role = ImageText::Role;
    const int scale = std::clamp(options.style.textScale, 1, 4);
    const int glyphHeight = kGlyphHeight * scale;
    const int gap = 2 * scale;
    const int mark = 2 * scale;
    const int pad = std::min(4 * scale, std::min(width, height) / 16);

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

    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.scale = scale;
    layout.mark = mark;
    layout.hasData = hasData;
    layout.xTicks = xTicks;
    layout.yTicks = yTicks;
    layout.plot = {left, top, width - right, height - bottom};
    const Rect& plot = layout.plot;
    layout.inner = innerOf(plot);
    const Rect& inner = layout.inner;

    // Where the ticks land: where the data are drawn. Dots keep off the edges by their radius;
    // the bars of a histogram fill the width, from the first bin's start to the last one's end.
    layout.dataArea = chart.plot == Plot::Dots ? inner.Inset(DotRadius(inner)) : inner;
    const Rect& dataArea = layout.dataArea;
    std::vector<int>& yAt = layout.yAt;
    std::vector<int>& xAt = layout.xAt;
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
            if (y > inner.y0 && y < inner.y1 - 1) layout.gridRows.push_back(y);
        };
        const auto gridDown = [&](int x) {
            if (x > inner.x0 && x < inner.x1 - 1) layout.gridColumns.push_back(x);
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
    }

    // Texts in the order of their worth. Titles are cut with an ellipsis where they are too
    // long; numbers never (a cut number would read as another one): a label that does not fit
    // is left out.
    const auto across = [&](Role role, std::vector<std::uint8_t> glyphs, int x, int y) {
        layout.texts.push_back({role, std::move(glyphs), x, y, false});
    };
    if (!title.empty() && titleY + glyphHeight <= top) {
        auto glyphs = Fit(Glyphs(title), width, scale, 1);
        const int x = Centred(0, width, TextWidth(glyphs, scale));
        across(Role::Title, std::move(glyphs), x, titleY);
    }
    if (showDescription && descriptionY + glyphHeight <= top) {
        auto glyphs = Fit(Glyphs(description), width, scale, 1);
        const int x = Centred(0, width, TextWidth(glyphs, scale));
        across(Role::Description, std::move(glyphs), x, descriptionY);
    }
    if (!hasData) {
        auto glyphs = Glyphs("no data");
        const int x = Centred(inner.x0, inner.x1, TextWidth(glyphs, scale));
        across(Role::NoData, std::move(glyphs), x, inner.y0 + (inner.Height() - glyphHeight) / 2);
        return layout;
    }

    const int tickLabelY = plot.y1 + mark + gap;
    if (showXLabel) {
        auto glyphs = Fit(Glyphs(xLabel), width, scale, 2);
        const int textWidth = TextWidth(glyphs, scale);
        const int x = Centred(plot.x0, plot.x1, textWidth);
        across(Role::AxisTitle, std::move(glyphs), std::max(0, std::min(x, width - textWidth)),
               tickLabelY + glyphHeight + gap);
    }
    if (showYLabel) {
        auto glyphs = Fit(Glyphs(yLabel), plot.Height(), scale, 2);
        const int bottomEnd =
            plot.y1 - 1 - std::max(0, (plot.Height() - TextWidth(glyphs, scale)) / 2);
        layout.texts.push_back({Role::AxisTitle, std::move(glyphs), pad, bottomEnd, true});
    }

    // y tick labels left of the axis, right of the y axis title, their middle row (the fourth
    // of seven) on their ticks.
    const int yLabelRight = showYLabel ? pad + yTitleColumn : 0;
    const std::vector<bool> yLabelled = LabelledTicks(yTicks, yAt, glyphHeight + gap);
    for (std::size_t i = 0; i < yAt.size(); ++i) {
        if (!yLabelled[i]) continue;
        auto glyphs = Glyphs(yTicks.labels[i]);
        const int x = plot.x0 - mark - gap - TextWidth(glyphs, scale);
        if (x >= yLabelRight) across(Role::TickLabel, std::move(glyphs), x, yAt[i] - 3 * scale);
    }

    // x tick labels under the axis, centred on their ticks.
    const std::vector<bool> xLabelled =
        LabelledTicks(xTicks, xAt, WidestLabel(xTicks.labels, scale) + 2 * gap);
    for (std::size_t i = 0; i < xAt.size(); ++i) {
        layout.xMarks.push_back(xAt[i]);
        if (!xLabelled[i]) continue;
        auto glyphs = Glyphs(xTicks.labels[i]);
        const int x = xAt[i] - TextWidth(glyphs, scale) / 2;
        across(Role::TickLabel, std::move(glyphs), x, tickLabelY);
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
            layout.xMarks.push_back(centre);
            const int room =
                std::min(static_cast<int>(groupWidth * static_cast<double>(every)) - apart,
                         2 * std::min(centre, width - centre));
            auto glyphs = Fit(std::move(names[static_cast<std::size_t>(g)]), room, scale, kKeep);
            if (glyphs.empty()) continue;
            const int x = centre - TextWidth(glyphs, scale) / 2;
            across(Role::CategoryLabel, std::move(glyphs), x, tickLabelY);
        }
    }

    if (options.colorLegend && chart.series.size() > 1) {
        layout.legend = PlaceLegend(inner, chart, scale);
    }
    return layout;
}

int MapX(const Rect& area, const Range& range, double v) {
    return area.x0 + static_cast<int>(std::lround(range.Fraction(v) * (area.Width() - 1)));
}

int MapY(const Rect& area, const Range& range, double v) {
    return area.y1 - 1 - static_cast<int>(std::lround(range.Fraction(v) * (area.Height() - 1)));
}

int DotRadius(const Rect& area) {
    const int side = std::min(area.Width(), area.Height());
    return side < 30 ? 0 : std::clamp(side / 150, 1, 4);
}

}  // namespace emulator::render
