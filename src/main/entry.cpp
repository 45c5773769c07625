#include <cstdio>
#include <cstring>

namespace quelmar {

int run_main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("0.1.0\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fputs("unsupported command\n", stderr);
    return 2;
}

}  // namespace quelmar
