// The cockpits the emulator knows and what their views show.
//
//   Overview   Table           every column, the records that pass the filter
//              Histogram       ten equal bins over the first Float column
//              Scatter         the first two Float columns
//              Details         hidden in a tab: listed, but delivers no data
//   Quality    Missing values  per column, how many values are missing and present
//              Map             an image only: no data export
//
// Every view works on the records that pass the filter, as a view of the application does.
#pragma once

#include "common/status.h"
#include "model/table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

enum class ViewKind { Table, Histogram, Scatter, Details, MissingValues, Map };

struct ViewInfo {
    ViewKind kind;
    std::string identifier;
    std::string displayedName;
    bool visible;
    bool supportsDataExport;
    bool supportsImageExport;
};

struct CockpitInfo {
    std::string name;
    std::vector<ViewInfo> views;

    const ViewInfo* FindView(std::string_view identifier) const;
};

const std::vector<CockpitInfo>& BuiltInCockpits();
const CockpitInfo* FindCockpit(std::string_view name);
// "Overview, Quality", for messages.
std::string CockpitNames();

// What a view shows: either columns of the table itself (`fromTable`, limited to `rows`) or
// columns computed for the view.
struct ViewContent {
    bool fromTable = false;
    RowList rows;
    std::vector<Column> computed;
};

// Fails for a view that is hidden or has no data export.
Status ComputeViewContent(const ViewInfo& view, const Table& table,
                          const std::vector<std::uint8_t>& filter, ViewContent& out);

}  // namespace emulator
