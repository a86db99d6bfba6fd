#include "cli.h"

int main(int argc, char** argv) { return Korvel::Cli::Main(argc, argv); }
