// OrvalithStarter: the launcher service that starts instances of the application (here the
// emulator) for clients on this machine. See service.h and the emulator's page of the
// documentation.
#include "common/parent_watch.h"
#include "common/port_file.h"
#include "starter/command_line.h"
#include "starter/service.h"
#include "starter/spawn.h"

#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#ifndef _WIN32
#include <pthread.h>
#endif
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

void Log(const std::string& line) {
    std::fprintf(stderr, "OrvalithStarter: %s\n", line.c_str());
}

#ifndef _WIN32
// Blocks or unblocks, for the calling thread, the signals the main thread waits for.
void MaskSignals(int how) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&signals, number);
    pthread_sigmask(how, &signals, nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = starter::Utf8Arguments(argc, argv);
    std::string error;
    const auto options = starter::ParseCommandLine(arguments, &error);
    if (!options) {
        Log(error);
        std::fputs(starter::kUsage, stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(starter::kUsage, stdout);
        return 0;
    }
    std::error_code ignored;
    const std::filesystem::path emulator =
        options->emulatorPath.empty()
            ? starter::DefaultEmulatorPath(argv[0])
            : std::filesystem::absolute(starter::PathFromUtf8(options->emulatorPath), ignored);
    const auto folder = starter::StarterFolder();
    if (!folder) {
#ifdef _WIN32
        Log("Windows names no Documents folder for this user: no folder for the port file");
#else
        Log("neither XDG_DOCUMENTS_DIR nor HOME is set: no folder for the port file");
#endif
        return 1;
    }

#ifndef _WIN32
    // The connector's threads inherit this mask, so SIGCHLD, SIGTERM and SIGINT reach the main
    // thread alone, where Asio waits for them: they never interrupt a system call elsewhere.
    MaskSignals(SIG_BLOCK);
#endif
    boost::asio::io_context io;
    boost::asio::signal_set ending(io, SIGINT, SIGTERM);
#ifdef _WIN32
    // The C runtime turns a console's Ctrl-C into SIGINT and its Ctrl-Break into SIGBREAK.
    ending.add(SIGBREAK);
#endif
    ending.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
#ifndef _WIN32
    // Standard output may be a pipe whose reader has gone (the script that started the
    // starter was killed): a write there must fail, not end the starter before it closes.
    // Instances get the default back (Spawn).
    ::signal(SIGPIPE, SIG_IGN);
#endif
    std::unique_ptr<emulator::ParentWatch> parentWatch;
    if (options->parentPid &&
        !emulator::ParentWatch::StopWhenGone(
            io, *options->parentPid, [](const std::string& line) { Log(line); }, &parentWatch)) {
        return 1;
    }

    orvalith::ConnectorOptions connectorOptions;
    if (options->maxConnections) connectorOptions.maxConnections = *options->maxConnections;
    if (options->maxUnauthenticated) {
        connectorOptions.maxUnauthenticatedConnections = *options->maxUnauthenticated;
    }
    orvalith::OrvalithNetworkConnector connector(options->logPath, connectorOptions);
    starter::Starter service(connector, io, emulator, options->startTimeout, nullptr,
                             starter::StarterLimits{options->allowedOptions, options->maxInstances,
                                                    options->instanceOutput});
#ifndef _WIN32
    MaskSignals(SIG_UNBLOCK);
#endif

    if (!connector.StartServer("127.0.0.1", options->port)) {
        Log("cannot listen on 127.0.0.1:" + std::to_string(options->port));
        return 1;
    }
    service.Start();
    const int port = connector.GetServerPort();
    if (const auto written = emulator::WritePortFile(*folder, starter::kPortFileName, port);
        !written) {
        // Clients find the starter through this file alone: without it, it serves nobody.
        Log("the port file was not written: " + written.message());
        service.Stop();
        connector.Shutdown();
        return 1;
    }
    if (auto problem = starter::ExecutableProblem(emulator)) {
        // Not fatal: CheckOrvalithStartup tells clients, and the file may appear later.
        Log("cannot start instances yet: " + *problem);
    }
    std::printf("OrvalithStarter listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    io.run();

    service.Stop();
    connector.Shutdown();
    return 0;
}
