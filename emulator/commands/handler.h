// The emulator's command handling: takes the JSON commands that arrive under
// "JsonNetworkCommand", runs them against the emulator's state, and answers each under
// "JsonNetworkResponse:" + its MessageID.
//
// Commands run one at a time: a mutex guards the state. Bad input of any kind gets a reply
// with Success false and a message that says what is wrong; nothing a client sends can bring
// the emulator down or lose committed data.
#pragma once

#include "commands/command_feed.h"
#include "model/state.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

class CommandHandler : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    // Called (on a connector thread, once the frame has been handled) when a client sends
    // CloseOrvalith. It must not shut the connector down itself: it only tells the owner.
    using CloseRequest = std::function<void()>;

    // Where the handler reports what it cannot tell a client (commands without a MessageID,
    // replies that could not be sent). Standard error unless replaced.
    using LogSink = std::function<void(const std::string&)>;

    // `arguments`: the command line, reported by GetEmulatorInfo.
    CommandHandler(std::vector<std::string> arguments, CloseRequest onClose, LogSink log = nullptr);

    bool HandleCommand(orvalith::OrvalithNetworkConnector& connector,
                       const orvalith::MessageOrigin& origin, const char* name,
                       const char* payload) override;

    // One command: the reply to send (none when the command carried no MessageID), the
    // messages to send after it (toolbar clicks) and whether the command asked the emulator to
    // close. `port` is what GetEmulatorInfo reports; `origin` is the connection the command
    // came on (null without a connector: then toolbar buttons cannot be added).
    struct Result {
        struct Message {
            orvalith::MessageOrigin to;
            std::string name;
            std::string payload;
        };
        std::string command;  // the command's name, as far as it could be read
        bool ok = true;
        std::string error;      // why it failed
        std::string replyName;  // empty: no reply
        std::string reply;
        std::vector<Message> messages;
        bool close = false;
    };
    Result Execute(std::string_view payload, int port,
                   const orvalith::MessageOrigin* origin = nullptr);

    // Where handled commands, their replies and the clicks sent are recorded, and what to call
    // after each (on the thread that handled it, without the command lock). Set before the
    // handler is registered with a connector.
    void SetFeed(CommandFeed* feed, std::function<void()> changed) {
        feed_ = feed;
        changed_ = std::move(changed);
    }

    // The page's address with its token, which GetEmulatorInfo reports (empty: no page). Set
    // before the handler is registered with a connector.
    void SetPageUrl(std::string url) { pageUrl_ = std::move(url); }

    // What a person may do on the page. Each runs like a command, one at a time with the
    // others; `Run` returns what it did or why it failed, and the messages it leaves to send
    // (a click). Nothing here changes the table.
    struct PageAction {
        enum class Kind { Click, ClearFilter, FocusOnSelection, OpenCockpit };
        Kind kind = Kind::Click;
        std::size_t button = 0;  // Click: the index in ToolbarButtons order
        std::string name;        // FocusOnSelection: the selection; OpenCockpit: the cockpit
    };
    Result RunPageAction(const PageAction& action);

    // Sends a result's reply (to `origin`) and messages, and records them in the feed.
    void Deliver(orvalith::OrvalithNetworkConnector& connector,
                 const orvalith::MessageOrigin* origin, Result& result, FeedEntry entry);

    // The toolbar as the page shows it.
    struct ButtonView {
        std::string label, icon, tooltip;
        bool clientGone = false;
    };
    std::vector<ButtonView> Toolbar();

    // Runs `f` on the state while no command runs: for code in the same process (tests, and
    // anything that sets what clients cannot, such as the filter).
    template <typename F>
    decltype(auto) WithState(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(f)(state_);
    }

  private:
    struct Context;
    using Command = void (CommandHandler::*)(Context&);

    void RegisterClient(Context& c);
    void GetVersionInfo(Context& c);
    void CloseOrvalith(Context& c);
    void GetEmulatorInfo(Context& c);
    void BeginModifyTable(Context& c);
    void AddColumn(Context& c);
    void WriteValuesToColumn(Context& c);
    void EndModifyTable(Context& c);
    void GetData(Context& c);
    void GetViewData(Context& c);
    void GetClassification(Context& c);
    void GetSelection(Context& c);
    void SetSelection(Context& c);
    void GetFilter(Context& c);
    void GetColumnNames(Context& c);
    void SetSelectedColumns(Context& c);
    void GetViewProperties(Context& c);
    void StartDashboard(Context& c);
    void LoadSession(Context& c);
    void SaveSession(Context& c);
    void SetDefaultSaveSessionPath(Context& c);
    void SaveImage(Context& c);
    void GetImage(Context& c);
    void ExportViewImage(Context& c);
    void AddToolbarButton(Context& c);
    void RunScriptCommand(Context& c);

    static Command Find(std::string_view name);

    std::vector<std::string> arguments_;
    CloseRequest onClose_;
    LogSink log_;
    std::mutex mutex_;
    EmulatorState state_;

    // A button in the toolbar; a click goes to the client that added it, on the connection
    // the AddToolbarButton command came on.
    struct ToolbarButton {
        std::string callbackId;
        std::string label;
        std::string icon;
        std::string tooltip;
        orvalith::MessageOrigin client;
    };
    std::vector<ToolbarButton> toolbar_;

    std::string pageUrl_;
    CommandFeed* feed_ = nullptr;
    std::function<void()> changed_;
};

}  // namespace emulator
