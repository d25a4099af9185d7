// Unpacks a leaf artifact archive from a file into an output directory through
// the program's own staging, so that the benchmark can time it beside unzip:
//   keldrow_leafarchive_probe ARCHIVE OUT_DIR
// Prints the published directory; a refusal prints "failure=<message>" and ends
// with status 3.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/service/leaf/LeafArtifactStaging.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE OUT_DIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        const auto published =
            keldrow::cli::service::leaf::LeafArtifactStaging().stageAndMoveArchive(archive, argv[2]);
        std::printf("%s\n", published.c_str());
        return 0;
    } catch (const std::exception& failure) {
        std::printf("failure=%s\n", failure.what());
        return 3;
    }
}
