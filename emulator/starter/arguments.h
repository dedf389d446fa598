// What clients may pass on to an instance in the Arguments of StartOrvalith, and how those
// words are read and written back into one command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace starter {

// An option that clients may have passed on to an instance in the Arguments of StartOrvalith.
struct AllowedOption {
    std::string name;         // "--port"
    bool takesValue = false;  // "--port N" or "--port=N"; else a flag alone
    bool operator==(const AllowedOption&) const = default;
};

// What every client may pass on: -n (which the starter adds anyway) and --port N (where the
// instance listens; it reports the port whichever it is). Everything else the emulator acts on
// reaches beyond what a client may do through commands: --log writes a file anywhere the user
// may write, and the notify options are the starter's own.
std::vector<AllowedOption> DefaultAllowedOptions();

// Options the starter puts on an instance's command line itself; no client may give them, and
// the command line cannot allow them.
inline constexpr const char* kReservedOptions[] = {"--TCP-Notify", "--TCP-Notify-MessageID"};

// How many instances started by the starter may run at once.
inline constexpr unsigned kDefaultMaxInstances = 8;
inline constexpr unsigned kMostMaxInstances = 1000;

// One command line for CreateProcess that the child's C runtime (CommandLineToArgvW rules)
// splits back into exactly `words`, the program first.
std::string QuoteCommandLine(const std::vector<std::string>& words);

// The words of the Arguments of StartOrvalith: blanks (space, tab, newline) separate words,
// except within double quotes; the quotes themselves are dropped, so "" alone is an empty word.
// The same rule the extension applies to the command line of a direct start.
std::vector<std::string> SplitArguments(std::string_view text);

// Why the words of Arguments may not be passed on, naming the first word that may not; nothing
// when every word is an allowed option or the value right after an allowed option that takes
// one. A careful launcher refuses rather than drops: a start with fewer words than asked for
// would be an instance other than the one the client wanted, without its knowing.
std::optional<std::string> ArgumentsProblem(const std::vector<std::string>& words,
                                            const std::vector<AllowedOption>& allowed);

}  // namespace starter
