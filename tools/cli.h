// The korvel command line: parsing, and the f0, stats, plot, envelope and aperiodicity commands.
#ifndef KORVEL_TOOLS_CLI_H
#define KORVEL_TOOLS_CLI_H

namespace Korvel::Cli {

// Runs the command line and returns the exit status: 0 success, 1 some files failed, 2 usage error.
int Main(int argc, char** argv);

}  // namespace Korvel::Cli

#endif
