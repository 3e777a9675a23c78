#include "CompletionScopes.h"

#include <sstream>

namespace flvgrab::cli {

namespace {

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
OfferedValues ValueOf(const CLI::Option& option) {
    OfferedValues offered;
    const std::string type = option.get_type_name();
    const std::string name = option.get_name(true, false);
    const auto open = type.find('{');
    const auto close = type.find('}', open);
    const bool plainWords =
        type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-|") == std::string::npos;
    if (open != std::string::npos && close != std::string::npos) {
        offered.kind = ValueKind::Choices;
        offered.choices = Split(type.substr(open + 1, close - open - 1), ',');
    } else if (plainWords && Contains(type, "|")) {
        offered.kind = ValueKind::Choices;
        offered.choices = Split(type, '|');
    } else if (Contains(type, "DIR")) {
        offered.kind = ValueKind::Directories;
    } else if (Contains(type, "FILE") || Contains(name, "OUTPUT") || Contains(name, "INPUT")) {
        offered.kind = ValueKind::Files;
    }
    return offered;
}

void AddOptions(const CLI::App& app, CompletionScope& scope) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() && option->nonpositional() == false) {
            scope.positional = ValueOf(*option);
            continue;
        }
        // Hidden options (no group; an old name kept for scripts) are left out, as --help
        // leaves them out.
        if (option->get_group().empty()) continue;
        CompletedOption completed;
        for (const std::string& s : option->get_snames()) completed.names.push_back("-" + s);
        for (const std::string& l : option->get_lnames()) completed.names.push_back("--" + l);
        if (completed.names.empty()) continue;
        completed.takesValue = option->get_expected_max() > 0;  // flags expect none
        if (completed.takesValue) completed.value = ValueOf(*option);
        // A positional that can also be given by name is still completed in place.
        if (option->get_positional()) scope.positional = completed.value;
        scope.options.push_back(std::move(completed));
    }
}

}  // namespace

std::vector<CompletionScope> Scopes(const CLI::App& root) {
    std::vector<CompletionScope> scopes(1);
    AddOptions(root, scopes[0]);
    // Hidden subcommands (no group) are left out, as --help leaves them out.
    for (const CLI::App* sub :
         root.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        CompletionScope scope;
        scope.name = sub->get_name();
        AddOptions(*sub, scope);
        // Options of the program itself are taken after such a subcommand too.
        if (sub->get_fallthrough()) {
            for (const CompletedOption& option : scopes[0].options) {
                bool known = false;
                for (const CompletedOption& own : scope.options)
                    known = known || own.names == option.names;
                if (!known) scope.options.push_back(option);
            }
        }
        scopes.push_back(std::move(scope));
    }
    return scopes;
}

}  // namespace flvgrab::cli
