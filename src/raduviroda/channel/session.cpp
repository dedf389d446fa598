#include "channel/session.h"

#include "module/bridge.h"
#include "module/handle.h"

#include <atomic>

namespace raduviroda {

namespace {

std::shared_ptr<RaduviroDa> processSession;
std::atomic<bool> stoppedAtExit{false};

// Stops the connector while the interpreter is still whole: after this no connector thread
// enters Python. Runs from atexit, so the threads are joined with the lock given up (they may
// be waiting for it to finish a handler).
PyObject* StopSessionAtExit(PyObject*, PyObject*) {
    if (processSession) {
        stoppedAtExit = true;
        auto connector = processSession->Connector();
        WithoutInterpreterLock([&] { connector->Shutdown(); });
    }
    Py_RETURN_NONE;
}

PyMethodDef stopSessionDefinition = {"_stop_raduviroda_session", StopSessionAtExit, METH_NOARGS,
                                     nullptr};

void RegisterStopAtExit() {
    OwnedPyObject atexit(PyImport_ImportModule("atexit"));
    OwnedPyObject stop(PyCFunction_New(&stopSessionDefinition, nullptr));
    OwnedPyObject result;
    if (atexit && stop)
        result.Reset(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
    // Without the hook the connector still stops in static destruction; that is worth a
    // warning but not a failed command.
    if (!result) PyErr_WriteUnraisable(nullptr);
}

// The package decides where the log goes (raduviroda._paths), so that `raduviroda doctor`
// reports the very file the session writes. Empty: no log.
std::string ModuleLogPath() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    OwnedPyObject paths(PyImport_ImportModule("raduviroda._paths"));
    OwnedPyObject file;
    if (paths) file.Reset(PyObject_CallMethod(paths.get(), "log_file", nullptr));
    std::string path;
    if (file && file.get() != Py_None) {
        // The file system's encoding, as os.fsencode: a path holding undecodable bytes
        // (POSIX) reaches the file system as it came.
        OwnedPyObject encoded(PyUnicode_Check(file.get()) ? PyUnicode_EncodeFSDefault(file.get())
                                                          : nullptr);
        if (encoded) PyObjectToString(encoded.get(), path);
    }
    // No log is no reason to fail the command that started the session; the reason is shown.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
    return path;
}

// True when `handle` shows the state MarkHandleClosed leaves (_port -1, _address empty).
bool IsMarkedClosed(PyObject* handle) {
    if (!IsValidHandle(handle)) return true;
    const std::int32_t port = GetHandlePort(handle);
    const bool closed = !PyErr_Occurred() && port == -1 && GetHandleAddress(handle).empty();
    PyErr_Clear();
    return closed;
}

}  // namespace

bool SessionStoppedAtExit() {
    return stoppedAtExit;
}

std::string RaduviroDa::KeyFor(const std::string& address, long long port) {
    // The port's text holds no ':', so the last one marks where the address ends: no two
    // endpoints share a key, whatever the address text holds (IPv6 colons included).
    return address + ":" + std::to_string(port);
}

RaduviroDa::RaduviroDa(const std::string& logPath)
    : handles_(std::make_shared<std::map<std::string, PyObject*>>()),
      connector_(std::make_shared<OrvalithNetworkConnector>(logPath)) {
    connector_->StartServer("127.0.0.1", 0);
    connector_->RegisterNetworkListener(this);
}

RaduviroDa::~RaduviroDa() {
    connector_->UnregisterNetworkListener(this);
    connector_->StopServer();
    handles_.reset();  // the handle references stay: the interpreter may be gone by now
    connector_.reset();
}

bool RaduviroDa::RegisterHandle(const std::string& address, std::int32_t port, PyObject* handle) {
    if (handle == nullptr || address.empty() || port <= 0) return false;
    const auto inserted = handles_->emplace(KeyFor(address, port), handle);
    if (!inserted.second) {
        // A handle already marked closed gives its key up to the new one: an instance that
        // came back on the same port must have its new handle marked closed in turn, or that
        // handle would go on talking to whatever listens there next.
        PyObject* previous = inserted.first->second;
        if (previous == handle || !IsMarkedClosed(previous)) return false;
        inserted.first->second = handle;
        Py_INCREF(handle);
        Py_DECREF(previous);
        return true;
    }
    Py_INCREF(handle);
    return true;
}

bool RaduviroDa::MarkHandleClosed(const std::string& address, std::int32_t port) {
    // The interpreter lock also keeps the registry from changing under the lookup.
    InterpreterLockGuard lock;
    const auto found = handles_->find(KeyFor(address, port));
    if (found == handles_->end() || address.empty() || port <= 0) return false;
    PyObject* handle = found->second;
    if (IsValidHandle(handle) && SetHandlePort(handle, -1)) {
        SetHandleAddress(handle, std::string());
    }
    // A notice runs on a connector thread: nothing may be left pending there.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(handle);
    return true;
}

void RaduviroDa::OnConnectionClosed(const char* address, unsigned port) {
    const std::string text = address != nullptr ? address : "";
    bool known;
    {
        InterpreterLockGuard lock;
        known = handles_->count(KeyFor(text, port)) > 0;
    }
    if (known) MarkHandleClosed(text, static_cast<std::int32_t>(port));
}

std::shared_ptr<RaduviroDa> GetSession() {
    if (processSession) return processSession;
    processSession = std::make_shared<RaduviroDa>(ModuleLogPath());
    RegisterStopAtExit();
    return processSession;
}

}  // namespace raduviroda
