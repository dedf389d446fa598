/*
 * Turns the starter's arguments into a CommandLine, starting from its defaults and taking the
 * arguments after the program name one at a time. Each option that takes a value accepts it either
 * inline after '=' or as the next argument. Numbers are checked against fixed bounds through
 * ParseNumber. The allow options edit allowedOptions, which starts as DefaultAllowedOptions, and a
 * later scalar option overrides an earlier one. The first argument that cannot be followed ends
 * the parse with no result.
 */
#include "starter/command_line.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace starter {

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error) {
    CommandLine line;
    // `error` may be null; then a failure returns nothing and the message is dropped.
    auto fail = [error](std::string message) -> std::optional<CommandLine> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    // Index 0 is the program name and is never read.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Options that take a value, as "--option value" or "--option=value".
        std::string option = argument;
        std::optional<std::string> value;
        // Only arguments that begin with "--" are split at the first '=', so "--log=a=b" gives the
        // value "a=b", while "-h=x" stays whole and ends as an unknown argument.
        if (const auto equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            option = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        // An inline value wins. Otherwise the next argument is consumed whatever it is, so "--log
        // --port" sets logPath to "--port" rather than failing.
        auto takeValue = [&]() -> bool {
            if (value) return true;
            if (i + 1 >= arguments.size()) return false;
            value = arguments[++i];
            return true;
        };
        // "--help=x" carries a value, so it fails this test, matches no later branch and is
        // reported as unknown.
        if ((option == "--help" || option == "-h") && !value) {
            line.help = true;
        } else if (option == "--port") {
            if (!takeValue()) return fail("--port needs a number");
            const auto port = emulator::ParseNumber<unsigned>(*value, 0, 65535);
            if (!port) return fail("--port " + *value + " is not a port number (0 to 65535)");
            line.port = *port;
        } else if (option == "--emulator") {
            // An empty value, such as "--emulator=", is refused for the path options. For the
            // numeric options an empty value is left to ParseNumber instead.
            if (!takeValue() || value->empty()) return fail("--emulator needs a path");
            line.emulatorPath = *value;
        } else if (option == "--log") {
            if (!takeValue() || value->empty()) return fail("--log needs a file name");
            line.logPath = *value;
        } else if (option == "--start-timeout") {
            if (!takeValue()) return fail("--start-timeout needs a number of milliseconds");
            // The bound is 24 × 3600 × 1000 = 86,400,000 ms, a single day, and it matches the
            // number given in the message.
            const auto timeout = emulator::ParseNumber<long long>(*value, 1, 24LL * 3600 * 1000);
            if (!timeout) {
                return fail("--start-timeout " + *value +
                            " is not a number of milliseconds (1 to 86400000)");
            }
            line.startTimeout = std::chrono::milliseconds(*timeout);
        } else if (option == "--max-instances") {
            if (!takeValue()) return fail("--max-instances needs a number");
            const auto most = emulator::ParseNumber<unsigned>(*value, 1, kMostMaxInstances);
            if (!most) {
                return fail("--max-instances " + *value + " is not a number from 1 to " +
                            std::to_string(kMostMaxInstances));
            }
            line.maxInstances = *most;
        } else if (option == "--max-connections" || option == "--max-unauthenticated") {
            if (!takeValue()) return fail(option + " needs a number");
            const auto most =
                emulator::ParseNumber<std::size_t>(*value, 1, emulator::kMostConnections);
            if (!most) {
                return fail(option + " " + *value + " is not a number from 1 to " +
                            std::to_string(emulator::kMostConnections));
            }
            (option == "--max-connections" ? line.maxConnections : line.maxUnauthenticated) = *most;
        } else if (option == "--instance-output") {
            if (!takeValue() || value->empty()) return fail("--instance-output needs a file name");
            line.instanceOutput = *value;
        } else if (option == "--parent-pid") {
            if (!takeValue()) return fail("--parent-pid needs a process id");
            // ParseParentPid is handed `error` itself, so this returns directly instead of going
            // through fail.
            line.parentPid = emulator::ParseParentPid(*value, error);
            if (!line.parentPid) return std::nullopt;
        } else if (option == "--allow-flag" || option == "--allow-option") {
            if (!takeValue()) return fail(option + " needs the name of an option");
            const std::string& name = *value;
            // A name holding '=' could never match in ArgumentsProblem, which splits a word at
            // '='. A name holding a blank or quote would be split or unquoted differently by
            // SplitArguments.
            if (name.size() < 2 || name[0] != '-' ||
                name.find_first_of("= \t\n\r\"") != std::string::npos) {
                return fail(option + " " + name +
                            ": an option's name begins with '-' and holds no '=', blank or quote");
            }
            // The reserved options are refused whichever allow option names them.
            for (const char* reserved : kReservedOptions) {
                if (name == reserved) {
                    return fail(option + " " + name +
                                ": the starter gives every instance that option itself");
                }
            }
            // Only --allow-option makes the option take a value; --allow-flag makes it stand
            // alone.
            const AllowedOption allowed{name, option == "--allow-option"};
            auto& list = line.allowedOptions;
            // Any earlier entry of the same name, including a default, is removed first, so the
            // last one given wins; "--allow-flag --port" turns the default --port into a flag.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const AllowedOption& o) { return o.name == name; }),
                       list.end());
            list.push_back(allowed);
        } else {
            return fail("unknown argument " + argument);
        }
    }
    // Every argument was understood; any option not given keeps its default.
    return line;
}

}  // namespace starter
