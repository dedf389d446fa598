/*
 * Turns the argument list into a CommandLine by walking it once and storing each known option's
 * checked value. The first problem ends the parse with an empty result and, where `error` is
 * given, its message. Unknown arguments are skipped, and a repeated option keeps its last value.
 * --help is only recorded, so later arguments are still checked. The rule that spans arguments,
 * that a notification address needs an id, is checked after the loop.
 */
#include "app/command_line.h"

namespace emulator {

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error) {
    CommandLine line;
    // Every failure goes through here so that a null `error` is allowed: the message is then
    // dropped and only the empty result remains.
    auto fail = [error](std::string message) -> std::optional<CommandLine> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    bool messageIdGiven = false;
    // Starts at 1 because arguments[0] is the program name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Options that take a value, as "--option value" or "--option=value".
        auto value = [&](const char* option, std::string& out) -> bool {
            const std::string name(option);
            if (argument == name) {
                if (i + 1 >= arguments.size()) return false;
                out = arguments[++i];
                return true;
            }
            if (argument.rfind(name + "=", 0) == 0) {
                out = argument.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        // A whole match or the name followed by "=", so "--portal" is not --port, and "--port="
        // reaches value with empty text, which the number check then refuses.
        auto takesValue = [&](const char* option) {
            const std::string name(option);
            return argument == name || argument.rfind(name + "=", 0) == 0;
        };
        std::string text;
        if (argument == "--help" || argument == "-h") {
            line.help = true;
        } else if (takesValue("--port")) {
            if (!value("--port", text)) return fail("--port needs a number");
            auto port = ParseNumber<unsigned>(text, 0, 65535);
            if (!port) return fail("--port " + text + " is not a port number (0 to 65535)");
            line.port = *port;
        } else if (takesValue("--page-port")) {
            if (!value("--page-port", text)) return fail("--page-port needs a number");
            auto port = ParseNumber<unsigned>(text, 0, 65535);
            if (!port) return fail("--page-port " + text + " is not a port number (0 to 65535)");
            line.pagePort = *port;
        } else if (argument == "--no-page") {
            line.page = false;
        } else if (takesValue("--memory-budget")) {
            if (!value("--memory-budget", text))
                return fail("--memory-budget needs a number of MiB");
            const auto mib =
                ParseNumber<std::uint64_t>(text, kLeastMemoryBudgetMiB, kMostMemoryBudgetMiB);
            if (!mib) {
                return fail("--memory-budget " + text + " is not a number of MiB (" +
                            std::to_string(kLeastMemoryBudgetMiB) + " to " +
                            std::to_string(kMostMemoryBudgetMiB) + ")");
            }
            // MiB to bytes: 64 becomes 64 << 20 = 67108864; the upper bound of 2^20 MiB keeps the
            // result at 2^40, well inside 64 bits.
            line.memoryBudget = *mib << 20;
        } else if (takesValue("--max-connections") || takesValue("--max-unauthenticated")) {
            // Both options share one branch; which one matched is asked again to pick the name for
            // messages and the field to set.
            const bool all = takesValue("--max-connections");
            const char* name = all ? "--max-connections" : "--max-unauthenticated";
            if (!value(name, text)) return fail(std::string(name) + " needs a number");
            const auto most = ParseNumber<std::size_t>(text, 1, kMostConnections);
            if (!most) {
                return fail(std::string(name) + " " + text + " is not a number from 1 to " +
                            std::to_string(kMostConnections));
            }
            (all ? line.maxConnections : line.maxUnauthenticated) = *most;
        } else if (takesValue("--parent-pid")) {
            if (!value("--parent-pid", text)) return fail("--parent-pid needs a process id");
            line.parentPid = ParseParentPid(text, error);
            // ParseParentPid is handed `error` itself, so this returns without going through fail.
            if (!line.parentPid) return std::nullopt;
        } else if (takesValue("--log")) {
            if (!value("--log", line.logPath)) return fail("--log needs a file name");
        } else if (takesValue("--TCP-Notify-MessageID")) {
            if (!value("--TCP-Notify-MessageID", line.notifyMessageId)) {
                return fail("--TCP-Notify-MessageID needs an id");
            }
            messageIdGiven = true;
        } else if (takesValue("--TCP-Notify")) {
            if (!value("--TCP-Notify", text)) return fail("--TCP-Notify needs ADDR:PORT");
            // The last colon splits, so "::1:9000" gives address "::1" and port 9000. colon > 0
            // refuses an empty address, and a port of at least 1 keeps notifyPort non-zero, which
            // is what notify() tests.
            const auto colon = text.rfind(':');
            std::optional<unsigned> port;
            if (colon != std::string::npos && colon > 0)
                port = ParseNumber<unsigned>(text.substr(colon + 1), 1, 65535);
            if (!port) return fail("--TCP-Notify " + text + " is not ADDR:PORT");
            line.notifyAddress = text.substr(0, colon);
            line.notifyPort = *port;
        }
        // Anything else ("-n" among it) is kept on the command line and otherwise ignored.
    }
    // A flag rather than an empty id is tested, so "--TCP-Notify-MessageID=" still counts; the two
    // options may come in either order.
    if (line.notify() && !messageIdGiven) {
        return fail("--TCP-Notify needs --TCP-Notify-MessageID as well");
    }
    return line;
}

}  // namespace emulator
