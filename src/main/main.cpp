#include <csignal>

#include "main/commands.h"

int main(int argc, char** argv) {
    // A closed pipe must become a write error with its message, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return quelmar::run_main(argc, argv);
}
