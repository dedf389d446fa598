/*
 * Python functions that let diagnostic commands inspect the secret file, renew its key, read a
 * port file and check for the launcher process. Each call rejects unexpected arguments and does
 * its file or process work with the interpreter lock released. It then builds a dict through Put,
 * which takes ownership of every value and stops at the first failure. port_file reads with the
 * same path, first-line and port parsing rules that connect_local uses.
 */
#include "launch/machine.h"

#include "launch/discovery.h"
#include "launch/platform.h"
#include "module/bridge.h"
#include "module/prologue.h"

#include <orvalith/OrvalithNetworkConnector.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace raduviroda {

namespace {

namespace secret = orvalith::secret;

// A path as os.fsdecode would give it: bytes that are not UTF-8 (POSIX allows them in names)
// survive as surrogates instead of failing the whole answer.
PyObject* PathText(const std::string& path) {
    // Decoding uses the filesystem encoding, so a name's stray bytes become surrogates and the
    // whole answer does not fail.
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* Text(const std::string& text) {
    // With "replace", invalid UTF-8 becomes U+FFFD instead of raising.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* NewNone() {
    Py_INCREF(Py_None);
    return Py_None;
}

PyObject* TextOrNone(const std::string& text) {
    return text.empty() ? NewNone() : Text(text);
}

// Stores `value` (a new reference, or null after an error) under `key`; false on failure.
bool Put(PyObject* dict, const char* key, PyObject* value) {
    // The reference is owned before the insert, so it is released whether or not the insert
    // succeeds; a null value means its constructor already set an error.
    OwnedPyObject owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* Bool(bool value) {
    PyObject* object = value ? Py_True : Py_False;
    Py_INCREF(object);
    return object;
}

const char* FindingName(secret::Finding finding) {
    switch (finding) {
        case secret::Finding::Usable:
            return "usable";
        case secret::Finding::NoLocation:
            return "no_location";
        case secret::Finding::Missing:
            return "missing";
        case secret::Finding::CannotOpen:
            return "cannot_open";
        case secret::Finding::NotRegular:
            return "not_regular";
        case secret::Finding::OtherOwner:
            return "other_owner";
        case secret::Finding::OpenToOthers:
            return "open_to_others";
        case secret::Finding::TooLarge:
            return "too_large";
        case secret::Finding::NotAKey:
            return "not_a_key";
    }
    // Reached only for a value outside the listed findings.
    return "unknown";
}

bool NoArguments(PyObject* args, PyObject* kwargs, const char* format) {
    // An empty keyword list makes any argument an error, and the format names the function in that
    // error.
    static const char* const keywords[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords)) != 0;
}

}  // namespace

PyObject* SecretState(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!NoArguments(args, kwargs, ":secret_state")) return nullptr;
    // Reading a file may wait on a slow disk or a network home folder.
    const secret::Inspection inspection =
        WithoutInterpreterLock([] { return secret::InspectSecret(""); });
    OwnedPyObject state(PyDict_New());
    if (!state) return nullptr;
    // && stops at the first failed Put, so later values are never made; the error stays pending
    // and state frees the partial dict.
    const bool stored =
        Put(state.get(), "path", inspection.path.empty() ? NewNone() : PathText(inspection.path)) &&
        Put(state.get(), "named_by", TextOrNone(inspection.namedBy)) &&
        Put(state.get(), "finding", PyUnicode_FromString(FindingName(inspection.finding))) &&
        Put(state.get(), "problem", TextOrNone(inspection.problem)) &&
        Put(state.get(), "key_bytes",
            PyLong_FromSize_t(static_cast<std::size_t>(inspection.keyBytes)));
    return stored ? state.Detach() : nullptr;
}

PyObject* RenewSecretFile(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!NoArguments(args, kwargs, ":renew_secret")) return nullptr;
    std::string error;
    const std::string path =
        WithoutInterpreterLock([&error] { return secret::RenewSecret("", &error); });
    // An empty path is the failure signal, and error holds the reason.
    if (path.empty()) {
        OwnedPyObject message(Text(error));
        if (message) PyErr_SetObject(PyExc_OSError, message.get());
        return nullptr;
    }
    return PathText(path);
}

PyObject* PortFileState(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"which", nullptr};
    const char* which = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:port_file", KeywordList(keywords), &which)) {
        return nullptr;
    }
    const std::string kind = which;
    if (kind != "instance" && kind != "starter") {
        PyErr_Format(PyExc_ValueError, "port_file() takes 'instance' or 'starter', not '%s'",
                     which);
        return nullptr;
    }
    // Not cached, unlike GetInstallFolders, so a changed environment is seen on every call.
    const InstallFolders folders = ComputeInstallFolders();
    const std::string path = kind == "instance"
                                 ? PortFilePath(folders.SharedDataFolder, kLastInstancePortFile)
                                 : PortFilePath(folders.StarterFolder, kStarterPortFile);
    std::error_code failed;
    // The error_code overload does not throw; a failed check counts as not existing and is
    // reported as "missing".
    const bool exists = std::filesystem::exists(platform::PathFromUtf8(path), failed);
    const auto line = exists ? ReadFirstLine(path) : std::nullopt;
    int port = 0;
    const char* problem = nullptr;
    if (!exists) {
        problem = "missing";
    } else if (!line) {
        problem = "unreadable";
    } else {
        // port is written only on Ok, so it stays 0 for both failures.
        switch (ParsePortLine(*line, port)) {
            case PortParse::Ok:
                break;
            case PortParse::ParseFailure:
                problem = "garbled";
                break;
            case PortParse::RangeFailure:
                problem = "out_of_range";
                break;
        }
    }
    OwnedPyObject state(PyDict_New());
    if (!state) return nullptr;
    // A line of some other file can be long; what is shown of it needs no more than this.
    constexpr std::size_t kShownBytes = 80;
    const bool stored =
        Put(state.get(), "path", PathText(path)) && Put(state.get(), "exists", Bool(exists)) &&
        Put(state.get(), "first_line", line ? Text(line->substr(0, kShownBytes)) : NewNone()) &&
        Put(state.get(), "port", problem == nullptr ? PyLong_FromLong(port) : NewNone()) &&
        Put(state.get(), "problem", problem != nullptr ? PyUnicode_FromString(problem) : NewNone());
    return stored ? state.Detach() : nullptr;
}

PyObject* StarterRunning(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!NoArguments(args, kwargs, ":starter_running")) return nullptr;
    // The process scan runs without the interpreter lock; Bool returns a new reference.
    return Bool(WithoutInterpreterLock([] { return IsStarterRunning(); }));
}

}  // namespace raduviroda
