// What a chart shows: the kind of plot, its series and the ranges of its axes, taken from the
// records of a table that pass the filter, as each kind of view shows them.
#pragma once

#include "model/cockpits.h"
#include "model/table.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace emulator::render {

struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();

    void Add(double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    bool valid() const { return low <= high; }

    // Where `v` lies between low (0) and high (1); the middle when there is no range.
    double Fraction(double v) const {
        double t = 0.5;
        const double span = high - low;
        if (span > 0 && std::isfinite(span)) {
            t = (v - low) / span;
        } else if (span > 0) {  // wider than a double holds: work in halves
            t = (v / 2 - low / 2) / (high / 2 - low / 2);
        }
        return std::isnan(t) ? 0.5 : std::clamp(t, 0.0, 1.0);
    }
};

enum class Plot { None, Lines, Bars, Dots };

struct Chart {
    Plot plot = Plot::None;
    std::string xName, yName;
    std::vector<std::string> series;  // legend entries, in colour order
    Range x, y;
    bool xIsRecord = false;
    bool denseGrid = false;

    // Lines: x is the record number, one value list per series.
    RowList rows;
    std::vector<const std::vector<double>*> lines;
    // Bars: bars[series][group]; group names under the groups when there are any.
    std::vector<std::vector<double>> bars;
    std::vector<std::string> groupNames;
    // Dots
    std::vector<double> xs, ys;
};

// The rows every column has values for; a table whose columns are shorter than it claims is
// read no further than they reach.
std::size_t UsableRows(const Table& table);

// The chart of `view` over `rows` (ascending), the rows marked in `passing`. A view without
// the data its chart needs has Plot::None and no series.
Chart BuildChart(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& passing,
                 const RowList& rows);

}  // namespace emulator::render
