// Subcommands of flvgrab-cli register themselves here, one file each.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::cli {

// Options that every subcommand shares; filled by the parser before a command runs.
struct CliContext {
    std::vector<std::string> connectTo;
    std::string serviceHost;           // empty: from the settings file
    std::string serviceToken;          // empty: from the settings file
    std::optional<std::string> proxy;  // absent: from the settings file; empty: direct
};

struct Command {
    CLI::App* sub = nullptr;
    std::function<int()> run;  // runs after parsing; returns the process exit code
    // A command that makes no request is not held up by a broken proxy in the settings file.
    bool makesRequests = true;
};

using CommandFactory = Command (*)(CLI::App& app, CliContext& context);

// Called from a static initialiser in each command's file.
bool RegisterCommand(CommandFactory factory);

// Exit codes shared by the commands.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;

}  // namespace flvgrab::cli
