#include "starter/arguments.h"

#include <algorithm>
#include <cstddef>

namespace starter {

std::vector<AllowedOption> DefaultAllowedOptions() {
    return {{"-n", false}, {"--port", true}};
}

std::string QuoteCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (i > 0) line += ' ';
        if (i == 0) {
            // The program name ends at the next quote, backslashes and all (a path holds no
            // quotes), so it is quoted whole and never escaped.
            line += '"' + word + '"';
            continue;
        }
        if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += word;
            continue;
        }
        // Backslashes count only before a quote: there 2n+1 of them stand for n and a quote, and
        // before the closing quote 2n stand for n.
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : word) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(2 * backslashes + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> ArgumentsProblem(const std::vector<std::string>& words,
                                            const std::vector<AllowedOption>& allowed) {
    auto passedOn = [&] {
        std::string list;
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) list += i + 1 == allowed.size() ? " and " : ", ";
            list += allowed[i].name + (allowed[i].takesValue ? " VALUE" : "");
        }
        return list.empty() ? std::string("none") : list;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string name = word;
        bool inlineValue = false;
        if (const auto equals = word.find('=');
            !word.empty() && word[0] == '-' && equals != std::string::npos) {
            name = word.substr(0, equals);
            inlineValue = true;
        }
        const auto found = std::find_if(allowed.begin(), allowed.end(),
                                        [&](const AllowedOption& o) { return o.name == name; });
        if (found == allowed.end()) {
            // Quoted as the client gave it: the client's own words, nothing of ours.
            const std::string what =
                !word.empty() && word[0] == '-'
                    ? "the option " + name + " is not one"
                    : "the word \"" + word + "\" is neither an option nor the value of one";
            return what + " that the starter passes on to an instance; it passes on " + passedOn();
        }
        if (!found->takesValue && inlineValue) return "the option " + name + " takes no value";
        if (found->takesValue && !inlineValue) {
            if (i + 1 >= words.size()) return "the option " + name + " needs a value after it";
            ++i;  // the value, whatever it is: the instance reads it as the option's value too
        }
    }
    return std::nullopt;
}

}  // namespace starter
