// Painting a picture from its layout (layout.h), one step at a time, in the order Paint takes
// them: the grid, the data, the axes, the texts, the legend. Each step paints into `image`
// only what its part of the layout names.
#pragma once

#include "model/cockpits.h"
#include "render/chart_data.h"
#include "render/image.h"
#include "render/layout.h"

#include <cstddef>

namespace emulator::render {

// Grid lines across and down the inner area, in the grid colour.
void PaintGrid(Image& image, const Layout& layout, const Style& style);

// The chart's lines, bars or dots in the series colours, within the inner area.
void PaintData(Image& image, const Layout& layout, const Chart& chart, const Style& style);

// The frame around the plot and the tick marks outside it, in the foreground colour.
void PaintAxes(Image& image, const Layout& layout, const Style& style);

// The layout's texts in the foreground colour, each where it lies whole within the picture and
// clear of the texts drawn before it, or not at all; those drawn go to `image.texts`.
void PaintTexts(Image& image, const Layout& layout, const Style& style);

// The legend's box over the plot, its colour swatches and its names (as PaintTexts).
void PaintLegend(Image& image, const Layout& layout, const Style& style);

// The whole picture: the background, then the layout of `chart` painted step by step.
void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image);

}  // namespace emulator::render
