// The client session's registry and log path, and the message ids, inside an embedded
// interpreter (see bridge_tests.cpp).
#include "channel/exchange.h"
#include "channel/session.h"
#include "module/handle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace raduviroda {
namespace {

TEST(Session, RegistryKeysKeepEveryEndpointApart) {
    InterpreterLockGuard lock;
    // Both handles are registered in the registry of this one session.
    auto session = GetSession();
    OwnedPyObject first(CreateHandle());
    OwnedPyObject second(CreateHandle());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(RaduviroDa::KeyFor("127.0.0.1", 50123), "127.0.0.1:50123");
    EXPECT_EQ(RaduviroDa::KeyFor("host", -1), "host:-1");
    // Address and port texts that would run together without the separator.
    EXPECT_NE(RaduviroDa::KeyFor("10.0.0.1", 25000), RaduviroDa::KeyFor("10.0.0.12", 5000));
    EXPECT_NE(RaduviroDa::KeyFor("::1", 5), RaduviroDa::KeyFor(":", 15));
    // Handles are registered once connected, as connect and start do.
    SetHandleAddress(first.get(), "127.0.0.1");
    SetHandlePort(first.get(), 12);
    EXPECT_TRUE(session->RegisterHandle("127.0.0.1", 12, first.get()));
    // The second handle is refused because the key is taken; an empty address, port 0 and a null
    // handle are refused too.
    EXPECT_FALSE(session->RegisterHandle("127.0.0.1", 12, second.get())) << "key taken";
    EXPECT_FALSE(session->RegisterHandle("", 5, second.get()));
    EXPECT_FALSE(session->RegisterHandle("10.0.0.1", 0, second.get()));
    EXPECT_FALSE(session->RegisterHandle("10.0.0.1", 5, nullptr));

    // Marking closed resets the registered handle only.
    EXPECT_FALSE(session->MarkHandleClosed("127.0.0.2", 12));
    EXPECT_EQ(GetHandlePort(first.get()), 12);
    EXPECT_TRUE(session->MarkHandleClosed("127.0.0.1", 12));
    EXPECT_EQ(GetHandlePort(first.get()), -1);
    EXPECT_EQ(GetHandleAddress(first.get()), "");

    // A handle marked closed gives its key up: the next one there is marked in its turn.
    SetHandleAddress(second.get(), "127.0.0.1");
    SetHandlePort(second.get(), 12);
    // Registering again succeeds only because marking the first handle closed removed its key.
    EXPECT_TRUE(session->RegisterHandle("127.0.0.1", 12, second.get()));
    EXPECT_TRUE(session->MarkHandleClosed("127.0.0.1", 12));
    EXPECT_EQ(GetHandlePort(second.get()), -1);
}

TEST(Session, EndpointsWhoseTextsRunTogetherHaveHandlesOfTheirOwn) {
    InterpreterLockGuard lock;
    auto session = GetSession();
    OwnedPyObject first(CreateHandle());
    OwnedPyObject second(CreateHandle());
    ASSERT_TRUE(first && second);
    SetHandleAddress(first.get(), "10.0.0.1");
    SetHandlePort(first.get(), 25000);
    SetHandleAddress(second.get(), "10.0.0.12");
    SetHandlePort(second.get(), 5000);
    // Both register, since their keys differ even though their address and port texts run
    // together.
    EXPECT_TRUE(session->RegisterHandle("10.0.0.1", 25000, first.get()));
    EXPECT_TRUE(session->RegisterHandle("10.0.0.12", 5000, second.get()));

    // A connection lost on one marks that one only.
    EXPECT_TRUE(session->MarkHandleClosed("10.0.0.1", 25000));
    EXPECT_EQ(GetHandlePort(first.get()), -1);
    EXPECT_EQ(GetHandlePort(second.get()), 5000);
    EXPECT_EQ(GetHandleAddress(second.get()), "10.0.0.12");
    // The second handle kept its address and port until its own endpoint was marked.
    EXPECT_TRUE(session->MarkHandleClosed("10.0.0.12", 5000));
    EXPECT_EQ(GetHandlePort(second.get()), -1);
}

TEST(Exchange, MessageIdsAreUniqueAndIncreasing) {
    std::set<std::string> seen;
    long long last = 0;
    for (int i = 0; i < 10000; ++i) {
        // Ids are decimal text: std::stoll parses each one, and every value must be above the one
        // before, across 10,000 calls.
        const std::string id = NewMessageId();
        EXPECT_TRUE(seen.insert(id).second) << id;
        const long long value = std::stoll(id);
        EXPECT_GT(value, last);
        last = value;
    }
    // The reply name is the fixed prefix, a colon and the id.
    EXPECT_EQ(ResponseNameFor("17"), "JsonNetworkResponse:17");
}

TEST(Exchange, SuccessCheckAndAccessors) {
    InterpreterLockGuard lock;
    struct Case {
        const char* reply;
        const char* error;  // nullptr: success
    };
    // Only Success False counts as failure: True, 0 and 'no' all pass. A str ErrorMessage becomes
    // the message, a non-str one gives the generic text, and a missing Param or Success, or a
    // JsonCommand that is not a list, gives the invalid-response text.
    const Case cases[] = {
        {"{'JsonCommand': [{}, {'Param': {'Success': True}}, {'Data': {}}]}", nullptr},
        {"{'JsonCommand': [{}, {'Param': {'Success': 0}}, {'Data': {}}]}", nullptr},
        {"{'JsonCommand': [{}, {'Param': {'Success': 'no'}}, {'Data': {}}]}", nullptr},
        {"{'JsonCommand': [{}, {'Param': {'Success': False, 'ErrorMessage': 'bad'}}]}", "bad"},
        {"{'JsonCommand': [{}, {'Param': {'Success': False, 'ErrorMessage': 5}}]}",
         "Orvalith returned an unspecified error."},
        {"{'JsonCommand': [{}, {'Param': {}}]}", "Received invalid network response."},
        {"{'JsonCommand': [{}]}", "Received invalid network response."},
        {"{'JsonCommand': 'x'}", "Received invalid network response."},
    };
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    for (const Case& c : cases) {
        OwnedPyObject reply(PyRun_String(c.reply, Py_eval_input, globals, globals));
        ASSERT_TRUE(reply) << c.reply;
        CheckResponseSuccess(reply.get());
        if (c.error == nullptr) {
            EXPECT_FALSE(PyErr_Occurred()) << c.reply;
        } else {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            // Each failure is raised as SystemError, whatever its message.
            ASSERT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_SystemError)) << c.reply;
            OwnedPyObject text(PyObject_Str(value));
            EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), c.error) << c.reply;
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
    }
    // A null reply sets SystemError, and GetData on null returns null with a SystemError of its
    // own.
    CheckResponseSuccess(nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
    EXPECT_EQ(GetData(nullptr), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
}

}  // namespace
}  // namespace raduviroda
