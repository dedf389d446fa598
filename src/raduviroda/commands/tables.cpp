#include "commands/tables.h"

#include "channel/exchange.h"
#include "module/bridge.h"
#include "module/prologue.h"

namespace raduviroda {

namespace {

// The text format in which the read-back commands ask for dates.
constexpr char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";

PyObject* NewReference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

}  // namespace

PyObject* GetData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectionName", "limitToFocus", nullptr};
    PyObject* handle = nullptr;
    const char* selectionName = nullptr;
    PyObject* limitToFocus = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:get_data", keywords, &handle, &selectionName,
                                 &limitToFocus)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetData");
    exchange.AddMessageId();
    exchange.AddParam("DateTimeFormat", std::string(kDateTimeFormat));
    exchange.AddParam("LimitToFocus", limitToFocus);
    exchange.AddParam("SelectionName", std::string(selectionName));
    exchange.SendEmptyThirdElement();
    if (!exchange.Send(kLongOperationTimeoutMs)) return nullptr;

    PyObject* data = FindData(exchange.Reply());
    PyObject* table = data != nullptr ? PyDict_GetItemString(data, "GetDataResponse") : nullptr;
    if (table == nullptr || !PyList_Check(table)) {
        return RaiseUnreadableReply(exchange.Reply(), "Unable to parse response");
    }
    return NewReference(table);
}

PyObject* GetViewData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_view_data", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetViewData");
    exchange.AddMessageId();
    exchange.AddParam("DateTimeFormat", std::string(kDateTimeFormat));
    exchange.AddParam("ViewName", name);
    if (!exchange.Send(kLongOperationTimeoutMs)) return nullptr;

    PyObject* param = GetParam(exchange.Reply());
    if (param == nullptr) return nullptr;
    PyObject* success = PyDict_GetItemString(param, "Success");
    if (success == nullptr) {
        PyErr_SetString(PyExc_RuntimeWarning, "Invalid response received");
        return nullptr;
    }
    if (success == Py_True) {
        PyObject* data = GetData(exchange.Reply());
        return data != nullptr ? NewReference(data) : nullptr;
    }
    if (PyObject* message = PyDict_GetItemString(param, "ErrorMessage")) {
        PyErr_SetObject(PyExc_RuntimeWarning, message);  // the application's object as it is
    } else {
        PyErr_SetString(PyExc_RuntimeWarning,
                        "Response indicated error but no message was specified");
    }
    return nullptr;
}

PyObject* GetClassification(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_classification", keywords, &handle,
                                 &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetClassification");
    exchange.AddMessageId();
    exchange.AddParam("ClassificationName", name);
    const bool replied = exchange.Send();
    if (exchange.Transmitted() && (!replied || exchange.Reply() == nullptr)) {
        // A Ctrl-C stays what it is; any other failed exchange gets this command's message.
        if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_SetString(PyExc_SystemError, "Response could not be parsed properly.");
        }
        return nullptr;
    }
    if (!replied) return nullptr;

    PyObject* param = FindParam(exchange.Reply());
    PyObject* returnedName = param != nullptr ? PyDict_GetItemString(param, "Name") : nullptr;
    PyObject* data = FindData(exchange.Reply());
    if (data == nullptr || returnedName == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Unable to parse response: Invalid Response received");
        return nullptr;
    }
    PyObject* values = PyDict_GetItem(data, returnedName);
    if (values != nullptr && PyList_Check(values)) return NewReference(values);
    CheckResponseSuccess(exchange.Reply());
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError,
                        "Unable to parse response: the classification has no list of values");
    }
    return nullptr;
}

PyObject* LoadDemoData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"dataset", nullptr};
    const char* dataset = "openpv_sampled";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:load_demo_data", KeywordList(keywords),
                                     &dataset)) {
        PyErr_SetString(PyExc_RuntimeWarning, "unable to parse arguments for load_demo_data");
        return nullptr;
    }
    InterpreterLockGuard lock;
    OwnedPyObject module(PyImport_ImportModule("raduviroda.OrvPy"));
    if (!module) return nullptr;
    OwnedPyObject handleClass(PyObject_GetAttrString(module.get(), "OrvPy"));
    if (!handleClass) return nullptr;
    OwnedPyObject method(PyObject_GetAttrString(handleClass.get(), "_vov_load_demo_data"));
    if (!method) return nullptr;
    return PyObject_CallFunction(method.get(), "s", dataset);
}

}  // namespace raduviroda
