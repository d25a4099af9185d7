// The process entry: everything else lives in the library.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
        std::puts("1.0.0-57");
        return 0;
    }
    std::fputs("Usage: keldrow version\n", stderr);
    return 2;
}
