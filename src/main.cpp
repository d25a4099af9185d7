/*
 * Passes the process arguments to Main::main and returns its result.
 */
#include "cli/Main.h"

int main(int argc, char** argv) {
    return keldrow::cli::Main::main(argc, argv);
}
