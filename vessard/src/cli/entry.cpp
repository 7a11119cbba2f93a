#include "vessard/src/cli/entry.hpp"

#include <cstdio>

namespace vessard::cli {

int run_main(int, char**) {
    std::fputs("vessard: command line not built yet\n", stderr);
    return 1;
}

}  // namespace vessard::cli
