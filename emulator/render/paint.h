// Painting a chart into a picture: the plot with its grid and data, the frame, the axes with
// their ticks, the texts around it and the legend.
#pragma once

#include "cockpits.h"
#include "render/chart_data.h"
#include "render/image.h"

#include <cstddef>

namespace emulator::render {

// The whole picture of `view`'s `chart`; `passing` of `records` records pass the filter (for
// the default description).
void Paint(const ViewInfo& view, const Chart& chart, std::size_t passing, std::size_t records,
           const ImageOptions& options, Image& image);

}  // namespace emulator::render
