/*
 * Describes the fixed set of cockpits and their views, and turns a table plus a per-row filter
 * into what one view delivers. ComputeViewContent first rejects hidden views and views without
 * data export. It then reduces the filter to the indices of passing rows and, by view kind, either
 * marks the content as table rows or fills computed columns: a histogram of the first Float
 * column, the first two Float columns, or per-column missing counts. Lookups return pointers into
 * the static list built on first use.
 */
#include "model/cockpits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace emulator {
namespace {

constexpr int kHistogramBins = 10;

// Collects, in ascending order, the index of each row whose filter byte is nonzero; e.g. a filter
// {1, 0, 3} gives rows {0, 2}.
RowList PassingRows(const std::vector<std::uint8_t>& filter) {
    RowList rows;
    for (std::size_t row = 0; row < filter.size(); ++row) {
        if (filter[row]) rows.push_back(row);
    }
    return rows;
}

// Pointers into table.columns in column order, valid only while that vector is not reallocated.
std::vector<const Column*> FloatColumns(const Table& table) {
    std::vector<const Column*> found;
    for (const Column& column : table.columns) {
        if (column.type() == ColumnType::Float) found.push_back(&column);
    }
    return found;
}

Column FloatColumn(std::string name, std::vector<double> values) {
    Column column;
    column.name = std::move(name);
    column.data.type = ColumnType::Float;
    column.data.floats = std::move(values);
    return column;
}

// Returns two parallel columns, Bin with each bin's lower edge and Count with its number of
// values, counting only finite values of the given rows. Rows must index into source.data.floats,
// and with no finite values both columns come out empty.
std::vector<Column> Histogram(const Column& source, const RowList& rows) {
    std::vector<double> values;
    for (std::size_t row : rows) {
        const double v = source.data.floats[row];
        if (std::isfinite(v)) values.push_back(v);
    }
    std::vector<double> bins;
    std::vector<double> counts;
    if (!values.empty()) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        const double min = *low;
        const double width = (*high - min) / kHistogramBins;
        if (width > 0 && std::isfinite(width)) {
            counts.assign(kHistogramBins, 0.0);
            for (int bin = 0; bin < kHistogramBins; ++bin) bins.push_back(min + bin * width);
            for (double v : values) {
                // Truncation picks the bin and the maximum lands exactly on kHistogramBins, so it
                // is clamped; e.g. values 0 to 10 give width 1, and 10 goes to bin 9.
                const auto bin =
                    std::min<long>(kHistogramBins - 1, static_cast<long>((v - min) / width));
                counts[static_cast<std::size_t>(bin)] += 1;
            }
        } else {
            // All values equal (width 0) or a range that overflows to infinity: one bin at the
            // minimum holding every value.
            bins.push_back(min);
            counts.push_back(static_cast<double>(values.size()));
        }
    }
    std::vector<Column> out;
    out.push_back(FloatColumn("Bin", std::move(bins)));
    out.back().unit = source.unit;
    out.push_back(FloatColumn("Count", std::move(counts)));
    return out;
}

// One row per table column, in table order, with Missing plus Present equal to rows.size() for
// each.
std::vector<Column> MissingValues(const Table& table, const RowList& rows) {
    Column names;
    names.name = "Column";
    names.data.type = ColumnType::String;
    std::vector<double> missing;
    std::vector<double> present;
    for (const Column& column : table.columns) {
        names.data.strings.push_back(column.name);
        names.data.missing.push_back(0);
        std::size_t absent = 0;
        for (std::size_t row : rows) absent += column.data.IsMissing(row) ? 1 : 0;
        missing.push_back(static_cast<double>(absent));
        present.push_back(static_cast<double>(rows.size() - absent));
    }
    std::vector<Column> out;
    out.push_back(std::move(names));
    out.push_back(FloatColumn("Missing", std::move(missing)));
    out.push_back(FloatColumn("Present", std::move(present)));
    return out;
}

}  // namespace

// Linear search where the first equal identifier wins; the pointer lives as long as this
// CockpitInfo's views vector is unchanged.
const ViewInfo* CockpitInfo::FindView(std::string_view identifier) const {
    for (const ViewInfo& view : views) {
        if (view.identifier == identifier) return &view;
    }
    return nullptr;
}

const std::vector<CockpitInfo>& BuiltInCockpits() {
    // Built once on the first call and kept until exit, so pointers from FindCockpit and FindView
    // stay valid. Each entry lists kind, identifier, displayed name, then the visible, data export
    // and image export flags.
    static const std::vector<CockpitInfo> cockpits = {
        {"Overview",
         {
             {ViewKind::Table, "Table", "Data table", true, true, true},
             {ViewKind::Histogram, "Histogram", "Histogram", true, true, true},
             {ViewKind::Scatter, "Scatter", "Scatter plot", true, true, true},
             {ViewKind::Details, "Details", "Details", false, true, true},
         }},
        {"Quality",
         {
             {ViewKind::MissingValues, "Missing values", "Missing values", true, true, true},
             {ViewKind::Map, "Map", "Map", true, false, true},
         }},
    };
    return cockpits;
}

const CockpitInfo* FindCockpit(std::string_view name) {
    for (const CockpitInfo& cockpit : BuiltInCockpits()) {
        if (cockpit.name == name) return &cockpit;
    }
    return nullptr;
}

std::string CockpitNames() {
    std::string names;
    for (const CockpitInfo& cockpit : BuiltInCockpits()) {
        if (!names.empty()) names += ", ";
        names += cockpit.name;
    }
    return names;
}

Status ComputeViewContent(const ViewInfo& view, const Table& table,
                          const std::vector<std::uint8_t>& filter, ViewContent& out) {
    // Visibility is checked before export support, so a hidden view reports being hidden even if
    // it could export. On either error out is left untouched.
    if (!view.visible) {
        return Status::Error("view \"" + view.identifier +
                             "\" is hidden in a tab; only visible views deliver data");
    }
    if (!view.supportsDataExport) {
        return Status::Error("view \"" + view.identifier + "\" does not support data export");
    }
    ViewContent content;
    content.rows = PassingRows(filter);
    switch (view.kind) {
        case ViewKind::Table:
            content.fromTable = true;
            break;
        case ViewKind::Histogram:
            if (auto floats = FloatColumns(table); !floats.empty()) {
                content.computed = Histogram(*floats[0], content.rows);
            }
            break;
        case ViewKind::Scatter:
            // With fewer than two Float columns computed stays empty. Unlike the histogram, values
            // are copied as they are, non-finite ones included, so both columns keep one entry per
            // passing row.
            if (auto floats = FloatColumns(table); floats.size() >= 2) {
                for (int axis = 0; axis < 2; ++axis) {
                    const Column& source = *floats[static_cast<std::size_t>(axis)];
                    std::vector<double> values;
                    values.reserve(content.rows.size());
                    for (std::size_t row : content.rows) values.push_back(source.data.floats[row]);
                    content.computed.push_back(FloatColumn(source.name, std::move(values)));
                    content.computed.back().unit = source.unit;
                }
            }
            break;
        case ViewKind::MissingValues:
            content.computed = MissingValues(table, content.rows);
            break;
        case ViewKind::Details:
        case ViewKind::Map:
            break;
    }
    // Only table content carries row indices; computed columns already hold their rows' values,
    // and Details or Map content ends up fully empty.
    if (!content.fromTable) content.rows.clear();
    out = std::move(content);
    return Status::Ok();
}

}  // namespace emulator
