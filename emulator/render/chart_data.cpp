/*
 * Turns a view and the rows of a table that pass the filter into a Chart. BuildChart picks a
 * builder by view kind, and each builder fills in the axis names, the series, the ranges and the
 * plotted data. A builder sets `plot` only once it has data, so one that returns early leaves
 * Plot::None. Histogram, dot and missing-value charts take their numbers from ComputeViewContent,
 * run on a changed copy of the view; line charts read the Float columns directly.
 */
#include "render/chart_data.h"

#include <utility>

namespace emulator::render {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

const Column* FirstFloatColumn(const Table& table) {
    for (const Column& column : table.columns) {
        if (column.type() == ColumnType::Float) return &column;
    }
    return nullptr;
}

void LineChart(const Table& table, const RowList& rows, Chart& chart) {
    chart.xName = "Record";
    for (const Column& column : table.columns) {
        if (column.type() != ColumnType::Float) continue;
        chart.series.push_back(column.name);
        chart.lines.push_back(&column.data.floats);
        // Ranges skip non-finite values, so a column of NaNs adds a series but widens no axis.
        for (std::size_t row : rows) chart.y.Add(column.data.floats[row]);
    }
    chart.yName = JoinNames(chart.series);
    // With no rows or no finite value there is no range: the names stay but `plot` stays None.
    if (!chart.y.valid()) return;
    chart.rows = rows;
    // `rows` is ascending, so its ends give the x range.
    chart.x.Add(static_cast<double>(rows.front()));
    chart.x.Add(static_cast<double>(rows.back()));
    chart.xIsRecord = true;
    chart.plot = Plot::Lines;
}

// The data of a view as its export would deliver it, also for views that have no export.
bool ComputedColumns(const ViewInfo& view, ViewKind kind, const Table& table,
                     const std::vector<std::uint8_t>& passing, std::vector<Column>& out) {
    // The copy takes the asked-for kind, so a Map view is computed as a Scatter. It is also made
    // visible and exportable so that ComputeViewContent yields its computed columns.
    ViewInfo exported = view;
    exported.kind = kind;
    exported.visible = true;
    exported.supportsDataExport = true;
    ViewContent content;
    if (!ComputeViewContent(exported, table, passing, content).ok()) return false;
    out = std::move(content.computed);
    return true;
}

void HistogramChart(const ViewInfo& view, const Table& table,
                    const std::vector<std::uint8_t>& passing, Chart& chart) {
    const Column* source = FirstFloatColumn(table);
    if (source != nullptr) chart.xName = source->name;
    chart.yName = "Count";
    chart.series = {"Count"};
    std::vector<Column> computed;
    if (!ComputedColumns(view, ViewKind::Histogram, table, passing, computed) ||
        computed.size() < 2 || computed[1].data.floats.empty()) {
        return;
    }
    const std::vector<double>& bins = computed[0].data.floats;
    const std::vector<double>& counts = computed[1].data.floats;
    chart.x.Add(bins.front());
    // The upper end is the last bin's start plus the first bin's width: bins 0, 10, 20 give 0 ...
    // 30. With a single bin the range is one point, and Fraction puts it in the middle.
    chart.x.Add(bins.size() >= 2 ? bins.back() + (bins[1] - bins[0]) : bins.front());
    // The y range starts at 0 so that bars rise from the axis.
    chart.y.Add(0);
    chart.y.Add(1);  // empty bins stay empty when every bin is
    for (double count : counts) chart.y.Add(count);
    chart.bars = {counts};
    chart.plot = Plot::Bars;
}

void DotChart(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& passing,
              Chart& chart) {
    std::vector<Column> computed;
    if (!ComputedColumns(view, ViewKind::Scatter, table, passing, computed) ||
        computed.size() < 2) {
        return;
    }
    chart.xName = computed[0].name;
    chart.yName = computed[1].name;
    chart.series = {computed[1].name};
    const std::vector<double>& xs = computed[0].data.floats;
    const std::vector<double>& ys = computed[1].data.floats;
    // Stops at the shorter column. A pair with a non-finite coordinate is dropped whole, which
    // keeps xs and ys aligned.
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        chart.xs.push_back(xs[i]);
        chart.ys.push_back(ys[i]);
        chart.x.Add(xs[i]);
        chart.y.Add(ys[i]);
    }
    if (chart.xs.empty()) return;
    chart.denseGrid = view.kind == ViewKind::Map;
    chart.plot = Plot::Dots;
}

void MissingValuesChart(const ViewInfo& view, const Table& table,
                        const std::vector<std::uint8_t>& passing, std::size_t records,
                        Chart& chart) {
    chart.xName = "Column";
    chart.yName = "Count";
    chart.series = {"Missing", "Present"};
    std::vector<Column> computed;
    // Expects at least three computed columns: names, missing counts and present counts.
    if (records == 0 || !ComputedColumns(view, ViewKind::MissingValues, table, passing, computed) ||
        computed.size() < 3 || computed[0].data.strings.empty()) {
        return;
    }
    chart.groupNames = computed[0].data.strings;
    chart.bars = {computed[1].data.floats, computed[2].data.floats};
    chart.y.Add(0);
    // The y axis reaches the number of passing records, the most any count can be.
    chart.y.Add(static_cast<double>(records));
    chart.plot = Plot::Bars;
}

}  // namespace

std::size_t UsableRows(const Table& table) {
    // The smallest of the claimed row count, each column's length and, for String and Date
    // columns, the length of their missing list: 100 rows with one column of 80 values gives 80.
    std::size_t rows = table.rows;
    for (const Column& column : table.columns) {
        rows = std::min(rows, column.data.size());
        if (column.type() == ColumnType::String || column.type() == ColumnType::Date) {
            rows = std::min(rows, column.data.missing.size());
        }
    }
    return rows;
}

Chart BuildChart(const ViewInfo& view, const Table& table, const std::vector<std::uint8_t>& passing,
                 const RowList& rows) {
    Chart chart;
    switch (view.kind) {
        case ViewKind::Table:
        case ViewKind::Details:
            LineChart(table, rows, chart);
            break;
        case ViewKind::Histogram:
            HistogramChart(view, table, passing, chart);
            break;
        case ViewKind::Scatter:
        case ViewKind::Map:
            DotChart(view, table, passing, chart);
            break;
        case ViewKind::MissingValues:
            MissingValuesChart(view, table, passing, rows.size(), chart);
            break;
    }
    // A chart with nothing to plot shows no legend.
    if (chart.plot == Plot::None) chart.series.clear();
    return chart;
}

}  // namespace emulator::render
