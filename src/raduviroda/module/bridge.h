// The bridge between our C++ code and the interpreter: the interpreter lock, owned references,
// text conversion, the JSON bridges and the console hints. Every other part of the extension
// touches Python objects through these pieces.
#pragma once

#include "module/python_api.h"

#include <string>
#include <utility>

namespace raduviroda {

// Takes the interpreter lock for its lifetime, from any thread, nested or not. Starts the
// interpreter first when a host loaded us into a process that has not started one.
class InterpreterLockGuard {
  public:
    InterpreterLockGuard();
    ~InterpreterLockGuard();
    InterpreterLockGuard(const InterpreterLockGuard&) = delete;
    InterpreterLockGuard& operator=(const InterpreterLockGuard&) = delete;

  private:
    PyGILState_STATE state_;
    bool held_ = false;
};

// One strong reference (or none). Dropping it takes the interpreter lock itself, so an
// OwnedPyObject may go out of scope on any path, including unwinding.
class OwnedPyObject {
  public:
    OwnedPyObject() = default;
    // Takes over a new reference (may be null).
    explicit OwnedPyObject(PyObject* newReference) : object_(newReference) {}
    ~OwnedPyObject() { Release(); }

    OwnedPyObject(const OwnedPyObject&) = delete;
    OwnedPyObject& operator=(const OwnedPyObject&) = delete;
    OwnedPyObject(OwnedPyObject&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)) {}
    OwnedPyObject& operator=(OwnedPyObject&& other) noexcept {
        if (this != &other) {
            Release();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    // Takes a reference of its own to a borrowed object (may be null). Caller holds the lock.
    static OwnedPyObject FromBorrowed(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return OwnedPyObject(borrowed);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Hands the reference to the caller; the slot is empty afterwards.
    PyObject* Detach() { return std::exchange(object_, nullptr); }

    // Empties the slot first, then drops the reference, under the interpreter lock.
    void Release();

    // Drops what the slot held and takes over a new reference.
    void Reset(PyObject* newReference) {
        Release();
        object_ = newReference;
    }

  private:
    PyObject* object_ = nullptr;
};

// Text of a str (as UTF-8) or bytes object (as is), up to its first NUL byte. On failure writes
// a note to sys.stdout, leaves `out` unchanged, raises nothing and returns false.
bool PyObjectToString(PyObject* object, std::string& out);

// The UTF-8 bytes of a str, or the bytes object itself; null (and no error) for anything else.
OwnedPyObject Utf8Bytes(PyObject* object);

// Passes `text` to the package's logger (logging.getLogger("raduviroda"), at INFO). Never
// raises, and leaves a pending error as it was. Takes the interpreter lock.
void LogEvent(const std::string& text);

// `seconds` as text for a log line: "0.042 s".
std::string SecondsText(double seconds);

// json.dumps(obj=object, cls=CustomJsonEncoder): a new str reference, or null with an error set.
PyObject* CallJsonDumps(PyObject* object);

// json.loads of UTF-8 text; null or empty text gives an empty dict. A new reference (any JSON
// value), or null with an error set.
PyObject* CallJsonLoads(const char* text);

// Runs a blocking call with the interpreter lock given up, so that other threads (including the
// connector's) can enter Python meanwhile. The caller holds the lock; it holds it again after,
// also when the call throws.
template <typename Call>
decltype(auto) WithoutInterpreterLock(Call&& call) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } reacquire{PyEval_SaveThread()};
    return std::forward<Call>(call)();
}

// True only when the package says it runs embedded in another host (raduviroda's
// _PythonIsRunEmbedded is the object True). Leaves no error behind.
bool IsRunEmbedded();

// Writes the help hint to sys.stdout, once per process. Caller holds the lock.
void PrintApiVideoHint();

// The two links of the help hint.
extern const char* const kApiVideoLink;
extern const char* const kEmbeddedHelpLink;

}  // namespace raduviroda
