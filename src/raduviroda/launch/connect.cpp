#include "launch/connect.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "channel/exchange.h"
#include "channel/session.h"
#include "launch/discovery.h"
#include "launch/port_file.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/handle.h"
#include "module/prologue.h"

namespace raduviroda {

namespace {

constexpr char kUnableToParseConnect[] = "unable to parse arguments for connect";
constexpr char kNoInstanceFound[] = "Could not find a running Orvalith instance to connect to.";

// The client's version, when the package states all three parts; false when it does not.
bool ReadPackageVersion(long version[3]) {
    OwnedPyObject package(PyImport_ImportModule("raduviroda"));
    if (!package) return false;
    const char* names[3] = {"_VERSION_MAJOR", "_VERSION_MINOR", "_VERSION_BUGFIX"};
    for (const char* name : names) {
        if (!PyObject_HasAttrString(package.get(), name)) return false;
    }
    for (int i = 0; i < 3; ++i) {
        OwnedPyObject value(PyObject_GetAttrString(package.get(), names[i]));
        // A failed lookup gives -1 with an error already set, and a non-integer value also makes
        // PyLong_AsLong set an error, so both end at the PyErr_Occurred check.
        version[i] = value ? PyLong_AsLong(value.get()) : -1;
        if (PyErr_Occurred()) return false;
        // Where long is 64 bits, a Python int can fit a long and still not fit the 32 bits sent on
        // the wire; where long is 32 bits this check never fires.
        if (version[i] < INT32_MIN || version[i] > INT32_MAX) {
            PyErr_Format(PyExc_OverflowError, "raduviroda.%s does not fit a 32-bit int", names[i]);
            return false;
        }
    }
    return true;
}

// "127.0.0.1", then the IPv4 addresses of this machine's host name; empty when the host name
// cannot be resolved.
std::vector<std::string> CandidateAddresses() {
    // Loopback comes first, so a local instance is tried before any other address.
    std::vector<std::string> candidates{"127.0.0.1"};
    try {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        const auto results = resolver.resolve(asio::ip::tcp::v4(), asio::ip::host_name(), "",
                                              asio::ip::tcp::resolver::address_configured);
        for (const auto& entry : results) {
            candidates.push_back(entry.endpoint().address().to_string());
        }
    } catch (const std::exception&) {
        // Clearing drops the loopback entry too, so ConnectLocal then has no address to try.
        candidates.clear();
    }
    return candidates;
}

}  // namespace

bool RegisterClientHandshake(PyObject* handle) {
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return false;
    }
    const Target target = ReadTarget(handle);
    // True with an error pending: the caller finds out through PyErr_Occurred, not through the
    // return value.
    if (PyErr_Occurred()) return true;

    Exchange exchange(target, "RegisterClient");
    exchange.AddParam("NameOfClient", std::string(IsRunEmbedded() ? "OrvalithR" : "RaduviroDa"));
    long version[3];
    // When the package lacks any one of the three attributes, no version field is sent at all.
    if (ReadPackageVersion(version)) {
        exchange.AddParam("MajorVersion", version[0]);
        exchange.AddParam("MinorVersion", version[1]);
        exchange.AddParam("BugfixVersion", version[2]);
    }
    exchange.AddMessageId();
    if (!exchange.Send()) return true;

    CheckResponseSuccess(exchange.Reply());
    if (PyErr_Occurred()) return true;
    PyObject* param = GetParam(exchange.Reply());
    if (param == nullptr) return true;
    // Only the True singleton counts; a missing key or a truthy non-bool such as 1 stores False.
    PyObject* supports = PyDict_GetItemString(param, "SupportsGetVersionInfo");
    if (PyObject_SetAttrString(handle, "_supportsGetVersionInfo",
                               supports == Py_True ? Py_True : Py_False) < 0) {
        return true;
    }
    PrintWarningMessage(param);
    return true;
}

bool FetchVersionInfo(PyObject* handle) {
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return false;
    }
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return true;

    Exchange exchange(target, "GetVersionInfo");
    exchange.AddMessageId();
    if (!exchange.Send()) return true;
    PyObject* param = GetParam(exchange.Reply());
    if (param == nullptr) return true;
    const char* keys[][2] = {{"ProductName", "_productName"},
                             {"VersionName", "_versionName"},
                             {"VersionNumber", "_versionNumber"}};
    for (const auto& key : keys) {
        PyObject* value = PyDict_GetItemString(param, key[0]);
        // A key missing from the reply is skipped and leaves that attribute as it was.
        if (value != nullptr && PyObject_SetAttrString(handle, key[1], value) < 0) return false;
    }
    return true;
}

PyObject* Connect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"ip", "port", nullptr};
    const char* ip = nullptr;
    int port = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si:connect", KeywordList(keywords), &ip,
                                     &port)) {
        SetError(ErrorKind::InvalidArgument, kUnableToParseConnect);
        return nullptr;
    }
    // Both are checked before a handle exists, so nothing is left half set up.
    if (*ip == '\0' || port == 0) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "connect() needs the address and the port of a running Orvalith instance; "
                     "got ip='%s' and port=%d",
                     ip, port);
        return nullptr;
    }
    const auto started = std::chrono::steady_clock::now();
    OwnedPyObject handle(CreateHandle());
    if (!handle) return nullptr;
    if (!SetHandleAddress(handle.get(), ip) || !SetHandlePort(handle.get(), port)) return nullptr;

    // False only for an invalid handle; other handshake failures are already pending and stop at
    // the next check.
    if (!RegisterClientHandshake(handle.get())) {
        SetError(ErrorKind::ConnectionFailed, "Unable to connect to given Orvalith instance");
    }
    if (PyErr_Occurred()) return nullptr;
    // The attribute read here is the one the handshake just stored, so this must come after
    // RegisterClientHandshake.
    if (HandleSupportsVersionInfo(handle.get()) && !FetchVersionInfo(handle.get())) {
        SetError(ErrorKind::InvalidReply, "Unable to setup Orvalith verison information");
    }
    if (PyErr_Occurred()) return nullptr;

    LogEvent(
        "connected to Orvalith at " + std::string(ip) + ":" + std::to_string(port) + " in " +
        SecondsText(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    PrintApiVideoHint();
    // Only a handle that passed both steps is registered; Detach hands the caller the only
    // reference.
    GetSession()->RegisterHandle(ip, port, handle.get());
    return handle.Detach();
}

PyObject* ConnectLocal(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"port", nullptr};
    int port = 0;
    const bool parsed =
        PyArg_ParseTupleAndKeywords(args, kwargs, "|i:connect_local", KeywordList(keywords), &port);
    if (!parsed) {
        SetError(ErrorKind::InvalidArgument, kUnableToParseConnect);
        port = 0;
    }
    if (port == 0) {
        const int filePort =
            ReadPortFile(GetInstallFolders().SharedDataFolder, kLastInstancePortFile,
                         kLastInstancePortFileMessages, ErrorKind::InstanceNotFound);
        // A positive port from the file replaces 0; otherwise the pending-error check below ends
        // the call.
        if (filePort > 0 && parsed) port = filePort;
    }
    if (!parsed || PyErr_Occurred()) return nullptr;

    // An instance that answered but refused our secret is the news, not "nobody found": its
    // error goes to the caller as it is. Otherwise the last attempt's error is the cause.
    OwnedPyObject refused;
    OwnedPyObject last;
    const std::vector<std::string> candidates = CandidateAddresses();
    for (const std::string& candidate : candidates) {
        // Each try starts with no error pending, so the error taken below belongs to that
        // candidate.
        PyErr_Clear();
        OwnedPyObject attempt(
            Py_BuildValue("(sI)", candidate.c_str(), static_cast<unsigned>(port)));
        if (!attempt) continue;
        OwnedPyObject handle(Connect(module, attempt.get(), nullptr));
        if (handle) return handle.Detach();
        // Ctrl-C stops the search at once instead of moving on to the next address.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
        const bool authentication = PendingErrorIs(ErrorKind::AuthenticationFailed);
        PyObject* value = TakePendingException();
        // Only the first refusal is kept; a second refusal is handled like any other error and
        // goes into last.
        if (authentication && !refused) {
            refused.Reset(value);
        } else {
            last.Reset(value);
        }
    }
    if (refused) {
        OwnedPyObject type(PyObject_Type(refused.get()));
        PyErr_SetObject(type.get(), refused.get());
        return nullptr;
    }
    SetError(ErrorKind::InstanceNotFound, kNoInstanceFound);
    // The last candidate's exception becomes the cause of the InstanceNotFound error.
    ChainCause(last.Detach());
    return nullptr;
}

PyObject* Close(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", nullptr};
    PyObject* handle = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O:close", keywords, &handle)) return nullptr;
    const Target target = ReadTarget(handle);
    Exchange exchange(target, "CloseOrvalith");
    // The request is sent without waiting for an answer, so success means only that it was sent.
    if (!exchange.SendWithoutReply()) return nullptr;
    LogEvent("asked Orvalith at " + target.address + ":" + std::to_string(target.port) +
             " to close");
    Py_RETURN_NONE;
}

}  // namespace raduviroda
