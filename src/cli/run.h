#pragma once

namespace chainpeek::cli {

// The whole run: parse the command line, connect, report. Returns the exit
// status (some paths end the process directly with exit()).
int main(int argc, char** argv);

}  // namespace chainpeek::cli
