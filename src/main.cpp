/*
 * Passes the process arguments to cli::main and returns its result as the exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return chainpeek::cli::main(argc, argv); }
