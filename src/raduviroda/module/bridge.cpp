#include "module/bridge.h"

#include "module/errors.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace raduviroda {

const char* const kApiVideoLink = "https://www.orvalith.com/learn/videos/python-api";
const char* const kEmbeddedHelpLink = "https://help.orvalith.com/integrations/r/python-from-r";

namespace {

// Serialises the start of an interpreter by a host that loaded us without one.
std::mutex interpreterStartMutex;

void StartInterpreterIfNeeded() {
    if (Py_IsInitialized()) return;
    std::lock_guard<std::mutex> lock(interpreterStartMutex);
    if (Py_IsInitialized()) return;
    Py_Initialize();
    // Interpreters since 3.7 set up thread support in Py_Initialize, so the starting thread now
    // holds the lock. Load the package while we have it, then give the lock up, so that every
    // thread (this one included) takes it through PyGILState_Ensure like any other.
    for (const char* name : {"raduviroda", "OrvPy"}) {
        PyObject* module = PyImport_ImportModule(name);
        if (module == nullptr) {
            PyErr_Clear();
        } else {
            Py_DECREF(module);
        }
    }
    PyEval_SaveThread();
}

void WriteStdout(const char* text) {
    PySys_WriteStdout("%s", text);
}

}  // namespace

InterpreterLockGuard::InterpreterLockGuard() {
    StartInterpreterIfNeeded();
    state_ = PyGILState_Ensure();
    held_ = true;
}

InterpreterLockGuard::~InterpreterLockGuard() {
    if (held_) {
        held_ = false;
        PyGILState_Release(state_);
    }
}

void OwnedPyObject::Release() {
    InterpreterLockGuard lock;
    PyObject* object = std::exchange(object_, nullptr);
    Py_XDECREF(object);
}

OwnedPyObject Utf8Bytes(PyObject* object) {
    OwnedPyObject bytes;
    if (object == nullptr) return bytes;
    if (PyBytes_Check(object)) {
        bytes = OwnedPyObject::FromBorrowed(object);
    } else if (PyUnicode_Check(object)) {
        InterpreterLockGuard lock;
        bytes.Reset(PyUnicode_AsEncodedString(object, "UTF-8", "strict"));
        // A str that is not valid UTF-8 (a lone surrogate, say) is a failed conversion, not
        // an exception for the caller.
        if (!bytes) PyErr_Clear();
    }
    return bytes;
}

bool PyObjectToString(PyObject* object, std::string& out) {
    OwnedPyObject bytes = Utf8Bytes(object);
    if (!bytes) {
        WriteStdout(" Unable to parse string from given PyObject* \n");
        return false;
    }
    const char* data = PyBytes_AsString(bytes.get());
    if (data == nullptr) {
        PyErr_Clear();
        WriteStdout(" Unable to parse string from given PyObject* \n");
        return false;
    }
    out.assign(data);  // stops at the first NUL byte
    return true;
}

void LogEvent(const std::string& text) {
    InterpreterLockGuard lock;
    // Taken once and kept: an event is logged on every start, connect and upload.
    static PyObject* event = nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (event == nullptr) {
        OwnedPyObject module(PyImport_ImportModule("raduviroda._log"));
        if (module) event = PyObject_GetAttrString(module.get(), "event");
    }
    if (event != nullptr) {
        OwnedPyObject result(PyObject_CallFunction(event, "s", text.c_str()));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

PyObject* CallJsonDumps(PyObject* object) {
    InterpreterLockGuard lock;
    OwnedPyObject json(PyImport_ImportModule("json"));
    if (object == nullptr) {
        PyErr_SetString(PyExc_SystemError, "CallJsonDumps parameter is nullptr \n");
    }
    if (!json || PyErr_Occurred()) return nullptr;

    OwnedPyObject dumps(PyObject_GetAttrString(json.get(), "dumps"));
    if (!dumps) return nullptr;
    OwnedPyObject encoderModule(PyImport_ImportModule("raduviroda.CustomJsonEncoder"));
    if (!encoderModule) return nullptr;
    OwnedPyObject encoderClass(PyObject_GetAttrString(encoderModule.get(), "CustomJsonEncoder"));
    if (!encoderClass) return nullptr;

    OwnedPyObject keywords(PyDict_New());
    OwnedPyObject noArguments(PyTuple_New(0));
    if (!keywords || !noArguments || PyDict_SetItemString(keywords.get(), "obj", object) < 0 ||
        PyDict_SetItemString(keywords.get(), "cls", encoderClass.get()) < 0) {
        return nullptr;
    }
    PyObject* text = PyObject_Call(dumps.get(), noArguments.get(), keywords.get());
    if (text == nullptr) {
        // A Ctrl-C (or an exit) while a large table is written stays what it is; any other
        // failure gets the usual message, with the encoder's own error as the cause.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyObject* cause = TakePendingException();
        SetError(ErrorKind::InvalidTable, "json.dumps() returned NULL\n");
        ChainCause(cause);
    }
    return text;
}

namespace {

// PyBUF_READ, which the limited API headers name only from Python 3.11 on.
constexpr int kBufferRead = 0x100;

// orjson's parse of the text, when orjson is the JSON backend in effect and takes the text; null
// (and no error) otherwise. The text is lent to it as a memoryview, released before returning.
PyObject* FastJsonLoads(const char* text, std::size_t length) {
    OwnedPyObject encoderModule(PyImport_ImportModule("raduviroda.CustomJsonEncoder"));
    OwnedPyObject fast(encoderModule ? PyObject_GetAttrString(encoderModule.get(), "_loads_fast")
                                     : nullptr);
    OwnedPyObject view(fast ? PyMemoryView_FromMemory(const_cast<char*>(text),
                                                      static_cast<Py_ssize_t>(length), kBufferRead)
                            : nullptr);
    OwnedPyObject result(view ? PyObject_CallFunctionObjArgs(fast.get(), view.get(), nullptr)
                              : nullptr);
    if (view) {
        OwnedPyObject released(PyObject_CallMethod(view.get(), "release", nullptr));
    }
    PyObject* parsed = nullptr;
    if (result && PyTuple_Check(result.get()) && PyTuple_Size(result.get()) == 1) {
        parsed = PyTuple_GetItem(result.get(), 0);
        Py_INCREF(parsed);
    }
    PyErr_Clear();
    return parsed;
}

}  // namespace

PyObject* CallJsonLoads(const char* text) {
    InterpreterLockGuard lock;
    if (text == nullptr || *text == '\0') return PyDict_New();
    if (!PyErr_Occurred()) {
        if (PyObject* parsed = FastJsonLoads(text, strlen(text))) return parsed;
    }

    OwnedPyObject json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    OwnedPyObject loads(PyObject_GetAttrString(json.get(), "loads"));
    if (!loads) return nullptr;

    PyObject* result = nullptr;
    OwnedPyObject str(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "strict"));
    if (str) {
        OwnedPyObject arguments(PyTuple_Pack(1, str.get()));
        if (arguments) result = PyObject_Call(loads.get(), arguments.get(), nullptr);
    }
    if (result == nullptr) {
        SetError(ErrorKind::InvalidReply, "json.loads() returned NULL\n");
    }
    return result;
}

bool IsRunEmbedded() {
    InterpreterLockGuard lock;
    // Keep whatever error the caller had pending; our own lookups must not leave one.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    bool embedded = false;
    OwnedPyObject package(PyImport_ImportModule("raduviroda"));
    if (package && PyObject_HasAttrString(package.get(), "_PythonIsRunEmbedded")) {
        OwnedPyObject flag(PyObject_GetAttrString(package.get(), "_PythonIsRunEmbedded"));
        embedded = flag.get() == Py_True;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return embedded;
}

void PrintApiVideoHint() {
    // Only module functions call this, under the interpreter lock, so a plain flag is enough.
    static bool printed = false;
    if (printed) return;
    std::string hint = "Watch the video to explore the API: ";
    hint += IsRunEmbedded() ? kEmbeddedHelpLink : kApiVideoLink;
    hint += "\n";
    WriteStdout(hint.c_str());
    printed = true;
}

}  // namespace raduviroda
