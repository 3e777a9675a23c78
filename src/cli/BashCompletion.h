// The bash completion script for a program, written from its completion scopes.
#pragma once

#include "CompletionScopes.h"

#include <ostream>
#include <string>
#include <vector>

namespace flvgrab::cli {

// A script that completes `program`'s subcommands, options and their values, and registers
// itself with `complete`.
void WriteBash(const std::vector<CompletionScope>& scopes, const std::string& program,
               std::ostream& out);

}  // namespace flvgrab::cli
