// What the emulator shows a user, and what a session file keeps: the table, the record marks
// (Focus, filter, named conditions), the selected columns and the open cockpit.
#pragma once

#include "model/table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// Record marks hold one entry per record of the table: 1 = marked, 0 = not.
using RecordMarks = std::vector<std::uint8_t>;

struct Condition {
    std::string name;
    std::string description;
    RecordMarks records;
};

struct Workspace {
    Table table;
    RecordMarks focus;
    std::string focusDescription;
    RecordMarks filter;
    std::vector<Condition> conditions;         // in the order they were first set
    std::vector<std::string> selectedColumns;  // plain names, in table order
    std::string cockpit;                       // empty: no cockpit open
    bool attemptAutomaticRoleAssignment = false;

    const Condition* FindCondition(std::string_view name) const {
        for (const Condition& condition : conditions) {
            if (condition.name == name) return &condition;
        }
        return nullptr;
    }

    // Focus on nothing, filter passing everything, no conditions: the marks of a new table.
    void ResetMarks() {
        focus.assign(table.rows, 0);
        focusDescription.clear();
        filter.assign(table.rows, 1);
        conditions.clear();
    }
};

}  // namespace emulator
