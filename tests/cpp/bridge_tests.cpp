// The bridge and the handle operations, run inside an embedded interpreter. The first guard
// starts the interpreter, as it does for a host that loads the extension without one.
// PYTHONPATH must name the site-packages that hold the installed raduviroda package.
#include "module/bridge.h"
#include "module/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace raduviroda {
namespace {

// Runs Python statements in __main__; fails the test when they raise.
void RunPython(const char* code) {
    // The guard is taken here so that each helper can be called with or without the lock held;
    // PyRun_SimpleString prints any traceback itself and returns non-zero when the code raised.
    InterpreterLockGuard lock;
    if (PyRun_SimpleString(code) != 0) ADD_FAILURE() << "Python code failed:\n" << code;
}

// Evaluates a Python expression in __main__.
OwnedPyObject Eval(const char* expression) {
    InterpreterLockGuard lock;
    // Globals and locals are both the dict of __main__, so names bound by RunPython (such as
    // _saved_stdout or _loose) can be read by expressions evaluated here.
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    OwnedPyObject result(PyRun_String(expression, Py_eval_input, globals, globals));
    if (!result) {
        // PyErr_Print prints and clears the exception, so a failed evaluation leaves no pending
        // error for the assertions that follow.
        PyErr_Print();
        ADD_FAILURE() << "cannot evaluate " << expression;
    }
    return result;
}

std::string Str(PyObject* object) {
    InterpreterLockGuard lock;
    OwnedPyObject text(PyObject_Str(object));
    // The UTF-8 buffer belongs to `text`; the returned std::string is built from it before `text`
    // is released.
    return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
}

// The pending exception's type name and message; clears it. Empty when none is pending.
std::string TakeError() {
    InterpreterLockGuard lock;
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // PyErr_Fetch may give an unnormalised value; normalising turns it into an exception instance,
    // so that Str yields its message. Str takes the guard again, which nesting allows.
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
                       (value ? Str(value) : "");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// Collects what the code under test writes to sys.stdout.
class CapturedStdout {
  public:
    // Swaps sys.stdout for a StringIO and keeps the old stream in __main__._saved_stdout for the
    // destructor. Two live instances would overwrite that name, so each test uses at most one.
    CapturedStdout() {
        RunPython("import io, sys\n_saved_stdout = sys.stdout\nsys.stdout = io.StringIO()");
    }
    ~CapturedStdout() { RunPython("sys.stdout = _saved_stdout"); }
    std::string Text() { return Str(Eval("sys.stdout.getvalue()").get()); }
};

TEST(InterpreterLockGuard, StartsTheInterpreterAndLeavesTheLockFree) {
    { InterpreterLockGuard lock; }
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_FALSE(PyGILState_Check()) << "the starting thread must give the lock up";
}

TEST(InterpreterLockGuard, NestsAndWorksFromForeignThreads) {
    InterpreterLockGuard outer;
    {
        InterpreterLockGuard inner;
        EXPECT_TRUE(PyGILState_Check());
    }
    EXPECT_TRUE(PyGILState_Check()) << "the inner guard must not give back the outer's lock";

    // The other thread's guard needs the lock that this thread holds; WithoutInterpreterLock
    // releases it around the join, and without that the join would deadlock.
    std::atomic<long> seen{0};
    WithoutInterpreterLock([&] {
        std::thread other([&] {
            InterpreterLockGuard lock;
            OwnedPyObject value(PyLong_FromLong(42));
            seen = PyLong_AsLong(value.get());
        });
        other.join();
    });
    EXPECT_EQ(seen, 42);
    EXPECT_TRUE(PyGILState_Check());
}

TEST(WithoutInterpreterLock, GivesTheLockBackWhenTheCallThrows) {
    InterpreterLockGuard lock;
    // The callable runs without the lock and throws; the lock must be held again once the
    // exception leaves WithoutInterpreterLock.
    EXPECT_THROW(WithoutInterpreterLock([]() -> int {
                     EXPECT_FALSE(PyGILState_Check());
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(PyGILState_Check());
    // Whatever the callable returns is passed back, here 7.
    EXPECT_EQ(WithoutInterpreterLock([] { return 7; }), 7);
}

TEST(OwnedPyObject, ReleasesExactlyOnceAndMoves) {
    OwnedPyObject list = Eval("[object()]");
    OwnedPyObject item;
    {
        InterpreterLockGuard lock;
        // FromBorrowed adds a reference of its own: the list holds one and `item` another, giving
        // 2.
        item = OwnedPyObject::FromBorrowed(PyList_GetItem(list.get(), 0));
        EXPECT_EQ(Py_REFCNT(item.get()), 2);
    }
    OwnedPyObject moved(std::move(item));
    EXPECT_FALSE(item);
    item.Release();  // empty: only takes and gives back the lock
    // Releasing the list drops its reference to the item, so `moved` is left holding the only one,
    // which gives a count of 1.
    list.Release();
    {
        InterpreterLockGuard lock;
        EXPECT_EQ(Py_REFCNT(moved.get()), 1);
    }
    moved.Release();
    EXPECT_EQ(moved.get(), nullptr);
}

struct TextCase {
    const char* expression;
    bool converts;
    std::string text;
};

class PyObjectToStringCases : public testing::TestWithParam<TextCase> {};

TEST_P(PyObjectToStringCases, ConvertsOrFailsQuietly) {
    const TextCase& c = GetParam();
    // The object is evaluated before stdout is captured, so the only thing that reaches the
    // StringIO is what PyObjectToString prints.
    OwnedPyObject object = Eval(c.expression);
    CapturedStdout stdout_;
    std::string out = "unchanged";
    bool converted;
    {
        InterpreterLockGuard lock;
        converted = PyObjectToString(object.get(), out);
    }
    EXPECT_EQ(converted, c.converts);
    // A failed conversion leaves `out` exactly as it was.
    EXPECT_EQ(out, c.converts ? c.text : "unchanged");
    EXPECT_EQ(TakeError(), "") << "a failed conversion must not raise";
    // A failure is reported by printing this line, never by raising.
    EXPECT_EQ(stdout_.Text(), c.converts ? "" : " Unable to parse string from given PyObject* \n");
}

// bytes stop at the first NUL ("ab"); str comes out as UTF-8; a str subclass is accepted.
// bytearray, int and None are refused, and so is a lone surrogate, which has no UTF-8 encoding.
INSTANTIATE_TEST_SUITE_P(Bridge, PyObjectToStringCases,
                         testing::Values(TextCase{"b'ab\\x00cd'", true, "ab"},
                                         TextCase{"'h\\u00e9llo \\u20ac'", true,
                                                  "h\xc3\xa9llo \xe2\x82\xac"},
                                         TextCase{"type('S', (str,), {})('sub')", true, "sub"},
                                         TextCase{"bytearray(b'x')", false, ""},
                                         TextCase{"'lone \\ud800 surrogate'", false, ""},
                                         TextCase{"12", false, ""}, TextCase{"None", false, ""}));

TEST(PyObjectToString, NullObjectFails) {
    std::string out = "unchanged";
    CapturedStdout stdout_;
    InterpreterLockGuard lock;
    // A null object fails as well; stdout is captured so that its message stays out of the test's
    // output.
    EXPECT_FALSE(PyObjectToString(nullptr, out));
    EXPECT_EQ(out, "unchanged");
}

TEST(CallJsonLoads, ParsesOrReportsSystemError) {
    // A null text and an empty one both give an empty dict rather than an error.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        OwnedPyObject result(CallJsonLoads(empty));
        ASSERT_TRUE(result);
        EXPECT_EQ(Str(result.get()), "{}");
    }
    OwnedPyObject list(CallJsonLoads("[1, \"\xc3\xa9\", null]"));
    ASSERT_TRUE(list);
    EXPECT_EQ(Str(list.get()), "[1, '\xc3\xa9', None]");

    // Unterminated JSON, bytes that are not UTF-8 and trailing garbage all give null with the same
    // InvalidReply.
    for (const char* bad : {"{", "\xff\xfe", "NaN garbage"}) {
        OwnedPyObject result(CallJsonLoads(bad));
        EXPECT_FALSE(result) << bad;
        EXPECT_EQ(TakeError(), "InvalidReply: json.loads() returned NULL\n") << bad;
    }
}

TEST(CallJsonDumps, UsesThePackageEncoder) {
    OwnedPyObject envelope =
        Eval("{'b': 1, 'a': [1.5, 'x', None], 'd': __import__('datetime').date(2024, 2, 29)}");
    OwnedPyObject text(CallJsonDumps(envelope.get()));
    ASSERT_TRUE(text) << TakeError();
    OwnedPyObject parsed(CallJsonLoads(PyUnicode_AsUTF8(text.get())));
    EXPECT_EQ(Str(parsed.get()), "{'b': 1, 'a': [1.5, 'x', None], 'd': '2024-02-29 00:00:00'}");
}

TEST(CallJsonDumps, FailuresBecomeSystemError) {
    OwnedPyObject result(CallJsonDumps(nullptr));
    EXPECT_FALSE(result);
    // The message text, including its trailing space and newline, must match exactly.
    EXPECT_EQ(TakeError(), "SystemError: CallJsonDumps parameter is nullptr \n");

    // A set cannot be encoded as JSON, so the encoder fails and the failure is reported as
    // InvalidTable.
    OwnedPyObject unsupported = Eval("{'a': {1, 2}}");
    OwnedPyObject text(CallJsonDumps(unsupported.get()));
    EXPECT_FALSE(text);
    EXPECT_EQ(TakeError(), "InvalidTable: json.dumps() returned NULL\n");
}

TEST(IsRunEmbedded, OnlyTheTrueObjectCounts) {
    // The flag is saved here and restored at the end, so that later tests see it unchanged.
    RunPython("import raduviroda\n_saved_flag = raduviroda._PythonIsRunEmbedded");
    struct Case {
        const char* statement;
        bool embedded;
    };
    // 1 and 'True' are truthy but are not the True object; a deleted attribute must give false
    // without leaving an error pending.
    for (const Case& c : {Case{"raduviroda._PythonIsRunEmbedded = True", true},
                          Case{"raduviroda._PythonIsRunEmbedded = 1", false},
                          Case{"raduviroda._PythonIsRunEmbedded = 'True'", false},
                          Case{"del raduviroda._PythonIsRunEmbedded", false}}) {
        RunPython(c.statement);
        EXPECT_EQ(IsRunEmbedded(), c.embedded) << c.statement;
        EXPECT_EQ(TakeError(), "") << c.statement;
    }
    RunPython("raduviroda._PythonIsRunEmbedded = _saved_flag");
}

TEST(IsRunEmbedded, KeepsTheCallersPendingError) {
    InterpreterLockGuard lock;
    // An error that the caller has already set must survive the call unchanged.
    PyErr_SetString(PyExc_ValueError, "pending");
    IsRunEmbedded();
    EXPECT_EQ(TakeError(), "ValueError: pending");
}

TEST(Handle, OperationsReadAndWriteTheAttributes) {
    OwnedPyObject handle(CreateHandle());
    ASSERT_TRUE(handle) << TakeError();
    EXPECT_TRUE(IsValidHandle(handle.get()));
    EXPECT_FALSE(IsValidHandle(nullptr));

    EXPECT_TRUE(SetHandlePort(handle.get(), 4711));
    // Ten bytes with a NUL in the middle; they are stored whole as bytes, while GetHandleAddress
    // stops at the NUL.
    EXPECT_TRUE(SetHandleAddress(handle.get(), std::string("10.0.0.1\0x", 10)));
    EXPECT_EQ(GetHandlePort(handle.get()), 4711);
    {
        InterpreterLockGuard lock;
        OwnedPyObject address(PyObject_GetAttrString(handle.get(), "_address"));
        EXPECT_TRUE(PyBytes_Check(address.get()));
        EXPECT_EQ(PyBytes_Size(address.get()), 10);
    }
    EXPECT_EQ(GetHandleAddress(handle.get()), "10.0.0.1") << "stops at the first NUL byte";

    // The flag reads false until the attribute is set to the True object.
    EXPECT_FALSE(HandleSupportsVersionInfo(handle.get()));
    {
        InterpreterLockGuard lock;
        PyObject_SetAttrString(handle.get(), "_supportsGetVersionInfo", Py_True);
    }
    EXPECT_TRUE(HandleSupportsVersionInfo(handle.get()));
}

TEST(Handle, BadAttributesAreReportedNotCrashed) {
    // Loose has the attribute names of a handle but none of its methods; its str address is
    // accepted, while its non-integer port gives -1 and leaves an error pending.
    RunPython("class Loose:\n    _address = 'host.example'\n    _port = 'x'\n_loose = Loose()");
    OwnedPyObject loose = Eval("_loose");
    EXPECT_EQ(GetHandleAddress(loose.get()), "host.example") << "str addresses are encoded";
    EXPECT_EQ(GetHandlePort(loose.get()), -1);
    EXPECT_NE(TakeError(), "");
    // 2**40 does not fit the port's type: -1 again, this time with an OverflowError.
    RunPython("_loose._port = 2**40");
    EXPECT_EQ(GetHandlePort(loose.get()), -1);
    EXPECT_EQ(TakeError().rfind("OverflowError", 0), 0u);
    // 1 is not True, so version info is still reported as unsupported.
    RunPython("_loose._supportsGetVersionInfo = 1");
    EXPECT_FALSE(HandleSupportsVersionInfo(loose.get()));
    EXPECT_FALSE(IsValidHandle(loose.get())) << "it has none of the methods";
}

TEST(ApiVideoHint, PrintedOncePerProcess) {
    CapturedStdout stdout_;
    {
        InterpreterLockGuard lock;
        // Two calls but a single line: the hint is printed only once per process, which is why the
        // embedded variant needs a process of its own.
        PrintApiVideoHint();
        PrintApiVideoHint();
    }
    EXPECT_EQ(stdout_.Text(),
              std::string("Watch the video to explore the API: ") + kApiVideoLink + "\n");
}

// Runs in a process of its own (see CMakeLists.txt): the hint is printed once per process.
TEST(ApiVideoHintEmbedded, PointsToTheEmbeddedHelp) {
    // The flag is set before the first print in that process, so the hint names the embedded help
    // link instead.
    RunPython("import raduviroda\nraduviroda._PythonIsRunEmbedded = True");
    CapturedStdout stdout_;
    {
        InterpreterLockGuard lock;
        PrintApiVideoHint();
    }
    EXPECT_EQ(stdout_.Text(),
              std::string("Watch the video to explore the API: ") + kEmbeddedHelpLink + "\n");
}

}  // namespace
}  // namespace raduviroda
