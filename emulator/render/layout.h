// Where everything on a picture goes, worked out before anything is painted: the margins and
// the plot area they leave, the ticks of both axes and where they land, the grid lines, the
// texts with their places, and the legend. The paint steps (paint.h) draw from it alone.
#pragma once

#include "model/cockpits.h"
#include "render/canvas.h"
#include "render/chart_data.h"
#include "render/image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator::render {

// A text and where it goes: across from its top left corner (x, y), or up (turned a quarter
// left) from its bottom left corner (x, y). Whether it is drawn is settled when it is painted:
// only where it is clear of the texts drawn before it.
struct PlacedText {
    ImageText::Role role = ImageText::Role::Title;
    std::vector<std::uint8_t> glyphs;
    int x = 0, y = 0;
    bool up = false;
};

// The series names with their colours, in a box at the top right of the plot.
struct LegendLayout {
    Rect box;                       // empty: no legend
    std::vector<Rect> swatches;     // one per entry, in series order
    std::vector<PlacedText> names;  // one per entry
};

struct Layout {
    int width = 0, height = 0;
    int scale = 1;  // each font pixel is a square of this size
    int mark = 0;   // tick marks stick out of the frame this far
    bool hasData = false;
    Rect plot;   // the frame, its one-pixel outline included
    Rect inner;  // inside the frame: data, grid and legend (the plot itself when it is tiny)
    // Where the data are mapped to: the inner area, less the dots' radius for dots.
    Rect dataArea;
    AxisTicks xTicks, yTicks;
    std::vector<int> xAt;  // the column of each x tick
    std::vector<int> yAt;  // the row of each y tick
    // Grid lines across the inner area, none on its edge rows and columns.
    std::vector<int> gridRows, gridColumns;
    // The tick marks under the frame: at the x ticks, or under the labelled groups.
    std::vector<int> xMarks;
    // In the order of their worth: a text is drawn only where it is clear of those before it.
    std::vector<PlacedText> texts;
    LegendLayout legend;
};

// The layout of `view`'s picture of `chart`, `width` x `height` pixels; `passing` of `records`
// records pass the filter (for the default description).
Layout ComputeLayout(const ViewInfo& view, const Chart& chart, std::size_t passing,
                     std::size_t records, const ImageOptions& options, int width, int height);

// The column and the row where `v` lands in `area` along the range.
int MapX(const Rect& area, const Range& range, double v);
int MapY(const Rect& area, const Range& range, double v);

// Dots are larger in larger plots, and never stick out of them.
int DotRadius(const Rect& area);

}  // namespace emulator::render
