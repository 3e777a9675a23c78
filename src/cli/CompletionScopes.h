// What the bash completion offers, read from the command line's own definitions: per scope
// (the program before any subcommand, then each listed subcommand) its options, the values
// each takes and what its positional arguments are. Hidden subcommands and options, kept for
// old scripts, are left out as --help leaves them out.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace flvgrab::cli {

// How the value of an option or a positional argument is completed.
enum class ValueKind { None, Choices, Directories, Files };

// The values offered for an option or a positional argument.
struct OfferedValues {
    ValueKind kind = ValueKind::None;
    std::vector<std::string> choices;
};

// An option as the completion knows it.
struct CompletedOption {
    std::vector<std::string> names;  // "-x", "--connections"
    bool takesValue = false;
    OfferedValues value;
};

// One subcommand (or the program before any) as the completion knows it.
struct CompletionScope {
    std::string name;  // empty: before any subcommand
    std::vector<CompletedOption> options;
    OfferedValues positional;
};

// The scopes of `root`: the first is the program's own, before any subcommand.
std::vector<CompletionScope> Scopes(const CLI::App& root);

}  // namespace flvgrab::cli
