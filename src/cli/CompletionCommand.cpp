// flvgrab-cli completion bash: a bash completion script written from the command line's own
// definitions, so every subcommand and option (also those added later) is covered without a
// hand-kept list. Hidden from --help; the build writes the installed completion file with it.
#include "Commands.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace flvgrab::cli {

namespace {

// How the value of an option or a positional argument is completed.
enum class ValueKind { None, Choices, Directories, Files };

struct ValueSpec {
    ValueKind kind = ValueKind::None;
    std::vector<std::string> choices;
};

struct OptionSpec {
    std::vector<std::string> names;  // "-x", "--connections"
    bool takesValue = false;
    ValueSpec value;
};

struct Scope {
    std::string name;  // empty: before any subcommand
    std::vector<OptionSpec> options;
    ValueSpec positional;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, separator)) {
        const auto first = item.find_first_not_of(' ');
        if (first != std::string::npos) items.push_back(item.substr(first));
    }
    return items;
}

// The value's type name tells: "sd|hd" or a set check's "TEXT:{sd,hd}" give choices; DIR a
// folder; FILE (or a positional named OUTPUT or INPUT) a file; anything else nothing.
ValueSpec ValueOf(const CLI::Option& option) {
    ValueSpec spec;
    const std::string type = option.get_type_name();
    const std::string name = option.get_name(true, false);
    const auto open = type.find('{');
    const auto close = type.find('}', open);
    const bool plainWords =
        type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-|") == std::string::npos;
    if (open != std::string::npos && close != std::string::npos) {
        spec.kind = ValueKind::Choices;
        spec.choices = Split(type.substr(open + 1, close - open - 1), ',');
    } else if (plainWords && Contains(type, "|")) {
        spec.kind = ValueKind::Choices;
        spec.choices = Split(type, '|');
    } else if (Contains(type, "DIR")) {
        spec.kind = ValueKind::Directories;
    } else if (Contains(type, "FILE") || Contains(name, "OUTPUT") || Contains(name, "INPUT")) {
        spec.kind = ValueKind::Files;
    }
    return spec;
}

void AddOptions(const CLI::App& app, Scope& scope) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() && option->nonpositional() == false) {
            scope.positional = ValueOf(*option);
            continue;
        }
        OptionSpec spec;
        for (const std::string& s : option->get_snames()) spec.names.push_back("-" + s);
        for (const std::string& l : option->get_lnames()) spec.names.push_back("--" + l);
        if (spec.names.empty()) continue;
        spec.takesValue = option->get_expected_max() > 0;  // flags expect none
        if (spec.takesValue) spec.value = ValueOf(*option);
        // A positional that can also be given by name is still completed in place.
        if (option->get_positional()) scope.positional = spec.value;
        scope.options.push_back(std::move(spec));
    }
}

std::vector<Scope> Scopes(const CLI::App& root) {
    std::vector<Scope> scopes(1);
    AddOptions(root, scopes[0]);
    // Hidden subcommands (no group) are left out, as --help leaves them out.
    for (const CLI::App* sub :
         root.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        Scope scope;
        scope.name = sub->get_name();
        AddOptions(*sub, scope);
        // Options of the program itself are taken after such a subcommand too.
        if (sub->get_fallthrough()) {
            for (const OptionSpec& option : scopes[0].options) {
                bool known = false;
                for (const OptionSpec& own : scope.options)
                    known = known || own.names == option.names;
                if (!known) scope.options.push_back(option);
            }
        }
        scopes.push_back(std::move(scope));
    }
    return scopes;
}

// Single-quoted for bash.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Words(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return Quote(joined);
}

std::string Completion(const ValueSpec& value) {
    switch (value.kind) {
        case ValueKind::Choices:
            return "mapfile -t COMPREPLY < <(compgen -W " + Words(value.choices) + " -- \"$cur\")";
        case ValueKind::Directories:
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "
                   "\"$cur\")";
        case ValueKind::Files:
            return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "
                   "\"$cur\")";
        case ValueKind::None:
            break;
    }
    return ":";
}

void WriteBash(const std::vector<Scope>& scopes, const std::string& program, std::ostream& out) {
    std::vector<std::string> subcommands;
    for (const Scope& scope : scopes)
        if (!scope.name.empty()) subcommands.push_back(scope.name);
    std::string function = "_" + program;
    for (char& c : function)
        if (c == '-') c = '_';

    out << "# bash completion for " << program << ", written by `" << program
        << " completion bash` from its own option definitions.\n\n";

    // Does option WORD take a value in SCOPE?
    out << function << "_takes_value() {\n    case \"$1:$2\" in\n";
    for (const Scope& scope : scopes)
        for (const OptionSpec& option : scope.options)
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
    for (std::size_t i = 0; i < subcommands.size(); ++i)
        out << (i ? "|" : "") << Quote(subcommands[i]);
    out << ") scope=$word; continue ;;\n"
        << "            esac\n"
        << "        fi\n"
        << "        " << function << "_takes_value \"$scope\" \"$word\" && value_of=$word\n"
        << "    done\n\n";

    // The word is an option's value.
    out << "    if [[ -n $value_of ]]; then\n        case \"$scope:$value_of\" in\n";
    for (const Scope& scope : scopes)
        for (const OptionSpec& option : scope.options)
            if (option.takesValue && option.value.kind != ValueKind::None)
                for (const std::string& name : option.names)
                    out << "            " << Quote(scope.name + ":" + name) << ") "
                        << Completion(option.value) << " ;;\n";
    out << "        esac\n        return 0\n    fi\n\n";

    // An option name.
    out << "    if [[ $cur == -* ]]; then\n        case $scope in\n";
    for (const Scope& scope : scopes) {
        std::vector<std::string> names;
        for (const OptionSpec& option : scope.options)
            names.insert(names.end(), option.names.begin(), option.names.end());
        out << "            " << Quote(scope.name) << ") mapfile -t COMPREPLY < <(compgen -W "
            << Words(names) << " -- \"$cur\") ;;\n";
    }
    out << "        esac\n        return 0\n    fi\n\n";

    // A subcommand, or a positional argument of one.
    out << "    case $scope in\n"
        << "        '') mapfile -t COMPREPLY < <(compgen -W " << Words(subcommands)
        << " -- \"$cur\") ;;\n";
    for (const Scope& scope : scopes)
        if (!scope.name.empty() && scope.positional.kind != ValueKind::None)
            out << "        " << Quote(scope.name) << ") " << Completion(scope.positional)
                << " ;;\n";
    out << "    esac\n    return 0\n}\n\n"
        << "complete -F " << function << " " << program << "\n";
}

struct CompletionOptions {
    std::string shell;
    std::string output;
};

Command MakeCompletionCommand(CLI::App& app, CliContext&) {
    auto options = std::make_shared<CompletionOptions>();
    CLI::App* sub = app.add_subcommand("completion", "Print a shell completion script");
    sub->group("");  // hidden
    sub->add_option("SHELL", options->shell, "The shell")
        ->check(CLI::IsMember({"bash"}))
        ->required();
    sub->add_option("-o,--output", options->output, "Write the script to FILE")->type_name("FILE");
    // Its own footer: a subcommand without one shows the program's examples.
    sub->footer(
        "Completes flvgrab-cli's commands, their options and the values they take. The\n"
        "package installs it as /usr/share/bash-completion/completions/flvgrab-cli.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli completion bash -o ~/.local/share/bash-completion/completions/flvgrab-cli\n"
        "  source <(flvgrab-cli completion bash)");
    return Command{sub,
                   [options, &app] {
                       const std::vector<Scope> scopes = Scopes(app);
                       if (options->output.empty()) {
                           WriteBash(scopes, "flvgrab-cli", std::cout);
                           return std::cout.good() ? kExitOk : kExitFailed;
                       }
                       std::ofstream file(options->output, std::ios::binary | std::ios::trunc);
                       WriteBash(scopes, "flvgrab-cli", file);
                       file.close();
                       if (file.fail()) {
                           std::cerr << "flvgrab-cli completion: cannot write " << options->output
                                     << "\n";
                           return kExitFailed;
                       }
                       return kExitOk;
                   },
                   false};
}

const bool registered = RegisterCommand(&MakeCompletionCommand);

}  // namespace

}  // namespace flvgrab::cli
