#pragma once

#include <string>
#include <vector>

#include "base/output.h"

namespace chainpeek::cli {

// The whole run: parse the command line, connect, report. `args` is the
// argument vector including the program's name. Returns the exit status;
// this is the only place that decides it. Nothing thrown escapes it: an
// exception ends the run with one line on `out` and status 1.
int run(const std::vector<std::string>& args, Output& out = standardOutput(), Output& err = standardError());

// Entry point for main(): run() over the process's argument vector.
int main(int argc, char** argv);

}  // namespace chainpeek::cli
