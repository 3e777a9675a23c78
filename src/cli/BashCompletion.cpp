/*
 * Generates a bash completion script from completion scopes. A helper function says whether an
 * option takes a value in a scope. The main function walks the words typed so far to find the
 * subcommand and any pending option value. It then completes the current word as that value, an
 * option name, a subcommand or a positional argument. Scope names, option names and choices are
 * single-quoted before they go into the script.
 */
#include "BashCompletion.h"

namespace flvgrab::cli {

namespace {

// Single-quoted for bash.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    // Each quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Words(const std::vector<std::string>& words) {
    std::string joined;
    // Joined with spaces and quoted once, because compgen -W splits its word list on spaces
    // itself.
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return Quote(joined);
}

std::string Completion(const OfferedValues& value) {
    switch (value.kind) {
        case ValueKind::Choices:
            // mapfile reads compgen's matches, one per line, into COMPREPLY.
            return "mapfile -t COMPREPLY < <(compgen -W " + Words(value.choices) + " -- \"$cur\")";
        case ValueKind::Directories:
            // compopt -o filenames has bash treat the matches as paths; its error output is
            // discarded where compopt is unavailable.
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "
                   "\"$cur\")";
        case ValueKind::Files:
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "
                   "\"$cur\")";
        case ValueKind::None:
            break;
    }
    // The shell no-op, so a value of kind None completes nothing.
    return ":";
}

}  // namespace

void WriteBash(const std::vector<CompletionScope>& scopes, const std::string& program,
               std::ostream& out) {
    std::vector<std::string> subcommands;
    for (const CompletionScope& scope : scopes)
        if (!scope.name.empty()) subcommands.push_back(scope.name);
    // Dashes become underscores in the function name: flvgrab-cli gives _flvgrab_cli.
    std::string function = "_" + program;
    for (char& c : function)
        if (c == '-') c = '_';

    out << "# bash completion for " << program << ", written by `" << program
        << " completion bash` from its own option definitions.\n\n";

    // Does option WORD take a value in SCOPE?
    out << function << "_takes_value() {\n    case \"$1:$2\" in\n";
    for (const CompletionScope& scope : scopes)
        for (const CompletedOption& option : scope.options)
            if (option.takesValue)
                for (const std::string& name : option.names)
                    out << "        " << Quote(scope.name + ":" + name) << ") return 0 ;;\n";
    out << "    esac\n    return 1\n}\n\n";

    out << function << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} scope='' word value_of='' i\n"
        << "    COMPREPLY=()\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        word=${COMP_WORDS[i]}\n"
        << "        if [[ -n $value_of ]]; then value_of=''; continue; fi\n"
        << "        if [[ -z $scope ]]; then\n"
        << "            case $word in\n"
        << "                ";
    // A word sets the scope only while none is set yet. A word right after an option that takes a
    // value is skipped first, so a value spelled like a subcommand does not change the scope.
    for (std::size_t i = 0; i < subcommands.size(); ++i)
        out << (i ? "|" : "") << Quote(subcommands[i]);
    out << ") scope=$word; continue ;;\n"
        << "            esac\n"
        << "        fi\n"
        << "        " << function << "_takes_value \"$scope\" \"$word\" && value_of=$word\n"
        << "    done\n\n";

    // The word is an option's value.
    out << "    if [[ -n $value_of ]]; then\n        case \"$scope:$value_of\" in\n";
    for (const CompletionScope& scope : scopes)
        for (const CompletedOption& option : scope.options)
            if (option.takesValue && option.value.kind != ValueKind::None)
                for (const std::string& name : option.names)
                    out << "            " << Quote(scope.name + ":" + name) << ") "
                        << Completion(option.value) << " ;;\n";
    out << "        esac\n        return 0\n    fi\n\n";

    // An option name.
    out << "    if [[ $cur == -* ]]; then\n        case $scope in\n";
    // Every scope, the unnamed top level included, gets a line with all its option names; after a
    // subcommand only that subcommand's options are offered.
    for (const CompletionScope& scope : scopes) {
        std::vector<std::string> names;
        for (const CompletedOption& option : scope.options)
            names.insert(names.end(), option.names.begin(), option.names.end());
        out << "            " << Quote(scope.name) << ") mapfile -t COMPREPLY < <(compgen -W "
            << Words(names) << " -- \"$cur\") ;;\n";
    }
    out << "        esac\n        return 0\n    fi\n\n";

    // A subcommand, or a positional argument of one.
    out << "    case $scope in\n"
        << "        '') mapfile -t COMPREPLY < <(compgen -W " << Words(subcommands)
        << " -- \"$cur\") ;;\n";
    // Without a subcommand the subcommand names are offered; inside one only its positional kind,
    // and nothing when that kind is None.
    for (const CompletionScope& scope : scopes)
        if (!scope.name.empty() && scope.positional.kind != ValueKind::None)
            out << "        " << Quote(scope.name) << ") " << Completion(scope.positional)
                << " ;;\n";
    out << "    esac\n    return 0\n}\n\n"
        << "complete -F " << function << " " << program << "\n";
}

}  // namespace flvgrab::cli
