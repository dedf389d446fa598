#include "launch/connect.h"

#include "module/prologue.h"

namespace raduviroda {

namespace {
constexpr char kUnableToParseConnect[] = "unable to parse arguments for connect";
}

PyObject* Connect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"ip", "port", nullptr};
    const char* ip = nullptr;
    int port = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si:connect", KeywordList(keywords), &ip,
                                     &port)) {
        PyErr_SetString(PyExc_RuntimeWarning, kUnableToParseConnect);
        return nullptr;
    }
    return RaiseNotAvailableYet("connect");
}

PyObject* ConnectLocal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"port", nullptr};
    int port = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:connect_local", KeywordList(keywords),
                                     &port)) {
        PyErr_SetString(PyExc_RuntimeWarning, kUnableToParseConnect);
        return nullptr;
    }
    return RaiseNotAvailableYet("connect_local");
}

PyObject* Close(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", nullptr};
    PyObject* handle = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O:close", keywords, &handle)) return nullptr;
    return RaiseNotAvailableYet("close");
}

}  // namespace raduviroda
