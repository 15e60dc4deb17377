// lumorasim: the simulated lumora service of the client tests as a program, for trying the
// service client by hand.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/lumorasim/lumora_sim.h"

namespace {

void usage() {
    std::puts("usage: lumorasim [--name NAME] [--help]\n"
              "  Serves the lumora service protocol at qivra-lmsp://NAME (default: lumoraservices),\n"
              "  offers every feature, answers every request with success and pushes a head pose\n"
              "  ten times a second to the last client that initialized, stamped on this machine's\n"
              "  monotonic clock as the service does. Prints the requests it reads. Stops at the\n"
              "  end of standard input.");
}

} // namespace

int main(int argc, char **argv) {
    std::string name = "lumoraservices";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
            continue;
        }
        usage();
        return 2;
    }
    lumorasim::service service(name);
    if (!service.ok()) {
        std::fprintf(stderr, "lumorasim: cannot listen at qivra-lmsp://%s\n", name.c_str());
        return 1;
    }
    std::printf("%s\n", service.url().c_str());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        done = true;
    });
    size_t printed = 0;
    while (!done) {
        const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
        service.push_headpose(lumorasim::service::clock_us(), position, rotation);
        const auto log = service.log();
        for (; printed < log.size(); ++printed)
            std::printf("request id %u, record type %u\n", unsigned(log[printed].id), unsigned(log[printed].type));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    input.join();
    return 0;
}
