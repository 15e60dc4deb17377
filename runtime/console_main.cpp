// Console entry of the platform runtime: runs until ENTER or the end of standard input.
#include "runtime/runtime.h"

#include <cstdio>

int main(int argc, char **argv) {
    std::printf("Running Platform Runtime as console application...\n\n");
    const char *base = nullptr;
    if (argc < 2) {
        base = get_default_storage_base();
        std::printf("Using default storage location: %s\n", base);
        std::printf("[Optionally provide a custom location as argument when starting the runtime]\n\n");
    } else {
        base = argv[1];
        std::printf("Using custom storage location: %s\n\n", base);
    }
    std::fflush(stdout);

    runtime_t runtime = runtime_start(base);

    std::printf("\n\nPress ENTER to quit!\n\n");
    std::fflush(stdout);
    (void)std::getchar();

    runtime_stop(runtime);
    return 0;
}
