// The opening every module function that acts on a handle shares: parse the arguments, then
// check the handle. The handle check runs even when parsing failed, and its message then wins,
// because the last message set is the one the caller sees.
#pragma once

#include "module/handle.h"
#include "module/errors.h"
#include "module/python_api.h"

namespace raduviroda {

inline constexpr char kCouldNotParseParameters[] = "Could not parse parameters";
inline constexpr char kInvalidHandle[] = "Given instance of Orvalith is not valid";

// A keyword list as the argument parser wants it; the lists are static and never written.
inline char** KeywordList(const char* const* keywords) {
    return const_cast<char**>(keywords);
}

// Parses `args`/`kwargs` with `format`, whose first item must be the handle ("O"), into
// `*handle` and `outputs`. A parse failure raises RuntimeWarning `parseMessage`; an invalid or
// missing handle then raises RuntimeWarning "Given instance of Orvalith is not valid" over it.
// True when the handle is valid and no error is pending.
template <typename... Outputs>
bool ParseArgumentsAndHandle(PyObject* args, PyObject* kwargs, const char* format,
                             const char* const* keywords, PyObject** handle, Outputs... outputs) {
    *handle = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords), handle,
                                     outputs...)) {
        SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
    }
    if (!IsValidHandle(*handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return false;
    }
    return PyErr_Occurred() == nullptr;
}

}  // namespace raduviroda
