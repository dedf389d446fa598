/*
 * Checks and describes upload tables given as a list of column dicts, or one such dict, and builds
 * the AddColumn command for one column. Most functions first call AsColumnList, then read each
 * column's "data" and walk its values with ForEachValue, which borrows or drops references as
 * needed. Value types are guessed per value through Guess, with a small DateType cache shared by
 * every value of one scan. Numpy vectors and Arrow arrays skip the per-value walk, because their
 * dtype or Arrow type already fixes the outcome. All functions expect the caller to hold the
 * interpreter lock.
 */
#include "upload/column_model.h"

#include "module/errors.h"
#include "upload/arrow_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace raduviroda {

namespace {

// datetime.date, looked up once per scan rather than once per value, and the last type
// classified.
class DateType {
  public:
    // A one-entry cache keyed by the value's exact Python type; it also stores Unknown results, so
    // a run of unrecognised values of one type is classified only once.
    PyTypeObject* cachedType = nullptr;
    ValueType cachedResult = ValueType::Unknown;

    // Imports datetime only on the first call. A failed import or lookup is cleared and remembered
    // as null, so later calls return null without trying again.
    PyObject* Get() {
        if (!looked_) {
            looked_ = true;
            InterpreterLockGuard lock;
            OwnedPyObject module(PyImport_ImportModule("datetime"));
            if (module) type_.Reset(PyObject_GetAttrString(module.get(), "date"));
            if (!type_) PyErr_Clear();
        }
        return type_.get();
    }

  private:
    // Set before the import, so a failing lookup is not repeated within this scan.
    bool looked_ = false;
    OwnedPyObject type_;
};

// Sets `type` in every case and returns whether it was recognised; an object matching none of the
// tests (None included) stays Unknown.
bool GuessUncached(PyObject* value, ValueType& type, DateType& date) {
    type = ValueType::Unknown;
    // The exact-type test has to come before the number tests, because bool subclasses int and
    // would otherwise be classified as Float.
    if (Py_TYPE(value) == &PyBool_Type) {
        type = ValueType::Bool;
    } else if (PyFloat_Check(value) || PyLong_Check(value) || PyNumber_Check(value)) {
        type = ValueType::Float;
    } else if (PyBytes_Check(value) || PyUnicode_Check(value)) {
        type = ValueType::String;
    } else if (PyObject* dateType = date.Get()) {
        // datetime.datetime subclasses date, so datetimes also come out as Date. An error from the
        // instance check is cleared and the value stays Unknown.
        const int isDate = PyObject_IsInstance(value, dateType);
        if (isDate < 0) PyErr_Clear();
        if (isDate > 0) type = ValueType::Date;
    }
    return type != ValueType::Unknown;
}

// The decision depends on the value's type only, so a column of values of one type is
// classified once and then looked up.
bool Guess(PyObject* value, ValueType& type, DateType& date) {
    if (value == nullptr) {
        type = ValueType::Unknown;
        return false;
    }
    // Example: for [1.0, 2.0, "a"], 1.0 is classified and float is cached, 2.0 is answered from
    // the cache, and "a" has another type, so it is classified and replaces the cache entry.
    if (Py_TYPE(value) == date.cachedType) {
        type = date.cachedResult;
        return type != ValueType::Unknown;
    }
    const bool recognised = GuessUncached(value, type, date);
    date.cachedType = Py_TYPE(value);
    date.cachedResult = type;
    return recognised;
}

// A one-dimensional numpy array of numbers, booleans, dates or durations: every value is a
// numpy scalar that passes the number check, so the element-wise scans below have a known
// outcome (all Float, no curves) and need not create a scalar per value.
bool IsNumericVector(PyObject* data) {
    // The type's own module and name must match, so only numpy's ndarray class itself qualifies,
    // not a subclass defined elsewhere.
    OwnedPyObject module(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(data)), "__module__"));
    OwnedPyObject name(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(data)), "__name__"));
    bool numeric = false;
    if (module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        PyUnicode_CompareWithASCIIString(name.get(), "ndarray") == 0) {
        OwnedPyObject ndim(PyObject_GetAttrString(data, "ndim"));
        OwnedPyObject dtype(PyObject_GetAttrString(data, "dtype"));
        OwnedPyObject kind(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
        // Requires exactly one dimension and a single-character ASCII dtype kind; the ASCII test
        // keeps the character inside the range strchr takes.
        numeric =
            ndim && PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 1 && kind &&
            PyUnicode_Check(kind.get()) && PyUnicode_GetLength(kind.get()) == 1 &&
            PyUnicode_ReadChar(kind.get(), 0) < 128 &&
            std::strchr("fiubMm", static_cast<int>(PyUnicode_ReadChar(kind.get(), 0))) != nullptr;
    }
    // Clears any error left by a failed attribute lookup, so a non-array just yields false.
    PyErr_Clear();
    return numeric;
}

// An Arrow array (text pandas keeps in Arrow, say): its type says what it holds, so its values
// need no scan either.
bool IsArrowArray(PyObject* data) {
    // Only a result of 1 counts, so a failed lookup is treated as "not Arrow".
    const int has = PyObject_HasAttrString(data, "__arrow_c_array__");
    return has == 1;
}

// Curve-shaped: not text, a non-empty sequence whose first element is None or a non-empty
// sequence.
bool IsCurveShaped(PyObject* value) {
    // Examples: [[0, 1], [2, 3]] and [None, ...] are curve-shaped; [[], [1]] and [1, 2] are not,
    // since the first element is empty in one and not a sequence in the other.
    if (value == Py_None || PyUnicode_Check(value) || PyBytes_Check(value) ||
        !PySequence_Check(value)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Size(value);
    if (size <= 0) {
        PyErr_Clear();
        return false;
    }
    OwnedPyObject first(PySequence_GetItem(value, 0));
    if (!first) {
        PyErr_Clear();
        return false;
    }
    if (first.get() == Py_None) return true;
    if (!PySequence_Check(first.get())) return false;
    const Py_ssize_t firstSize = PySequence_Size(first.get());
    if (firstSize < 0) PyErr_Clear();
    return firstSize > 0;
}

// Calls `visit(value)` for each value of a sequence until it returns false. Lists and tuples
// lend their items; other sequences give new references, dropped right after the visit. The
// caller holds the interpreter lock, so no guard is taken per value.
template <typename Visit>
void ForEachValue(PyObject* data, Py_ssize_t count, Visit&& visit) {
    // A count of -1 from LengthOf runs no iterations. In this branch an item that cannot be read
    // ends the whole walk.
    if (PyList_Check(data) || PyTuple_Check(data)) {
        const bool list = PyList_Check(data);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* value = list ? PyList_GetItem(data, i) : PyTuple_GetItem(data, i);
            if (value == nullptr) {
                PyErr_Clear();
                return;
            }
            if (!visit(value)) return;
        }
        return;
    }
    // Here an unreadable item is skipped and the walk goes on, and each new reference is released
    // after the visit, whatever the visit returned.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PySequence_GetItem(data, i);
        if (value == nullptr) {
            PyErr_Clear();
            continue;
        }
        const bool more = visit(value);
        Py_DECREF(value);
        if (!more) return;
    }
}

// Returns -1 for null, a non-sequence or a length that cannot be read, and clears the error in the
// last case.
Py_ssize_t LengthOf(PyObject* data) {
    if (data == nullptr || !PySequence_Check(data)) return -1;
    const Py_ssize_t length = PySequence_Size(data);
    if (length < 0) PyErr_Clear();
    return length;
}

// The column dict's item `key` (borrowed), or null.
PyObject* Item(PyObject* column, const char* key) {
    // Non-dicts and missing keys both give null, and no exception is left set.
    return PyDict_Check(column) ? PyDict_GetItemString(column, key) : nullptr;
}

}  // namespace

// Unknown, like any value not listed in the switch, maps to "Unknown".
const char* TypeName(ValueType type) {
    switch (type) {
        case ValueType::Float:
            return "Float";
        case ValueType::String:
            return "String";
        case ValueType::Bool:
            return "Bool";
        case ValueType::Date:
            return "Date";
        case ValueType::Unknown:
            break;
    }
    return "Unknown";
}

OwnedPyObject AsColumnList(PyObject* data) {
    if (data == nullptr) return OwnedPyObject();
    // Dicts fail PySequence_Check, so a lone column dict reaches the branch below.
    if (PySequence_Check(data)) return OwnedPyObject::FromBorrowed(data);
    if (PyDict_Check(data)) {
        OwnedPyObject list(PyList_New(1));
        if (list) {
            // PyList_SetItem steals a reference, so the increment leaves the caller's own
            // reference intact.
            Py_INCREF(data);
            PyList_SetItem(list.get(), 0, data);
        }
        return list;
    }
    return OwnedPyObject();
}

bool CountEntries(PyObject* data, std::uint32_t& count) {
    OwnedPyObject columns = AsColumnList(data);
    if (!columns) return false;
    const Py_ssize_t columnCount = PySequence_Size(columns.get());
    // An empty column list gives false, just like an unreadable one.
    if (columnCount <= 0) {
        PyErr_Clear();
        return false;
    }
    OwnedPyObject first(PySequence_GetItem(columns.get(), 0));
    if (!first) {
        PyErr_Clear();
        return false;
    }
    PyObject* values = Item(first.get(), "data");
    if (values == nullptr) return false;
    const Py_ssize_t rows = PyObject_Length(values);
    // Example: a first column of 3 values gives count 3; an unreadable length gives UINT32_MAX and
    // leaves the interpreter error pending.
    count = rows < 0 ? UINT32_MAX : static_cast<std::uint32_t>(rows);
    return true;
}

// Each call starts with an empty cache, so the datetime lookup runs again for every value passed
// here.
bool GuessValueType(PyObject* value, ValueType& type) {
    DateType date;
    return Guess(value, type, date);
}

ValueType GuessColumnType(PyObject* data) {
    if (data == nullptr || !PySequence_Check(data)) return ValueType::Float;
    if (IsNumericVector(data)) return ValueType::Float;
    // The Arrow type name is matched against "String", "Bool" and "Date"; any other name, numeric
    // types included, gives Float.
    if (IsArrowArray(data)) {
        const std::string name = ArrowColumnTypeName(data);
        for (ValueType type : {ValueType::String, ValueType::Bool, ValueType::Date}) {
            if (name == TypeName(type)) return type;
        }
        return ValueType::Float;
    }
    DateType date;
    ValueType found = ValueType::Float;
    // The walk stops at the first recognised value. Example: [None, "x", 1] skips None
    // (unrecognised), stops at "x" and returns String.
    ForEachValue(data, LengthOf(data), [&](PyObject* value) {
        ValueType type;
        if (!Guess(value, type, date)) return true;
        found = type;
        return false;
    });
    return found;
}

bool IsCurveColumn(PyObject* data) {
    if (data == nullptr || !PySequence_Check(data) || IsNumericVector(data) || IsArrowArray(data)) {
        return false;
    }
    bool curve = false;
    // None, text, non-sequences and empty sequences are skipped; the first non-empty sequence
    // decides the result.
    ForEachValue(data, LengthOf(data), [&](PyObject* v) {
        if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || !PySequence_Check(v)) {
            return true;
        }
        const Py_ssize_t length = PySequence_Size(v);
        if (length <= 0) {
            PyErr_Clear();
            return true;
        }
        curve = IsCurveShaped(v);
        return curve;  // any other sequence ends the walk with "no curve"
    });
    return curve;
}

bool CheckColumnsConsistent(PyObject* data) {
    OwnedPyObject columns = AsColumnList(data);
    if (!columns) return false;
    const Py_ssize_t columnCount = PySequence_Size(columns.get());
    if (columnCount < 0) return false;
    std::uint32_t expected = 0;
    // The row count every column must match comes from the first column, so a first column without
    // "data" ends the check before any error is set.
    if (!CountEntries(columns.get(), expected)) return false;

    DateType date;
    // Stops early if an interpreter error turns up during the walk of an earlier column.
    for (Py_ssize_t c = 0; c < columnCount && !PyErr_Occurred(); ++c) {
        OwnedPyObject column(PySequence_GetItem(columns.get(), c));
        PyObject* values = column ? Item(column.get(), "data") : nullptr;
        const bool shaped = values != nullptr && Item(column.get(), "name") != nullptr &&
                            LengthOf(values) == static_cast<Py_ssize_t>(expected);
        if (!shaped) {
            SetError(ErrorKind::InvalidTable, "Number of entries not consistent.\n");
            return false;
        }
        if (IsNumericVector(values) || IsArrowArray(values)) continue;  // one type throughout

        ValueType first = ValueType::Unknown;
        bool consistent = true;
        // None is skipped, and unrecognised values count as "first" until one is recognised.
        // Example: [1.0, None, 2] passes (Float, then Float); [1.0, "a"] fails.
        ForEachValue(values, static_cast<Py_ssize_t>(expected), [&](PyObject* value) {
            if (value == Py_None) return true;
            if (first == ValueType::Unknown) {
                Guess(value, first, date);
                return true;
            }
            ValueType current;
            Guess(value, current, date);
            consistent = current == first;
            return consistent && !PyErr_Occurred();
        });
        // A type mismatch returns false without setting an error; InconsistencyDetail can then
        // describe it.
        if (!consistent) return false;
    }
    return !PyErr_Occurred();
}

// The curve test comes first, so curve data overrides a "type" the column supplies; a "type" that
// cannot be turned into text falls back to the guess.
std::string ColumnTypeName(PyObject* column) {
    PyObject* values = Item(column, "data");
    if (IsCurveColumn(values)) return kCurveTypeName;
    std::string name;
    if (PyObject* type = Item(column, "type")) {
        if (PyObjectToString(type, name)) return name;
    }
    return TypeName(GuessColumnType(values));
}

std::string ColumnName(PyObject* column) {
    std::string name;
    if (PyObject* value = Item(column, "name")) PyObjectToString(value, name);
    return name;
}

PyObject* ColumnData(PyObject* column) {
    return Item(column, "data");
}

std::string InconsistencyDetail(PyObject* data) {
    OwnedPyObject columns = AsColumnList(data);
    if (!columns) return {};
    const Py_ssize_t count = PySequence_Size(columns.get());
    Py_ssize_t expected = -1;
    std::string first;
    DateType date;
    std::string detail;
    // Stops at the first problem found: a non-dict, a missing key, a length other than the first
    // column's, or a value of another type.
    for (Py_ssize_t c = 0; c < count && detail.empty(); ++c) {
        OwnedPyObject column(PySequence_GetItem(columns.get(), c));
        if (!column || !PyDict_Check(column.get())) {
            detail = "the column at position " + std::to_string(c) + " is not a dict";
            break;
        }
        PyObject* values = Item(column.get(), "data");
        if (Item(column.get(), "name") == nullptr || values == nullptr) {
            detail = "the column at position " + std::to_string(c) + " has no '" +
                     (values == nullptr ? "data" : "name") + "'";
            break;
        }
        const std::string name = "column '" + ColumnName(column.get()) + "'";
        const Py_ssize_t length = LengthOf(values);
        if (expected < 0) {
            expected = length;
            first = name;
        } else if (length != expected) {
            detail = name + " has " + std::to_string(length) + " values, but " + first + " has " +
                     std::to_string(expected);
            break;
        }
        if (IsNumericVector(values) || IsArrowArray(values)) continue;
        ValueType kind = ValueType::Unknown;
        Py_ssize_t row = 0;
        // `row` counts every value, None included. Example: column 'x' = [1.0, None, "a"] gives
        // "column 'x', row 2: a value of type str among values of type Float".
        ForEachValue(values, length, [&](PyObject* value) {
            ValueType type = ValueType::Unknown;
            if (value != Py_None) Guess(value, type, date);
            if (value != Py_None && kind == ValueType::Unknown) {
                kind = type;
            } else if (value != Py_None && type != kind) {
                OwnedPyObject typeName(PyObject_GetAttrString(
                    reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
                std::string held = "?";
                if (typeName) PyObjectToString(typeName.get(), held);
                detail = name + ", row " + std::to_string(row) + ": a value of type " + held +
                         " among values of type " + TypeName(kind);
                return false;
            }
            ++row;
            return true;
        });
    }
    // Clears any error the walk left behind, so callers get only the text.
    PyErr_Clear();
    return detail;
}

// The curve test and the type guess are made before any parameter is added, from the column's
// "data".
void BuildAddColumnCommand(Exchange& exchange, PyObject* column, bool includeValues,
                           std::string* encodedValues) {
    PyObject* values = Item(column, "data");
    const bool curve = IsCurveColumn(values);
    const ValueType guessed = GuessColumnType(values);

    // Optional parameters are added only when the column dict has the key.
    for (const auto& [key, param] :
         {std::pair{"unitOfColumn", "UnitOfColumn"}, std::pair{"nameOfAxis", "NameOfAxis"},
          std::pair{"unitOfAxis", "UnitOfAxis"}}) {
        if (PyObject* value = Item(column, key)) exchange.AddParam(param, value);
    }
    std::string name;
    PyObjectToString(Item(column, "name"), name);
    exchange.AddParam("NameOfColumn", name);
    exchange.AddMessageId();
    PyObject* tags = Item(column, "tags");
    if (tags != nullptr && PyList_Check(tags)) exchange.AddParam("Tags", tags);

    PyObject* metaColumns = Item(column, "meta-columns");
    if (metaColumns != nullptr && PySequence_Check(metaColumns) && !PyErr_Occurred()) {
        // Meta-columns must have as many values as the column itself; a column without readable
        // data counts as 0 rows.
        const Py_ssize_t rows = values != nullptr ? std::max<Py_ssize_t>(LengthOf(values), 0) : 0;
        OwnedPyObject names;
        OwnedPyObject types;
        const Py_ssize_t count = LengthOf(metaColumns);
        for (Py_ssize_t i = 0; i < count && !PyErr_Occurred(); ++i) {
            OwnedPyObject meta(PySequence_GetItem(metaColumns, i));
            PyObject* metaValues = meta ? Item(meta.get(), "data") : nullptr;
            if (metaValues == nullptr || LengthOf(metaValues) != rows) {
                PyErr_SetString(ErrorType(ErrorKind::InvalidTable),
                                "Number of entries of meta-column != number of entries of data");
                break;
            }
            // The name and type lists are created at the first meta-column that passes the length
            // test, so MetaInfoNames and MetaInfoTypes are omitted when none does.
            if (!names) {
                names.Reset(PyList_New(0));
                types.Reset(PyList_New(0));
                if (!names || !types) break;
            }
            PyObject* metaName = Item(meta.get(), "name");
            OwnedPyObject typeName(PyUnicode_FromString(TypeName(GuessColumnType(metaValues))));
            if (metaName == nullptr) {
                SetError(ErrorKind::InvalidTable, "A meta-column has no name");
                break;
            }
            if (!typeName || PyList_Append(names.get(), metaName) < 0 ||
                PyList_Append(types.get(), typeName.get()) < 0) {
                break;
            }
            // Each meta-column's values go into the command's data dict under the meta-column's
            // name, in addition to its name and guessed type.
            if (PyDict_SetItem(exchange.DataDict(), metaName, metaValues) < 0) break;
        }
        // Any error raised in the loop leaves the lists unsent and stays set for the caller.
        if (names && !PyErr_Occurred()) {
            exchange.AddParam("MetaInfoNames", names.get());
            exchange.AddParam("MetaInfoTypes", types.get());
        }
    }

    // The TypeOfColumn precedence matches ColumnTypeName: curve, then a supplied "type", then the
    // guess.
    if (curve) {
        exchange.AddParam("TypeOfColumn", std::string(kCurveTypeName));
    } else if (PyObject* type = Item(column, "type")) {
        exchange.AddParam("TypeOfColumn", type);
    } else {
        exchange.AddParam("TypeOfColumn", std::string(TypeName(guessed)));
    }
    // Pre-encoded JSON takes priority over the values object and is moved out, so the caller's
    // string should not be reused. With no data at all, no values are sent.
    if (includeValues && encodedValues != nullptr) {
        exchange.AddRawData(name.c_str(), std::move(*encodedValues));
    } else if (includeValues && values != nullptr) {
        exchange.AddData(name.c_str(), values);
    }
}

}  // namespace raduviroda
