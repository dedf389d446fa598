// orvalith-emulator: a stand-in for the Orvalith application that speaks its wire protocol and
// keeps real state, so that clients can be run end to end without the application.
#include "app/command_line.h"
#include "commands/command_feed.h"
#include "commands/handler.h"
#include "common/json.h"
#include "common/parent_watch.h"
#include "common/platform.h"
#include "common/port_file.h"
#include "common/utf8_path.h"
#include "page/page_content.h"
#include "page/web_server.h"

#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

void Log(const std::string& line) {
    std::fprintf(stderr, "orvalith-emulator: %s\n", line.c_str());
}

std::string StartNotification(int port) {
    return "{\"JsonCommand\": [{\"Name\": \"StartNotification\"}, {\"Param\": {\"Port\": " +
           std::to_string(port) + ", \"Address\": \"127.0.0.1\"}}, {\"Data\": {}}]}";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = emulator::Utf8Arguments(argc, argv);
    std::string error;
    const auto options = emulator::ParseCommandLine(arguments, &error);
    if (!options) {
        Log(error);
        std::fputs(emulator::kUsage, stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(emulator::kUsage, stdout);
        return 0;
    }

    // The main thread runs the page and waits here for a signal or for CloseOrvalith, and then
    // shuts the connector down itself: a handler thread cannot, since shutting down joins it.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
    // The C runtime turns a console's Ctrl-C into SIGINT and its Ctrl-Break into SIGBREAK.
    signals.add(SIGBREAK);
#endif
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
#ifndef _WIN32
    // Standard output may be a pipe whose reader has gone (the script that started this
    // emulator was killed): a write there must fail, not end the emulator before it closes.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::unique_ptr<emulator::ParentWatch> parentWatch;
    if (options->parentPid &&
        !emulator::ParentWatch::StopWhenGone(
            io, *options->parentPid, [](const std::string& line) { Log(line); }, &parentWatch)) {
        return 1;
    }

    emulator::CommandHandler handler(arguments,
                                     [&io] { boost::asio::post(io, [&io] { io.stop(); }); });
    if (options->memoryBudget) {
        handler.WithState(
            [&](emulator::EmulatorState& state) { state.SetMemoryBudget(*options->memoryBudget); });
    }
    orvalith::ConnectorOptions connectorOptions;
    if (options->maxConnections) connectorOptions.maxConnections = *options->maxConnections;
    if (options->maxUnauthenticated) {
        connectorOptions.maxUnauthenticatedConnections = *options->maxUnauthenticated;
    }
    orvalith::OrvalithNetworkConnector connector(options->logPath, connectorOptions);
    if (!connector.StartServer("127.0.0.1", options->port)) {
        Log("cannot listen on 127.0.0.1:" + std::to_string(options->port));
        return 1;
    }
    const int port = connector.GetServerPort();

    // The page, with the feed of what goes over the wire; both are in place before the first
    // command can arrive.
    emulator::CommandFeed feed;
    emulator::PageContent content(io, handler, feed, connector);
    std::unique_ptr<emulator::WebServer> page;
    if (options->page) {
        page = std::make_unique<emulator::WebServer>(io, content);
        if (auto status = page->Listen(options->pagePort); !status) {
            Log("the page is not served: " + status.message());
            page.reset();
        } else {
            content.SetServer(page.get());
            handler.SetPageUrl(page->Url());
            handler.SetFeed(&feed, [&content] { content.Changed(); });
        }
    }
    connector.RegisterNetworkCommandHandler(emulator::kCommandType, &handler);

    const emulator::Status written =
        emulator::WritePortFile(emulator::SharedDataFolder(), emulator::kPortFileName, port);
    if (!written) {
        Log("the port file was not written: " + written.message());
    }
    if (options->notify()) {
        const std::string name = emulator::kReplyPrefix + options->notifyMessageId;
        if (!connector.SendMessage(options->notifyAddress.c_str(), options->notifyPort, name,
                                   StartNotification(port))) {
            Log("the start notification could not be sent to " + options->notifyAddress + ":" +
                std::to_string(options->notifyPort));
        }
    }
    std::printf("orvalith-emulator listening on 127.0.0.1:%d\n", port);
    if (page) std::printf("orvalith-emulator page at %s\n", page->Url().c_str());
    std::fflush(stdout);

    io.run();

    connector.UnregisterNetworkCommandHandler(emulator::kCommandType);
    connector.Shutdown();
    // Pages still open lose their connections with the server; the handler calls nothing of
    // the page once the connector is down.
    page.reset();
    return 0;
}
