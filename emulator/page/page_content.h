// What the emulator's page shows and what a person may do there, in the JSON messages that go
// between the page and the server:
//
//   to the page   {"type": "state", ...}     the table's shape, the Focus, the filter, the
//                                            selections, the cockpit and its views, the toolbar;
//                                            sent whenever it changes
//                 {"type": "feed", "entries": [...]}
//                                            commands, replies and clicks, as they happen
//   from the page {"type": "rows", "start", "count"}      a page of rows, with their marks
//                 {"type": "message", "id"}               one feed entry's JSON texts
//                 {"type": "click", "button"}             press a toolbar button
//                 {"type": "clearFilter"}
//                 {"type": "focus", "selection"}          the Focus becomes a named selection
//                 {"type": "cockpit", "name"}             open a cockpit
//
// A request may carry a "request" member, which its answer repeats. Nothing here reads or
// writes files or changes the table.
#pragma once

#include "commands/command_feed.h"
#include "commands/handler.h"
#include "page/web_server.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// The most rows one request may ask for.
inline constexpr std::size_t kMaxPageRows = 1000;
// Text values are cut to this many bytes on the page.
inline constexpr std::size_t kMaxCellBytes = 200;

class PageContent : public PageSource {
  public:
    // `io` is the web server's; `connector` sends the clicks pressed on the page.
    PageContent(boost::asio::io_context& io, CommandHandler& handler, CommandFeed& feed,
                orvalith::OrvalithNetworkConnector& connector);

    // The server that pages connect to; set once, before any page can connect.
    void SetServer(WebServer* server) { server_ = server; }

    // Something may have changed: pages hear of it shortly, once for a burst of commands. Any
    // thread may call it.
    void Changed();

    const std::string& Page() override;
    std::vector<std::string> Greeting() override;
    std::string Answer(std::string_view message) override;
    bool Picture(const Query& query, std::string& png, std::string& reason) override;

    // The state message as it stands (also for tests).
    std::string StateMessage();
    // A rows message: `count` rows from `start` (both cut to the table).
    std::string RowsMessage(std::size_t start, std::size_t count, std::int64_t request);

  private:
    void Update();
    // While pages are open, looks at the state once a second: what no command announces (a
    // button's client that has gone) reaches them too.
    void Watch();
    void PushStateIfChanged();
    std::string FeedMessage(const std::vector<FeedEntry>& entries);
    std::string Act(const CommandHandler::PageAction& action, std::int64_t request);

    boost::asio::io_context& io_;
    CommandHandler& handler_;
    CommandFeed& feed_;
    orvalith::OrvalithNetworkConnector& connector_;
    WebServer* server_ = nullptr;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer watch_;
    bool watching_ = false;  // on the server's thread only
    std::atomic<bool> updatePending_{false};

    // On the server's thread only:
    std::uint64_t feedSeen_ = 0;  // the last feed entry looked at
    std::uint64_t revision_ = 0;  // counts the changes a page must redraw for
    std::string lastState_;
};

}  // namespace emulator
