// The command-line options both front ends take: the proxy, the routing of requests, the
// parsing service and the version. One definition, so that their help reads alike and both
// hide a proxy's password the same way.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace flvgrab {

// The first line of both programs' help.
inline constexpr const char* kProgramDescription =
    "FlvGrab: resolve video pages, download their segments and join them into one FLV file.";

struct ProgramOptions {
    std::vector<std::string> connectTo;  // curl's HOST:PORT:TO_HOST:TO_PORT
    std::string serviceHost;             // empty: from the settings file
    std::string serviceToken;            // empty: from the settings file
    std::optional<std::string> proxy;    // absent: from the settings file; empty: direct
};

// Puts the shared options on a parser (--version, --connect-to, --proxy, --service-host,
// --service-token) and reads the command line with them.
class SharedOptions {
  public:
    explicit SharedOptions(CLI::App& parser);
    SharedOptions(const SharedOptions&) = delete;
    SharedOptions& operator=(const SharedOptions&) = delete;

    // Parses the arguments after the program's name (an empty "--proxy=" read as a direct
    // connection), then overwrites every proxy password in argv, so the process listing no
    // longer shows it. Throws what CLI::App::parse throws (CLI::Success for --version).
    void Parse(int argc, char** argv);

    // What the command line gave, complete once Parse has returned.
    const ProgramOptions& Values() const { return values_; }

  private:
    CLI::App& parser_;
    ProgramOptions values_;
    std::string proxy_;
    CLI::Option* proxyOption_ = nullptr;
};

}  // namespace flvgrab
