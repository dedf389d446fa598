// The column model of uploads: a table is a list of column dictionaries
// {"name": ..., "data": [...], "type"?, "unitOfColumn"?, "nameOfAxis"?, "unitOfAxis"?, "tags"?,
// "meta-columns"?}. These operations check such a list and turn one column into one AddColumn
// command. Values are never copied or converted: they go into the command as the caller gave
// them, and the package's JSON encoder writes them.
#pragma once

#include "channel/exchange.h"
#include "module/bridge.h"
#include "module/python_api.h"

#include <cstdint>
#include <string>

namespace raduviroda {

enum class ValueType { Float, String, Bool, Date, Unknown };

// The type names used in commands ("Float", "String", "Bool", "Date").
const char* TypeName(ValueType type);
inline constexpr char kCurveTypeName[] = "1DCurve";

// `data` as a column list: the object itself when it is a sequence, a one-element list when it
// is one column dict; empty for anything else (no error set).
OwnedPyObject AsColumnList(PyObject* data);

// The row count: the length of the first column's data. False when there is no first column
// dict with "data". A length the interpreter cannot tell leaves its error pending and the count
// at the all-ones value.
bool CountEntries(PyObject* data, std::uint32_t& count);

// Every column is a dict with "name" and "data" of the first column's length, and inside each
// column every recognised value has the type of the first recognised one. On a length or key
// mismatch sets SystemError "Number of entries not consistent.\n".
bool CheckColumnsConsistent(PyObject* data);

// Where a column list that CheckColumnsConsistent refused goes wrong, naming the column (and the
// row of a value of another type); empty when it finds nothing. No error is left set.
std::string InconsistencyDetail(PyObject* data);

// The type of one value; false (and Unknown) when it is not recognised. Only True and False
// themselves are Bool; numbers (anything with the number protocol) are Float.
bool GuessValueType(PyObject* value, ValueType& type);

// The type of the first recognised value of a column; Float when none is recognised.
ValueType GuessColumnType(PyObject* data);

// A column of curves: values are [[axis...], [values...]] pairs (or None).
bool IsCurveColumn(PyObject* data);

// The AddColumn command of one column dict, with the column's values in Data when
// `includeValues` (send_data, add_column) or without them (add_empty_columns). Sets an error
// (and the exchange sends nothing) when a meta-column does not fit.
// `encodedValues`, when given, is the JSON of the column's values written already; it is sent in
// place of the values object.
void BuildAddColumnCommand(Exchange& exchange, PyObject* column, bool includeValues,
                           std::string* encodedValues = nullptr);

// The TypeOfColumn a column is sent with: "1DCurve" for curves, else its "type" when given, else
// the type guessed from its values.
std::string ColumnTypeName(PyObject* column);

// The column's name as text (empty when it has none).
std::string ColumnName(PyObject* column);

// The column's values (borrowed), or null.
PyObject* ColumnData(PyObject* column);

}  // namespace raduviroda
