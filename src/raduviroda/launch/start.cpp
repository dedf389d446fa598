#include "launch/start.h"

#include "channel/exchange.h"
#include "channel/session.h"
#include "launch/connect.h"
#include "launch/discovery.h"
#include "launch/platform.h"
#include "launch/port_file.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/handle.h"
#include "module/prologue.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace raduviroda {

namespace {

constexpr char kStarting[] = "Starting up Orvalith... this may take a bit... \r";
// Names a file that a directly started instance's standard output and error are appended to;
// unset or empty: the null device.
constexpr char kInstanceOutputVariable[] = "RADUVIRODA_INSTANCE_OUTPUT";
constexpr char kStarterNotRunning[] =
    "Could not find a running OrvalithStarter process. \nEnsure that you have it correctly "
    "installed and running.";
constexpr char kStartFromPathFailed[] =
    "Could not start Orvalith from the given path. Does it exist in that location?";
// The first sentence is what callers have always matched on; the second names the other way
// in, which start_orvalith() takes by itself when the launcher service runs.
constexpr char kNoInstallation[] =
    "Could not find a local Orvalith installation. Use the 'path' parameter of start_orvalith() "
    "to specify the location of orvalith.exe.\nstart_orvalith() also starts Orvalith through "
    "its launcher service, OrvalithStarter, when that runs (the emulator's: 'raduviroda starter' "
    "or 'python -m raduviroda.emulator --starter').";

bool maxTimeoutRead = false;

// 50 default time-outs: starting an instance may take long.
std::uint32_t StartTimeoutMs() {
    const std::uint64_t timeout = 50ull * DefaultTimeoutMs();
    return timeout > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(timeout);
}

// The package's OrvPy.MAX_TIMEOUT becomes the default reply time-out, once per process.
void ReadMaxTimeoutOnce() {
    if (maxTimeoutRead) return;
    maxTimeoutRead = true;
    InterpreterLockGuard lock;
    OwnedPyObject module(PyImport_ImportModule("raduviroda.OrvPy"));
    OwnedPyObject handleClass(module ? PyObject_GetAttrString(module.get(), "OrvPy") : nullptr);
    OwnedPyObject value(handleClass ? PyObject_GetAttrString(handleClass.get(), "MAX_TIMEOUT")
                                    : nullptr);
    if (value && PyLong_Check(value.get())) {
        const unsigned long timeout = PyLong_AsUnsignedLongMask(value.get());
        if (!PyErr_Occurred()) SetDefaultTimeoutMs(static_cast<std::uint32_t>(timeout));
    }
    PyErr_Clear();
}

// A new handle for `address`:`port`, registered with the session; the "Done" line ends the
// progress line.
PyObject* MakeStartedHandle(const std::string& address, std::int32_t port) {
    OwnedPyObject handle(CreateHandle());
    if (!handle) return nullptr;
    if (!SetHandlePort(handle.get(), port) || !SetHandleAddress(handle.get(), address)) {
        return nullptr;
    }
    GetSession()->RegisterHandle(address, port, handle.get());
    PySys_WriteStdout("Done%55s\n", "");
    return handle.Detach();
}

// The Port and Address of a start notification or a StartOrvalith reply.
PyObject* HandleFromStartReply(PyObject* reply) {
    PyObject* param = FindParam(reply);
    PyObject* port = param != nullptr ? PyDict_GetItemString(param, "Port") : nullptr;
    PyObject* addressObject = param != nullptr ? PyDict_GetItemString(param, "Address") : nullptr;
    if (port == nullptr || addressObject == nullptr) {
        PyErr_SetString(ErrorType(ErrorKind::StartFailed),
                        "Unable to parse response. Ensure that OrvalithStarter points to the "
                        "correct paths.\n");
        return nullptr;
    }
    std::string address;
    if (!PyObjectToString(addressObject, address)) {
        SetError(ErrorKind::StartFailed, "Unable to parse IP-address of given response...\n");
        return nullptr;
    }
    const long portNumber = PyLong_Check(port) ? PyLong_AsLong(port) : -1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (portNumber < 1 || portNumber > INT32_MAX || address.empty()) {
        PyErr_SetString(ErrorType(ErrorKind::StartFailed),
                        "While reading the response, unable to parse address or port...\n");
        return nullptr;
    }
    return MakeStartedHandle(address, static_cast<std::int32_t>(portNumber));
}

// Runs the executable with the notify options and waits for its start notification.
PyObject* StartDirect(const std::string& executablePath, const std::string& arguments) {
    const std::string messageId = NewMessageId();
    auto session = GetSession();
    auto connector = session->Connector();
    const std::string ownAddress = connector->GetServerAddress();
    const int ownPort = connector->GetServerPort();

    std::string commandArguments = arguments;
    commandArguments += "  -n  --TCP-Notify " + ownAddress + ":" + std::to_string(ownPort) +
                        " --TCP-Notify-MessageID " + messageId;

    std::error_code error;
    if (executablePath.empty() ||
        !std::filesystem::exists(platform::PathFromUtf8(executablePath), error)) {
        SetError(ErrorKind::StartFailed, "the executable does not exist");
        return nullptr;
    }
    PySys_WriteStdout(kStarting);
    // The notification is a message named after this start's id that the new instance sends
    // to our server. A handler for that name is in place before the instance runs: a quick
    // instance may notify before the wait below has begun, and a notification nobody waits for
    // is dropped.
    const std::string notificationName = ResponseNameFor(messageId);
    GenericResponseHandler early;
    connector->RegisterNetworkCommandHandler(notificationName.c_str(), &early);
    struct Unregister {
        std::shared_ptr<OrvalithNetworkConnector> connector;
        const std::string& name;
        ~Unregister() { connector->UnregisterNetworkCommandHandler(name.c_str()); }
    } unregister{connector, notificationName};
    // The path checked above is the program that runs; the arguments follow it.
    // The instance's output goes where RADUVIRODA_INSTANCE_OUTPUT says, else nowhere.
    auto process = platform::Launch(executablePath, commandArguments,
                                    platform::GetEnvironment(kInstanceOutputVariable).value_or(""));
    if (!process) {
        SetError(ErrorKind::StartFailed, "the executable could not be started");
        return nullptr;
    }
    // We wait for it as for the reply to a command sent to ourselves; a process that ends
    // first cannot send it anymore, so the wait ends with it, and so does a notification that
    // came before the wait.
    GenericResponseHandler handler;
    OwnedPyObject empty(PyDict_New());
    const bool notified = SendCommand(
        empty.get(), Target{ownAddress, ownPort}, &handler, notificationName, StartTimeoutMs(),
        nullptr,
        [&process, &early] { return early.HasResponse() || platform::HasExited(*process); });
    platform::Detach(*process);
    OwnedPyObject reply = notified ? handler.GetResponse() : OwnedPyObject();
    if (!reply && early.HasResponse()) {
        PyErr_Clear();  // the wait gave up because the notification was there already
        reply = early.GetResponse();
    }
    if (!reply && PyErr_Occurred()) return nullptr;
    return HandleFromStartReply(reply.get());
}

// Asks the launcher service to start an instance.
PyObject* StartThroughStarter(const std::string& arguments) {
    if (!IsStarterRunning()) {
        SetError(ErrorKind::StartFailed, kStarterNotRunning);
        return nullptr;
    }
    const int starterPort = ReadPortFile(GetInstallFolders().StarterFolder, kStarterPortFile,
                                         kStarterPortFileMessages, ErrorKind::StartFailed);
    if (PyErr_Occurred()) return nullptr;
    ReadMaxTimeoutOnce();
    const Target starter{"127.0.0.1", starterPort};

    {
        Exchange check(starter, "CheckOrvalithStartup");
        check.AddMessageId();
        if (!check.Send()) return nullptr;
        PyObject* param = FindParam(check.Reply());
        PyObject* success = param != nullptr ? PyDict_GetItemString(param, "Success") : nullptr;
        if (success != Py_True) {
            PyObject* error = param != nullptr ? PyDict_GetItemString(param, "Error") : nullptr;
            if (error != nullptr) {
                PyErr_SetObject(ErrorType(ErrorKind::StartFailed), error);
            } else {
                PyErr_SetString(ErrorType(ErrorKind::StartFailed),
                                "OrvalithStarter returned an undefined error on starting Orvalith");
            }
            return nullptr;
        }
    }
    PySys_WriteStdout(kStarting);

    auto connector = GetSession()->Connector();
    Exchange start(starter, "StartOrvalith");
    if (!arguments.empty()) start.AddParam("Arguments", arguments);
    start.AddMessageId();
    start.AddParam("ResponseAddress", std::string(connector->GetServerAddress()));
    start.AddParam("ResponsePort", static_cast<long>(connector->GetServerPort()));
    if (!start.Send(StartTimeoutMs())) return nullptr;
    return HandleFromStartReply(start.Reply());
}

// Calls handle.<method>(argument), dropping the result.
void CallHandleMethod(PyObject* handle, const char* method, PyObject* argument) {
    InterpreterLockGuard lock;
    OwnedPyObject result(PyObject_CallMethod(handle, method, "(O)", argument));
}

}  // namespace

PyObject* StartOrvalith(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"local_orvalith", "path",      "cockpit", "data",
                                           "arguments",      "dashboard", nullptr};
    PyObject* localOrvalith = Py_True;
    const char* path = "";
    PyObject* cockpit = nullptr;
    PyObject* data = nullptr;
    const char* arguments = "";
    PyObject* dashboard = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OsOOsO:start_orvalith", KeywordList(keywords),
                                     &localOrvalith, &path, &cockpit, &data, &arguments,
                                     &dashboard)) {
        PyErr_SetString(ErrorType(ErrorKind::InvalidArgument),
                        "unable to parse arguments for start_orvalith failed");
        return nullptr;
    }
    const std::string pathText = path;
    const std::string argumentText = arguments;
    const LocationVariable location = FindLocationVariable();
    const auto started = std::chrono::steady_clock::now();

    OwnedPyObject handle;
    bool triedDirect = false;
    if (localOrvalith == Py_True && (location.found || !pathText.empty())) {
        triedDirect = true;
        handle.Reset(StartDirect(pathText.empty() ? location.value : pathText, argumentText));
    }
    if (!handle && pathText.empty() && !triedDirect)
        handle.Reset(StartThroughStarter(argumentText));

    if (!handle) {
        // Which message the caller sees depends on what was asked for, not on why the start
        // failed (a refused service start keeps its own reason when the service was asked for).
        if (localOrvalith == Py_False && pathText.empty()) {
            if (!IsStarterRunning()) SetError(ErrorKind::StartFailed, kStarterNotRunning);
        } else if (localOrvalith == Py_True && !pathText.empty()) {
            SetError(ErrorKind::StartFailed, kStartFromPathFailed);
        } else if (location.found) {
            const std::string message =
                "Tried to start Orvalith using the " + location.variableName +
                " environment variable, but could not start executable at: '" + location.value +
                "'.\nYou can also use the 'path' parameter of start_orvalith() to specify the "
                "location of orvalith.exe.";
            SetError(ErrorKind::StartFailed, message);
        } else {
            SetError(ErrorKind::StartFailed, kNoInstallation);
        }
        return nullptr;
    }

    RegisterClientHandshake(handle.get());
    if (!PyErr_Occurred() && HandleSupportsVersionInfo(handle.get()))
        FetchVersionInfo(handle.get());
    if (!PyErr_Occurred() && data != nullptr) CallHandleMethod(handle.get(), "send_data", data);
    PyObject* firstCockpit = dashboard != nullptr ? dashboard : cockpit;
    if (!PyErr_Occurred() && firstCockpit != nullptr) {
        CallHandleMethod(handle.get(), "start_dashboard", firstCockpit);
    }
    if (PyErr_Occurred()) return nullptr;
    const Target target = ReadTarget(handle.get());
    PyErr_Clear();
    LogEvent(
        "started Orvalith at " + target.address + ":" + std::to_string(target.port) +
        (triedDirect ? " from " + (pathText.empty() ? location.value : pathText)
                     : std::string(" through the launcher service")) +
        " in " +
        SecondsText(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    PrintApiVideoHint();
    return handle.Detach();
}

}  // namespace raduviroda
