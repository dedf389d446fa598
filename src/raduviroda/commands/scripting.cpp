#include "commands/scripting.h"

#include "channel/exchange.h"
#include "channel/session.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"

#include <string>

namespace raduviroda {

namespace {

// Runs a toolbar button's callable for each click the application announces. Created once
// per button and never freed: the connector keeps calling it for the rest of the process.
class CallbackHandler : public OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    CallbackHandler(PyObject* callable, PyObject* argument)
        : callable_(OwnedPyObject::FromBorrowed(callable)),
          argument_(OwnedPyObject::FromBorrowed(argument)) {}

    bool HandleCommand(OrvalithNetworkConnector&, const orvalith::MessageOrigin&, const char*,
                       const char*) override {
        ConnectorThreadScope connectorThread;
        InterpreterLockGuard lock;
        OwnedPyObject arguments;
        if (!argument_) {
            arguments.Reset(PyTuple_New(0));
        } else if (PyTuple_Check(argument_.get())) {
            arguments = OwnedPyObject::FromBorrowed(argument_.get());
        } else {
            arguments.Reset(PyTuple_Pack(1, argument_.get()));
        }
        OwnedPyObject result(arguments ? PyObject_Call(callable_.get(), arguments.get(), nullptr)
                                       : nullptr);
        // A failing callback is the user's to see, not the application's: print it (which
        // also clears it) and keep the button working. One that the program's exit cut short
        // (its commands fail once the session stopped) ends quietly.
        if (!result && PyErr_Occurred()) {
            if (SessionStoppedAtExit()) {
                PyErr_Clear();
            } else {
                PyErr_Print();
            }
        }
        return true;
    }

  private:
    OwnedPyObject callable_;
    OwnedPyObject argument_;
};

}  // namespace

PyObject* SendCommand(PyObject*, PyObject* args, PyObject* kwargs) {
    // The command's own arguments are free, so there is no parser format: position 0 is the
    // handle, position 1 the command name, the rest belongs to the command.
    if (PyTuple_Size(args) < 2) {
        SetError(ErrorKind::InvalidArgument, "Missing parameter 'command'");
        return nullptr;
    }
    PyObject* handle = PyTuple_GetItem(args, 0);
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return nullptr;
    }
    std::string command;
    if (!PyObjectToString(PyTuple_GetItem(args, 1), command)) {
        SetError(ErrorKind::InvalidArgument, "Parameter 'command' must be a string");
        return nullptr;
    }
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return nullptr;
    OwnedPyObject positional(PyTuple_GetSlice(args, 2, PyTuple_Size(args)));
    OwnedPyObject positionalText(positional ? CallJsonDumps(positional.get()) : nullptr);
    if (!positionalText) return nullptr;
    OwnedPyObject keywordText;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        keywordText.Reset(CallJsonDumps(kwargs));
        if (!keywordText) return nullptr;
    }

    Exchange exchange(target, "RunScriptCommand");
    exchange.AddParam("Command", command);
    exchange.AddParam("ScriptLanguage", std::string("Python"));
    exchange.AddParam("Args", positionalText.get());
    if (keywordText) exchange.AddParam("KeywordArgs", keywordText.get());
    exchange.AddMessageId();
    if (!exchange.Send()) return nullptr;

    PyObject* data = FindData(exchange.Reply());
    if (data == nullptr) {
        return RaiseUnreadableReply(exchange.Reply(), "Unable to parse response: Missing data");
    }
    PyObject* result = PyDict_GetItemString(data, "Result");
    if (result == nullptr) {
        return RaiseUnreadableReply(exchange.Reply(),
                                    "Unable to parse response: Missing data value 'Result'");
    }
    std::string text;
    if (!PyObjectToString(result, text)) {
        SetError(ErrorKind::InvalidReply,
                 "Unable to parse response: Data value 'Result' was not a string");
        return nullptr;
    }
    return CallJsonLoads(text.c_str());
}

PyObject* AddToolbarButton(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "callback", "callback_arg", "label",
                                           "icon",   "tooltip",  nullptr};
    PyObject* handle = nullptr;
    PyObject* callback = nullptr;
    PyObject* callbackArgument = nullptr;
    const char* label = nullptr;
    const char* icon = nullptr;
    const char* tooltip = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO|Osss:add_toolbar_button", keywords, &handle,
                                 &callback, &callbackArgument, &label, &icon, &tooltip)) {
        return nullptr;
    }
    if (callback == nullptr || !PyCallable_Check(callback)) {
        SetError(ErrorKind::InvalidArgument, "Given function callback is not valid");
        return nullptr;
    }
    const Target target = ReadTarget(handle);
    Exchange exchange(target, "AddToolbarButton");
    exchange.AddMessageId();
    exchange.AddParam("CallbackID", exchange.MessageId());
    for (const auto& [key, text] :
         {std::pair{"Label", label}, std::pair{"Icon", icon}, std::pair{"Tooltip", tooltip}}) {
        if (text != nullptr) {
            exchange.AddParam(key, std::string(text));
        } else {
            exchange.AddParam(key, Py_None);
        }
    }
    if (!exchange.Send()) return nullptr;
    CheckResponseSuccess(exchange.Reply());
    if (PyErr_Occurred()) return nullptr;

    // Clicks arrive under the name the reply came under, on the connection the command went
    // out on; the same name from anywhere else is no click of this button.
    auto* handler = new CallbackHandler(callback, callbackArgument);
    GetSession()->Connector()->RegisterNetworkCommandHandlerFrom(
        ResponseNameFor(exchange.MessageId()).c_str(), handler, target.address.c_str(),
        static_cast<unsigned>(target.port));
    Py_RETURN_NONE;
}

}  // namespace raduviroda
