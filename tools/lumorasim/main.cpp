// lumorasim: the simulated lumora service of the client tests as a program, for trying the
// service client by hand.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/lumorasim/lumora_sim.h"

namespace {

// Prints the help to standard output, both for --help (exit status 0) and before any unknown or
// malformed argument (exit status 2).
void usage() {
    std::puts("usage: lumorasim [--name NAME] [--flood] [--garbage] [--drop-every MS] [--help]\n"
              "  Serves the lumora service protocol at qivra-lmsp://NAME (default: lumoraservices),\n"
              "  offers every feature, answers every request with success and pushes a head pose\n"
              "  ten times a second to the last client that initialized, stamped on this machine's\n"
              "  monotonic clock as the service does. Prints the requests it reads. Stops at the\n"
              "  end of standard input. Misbehaving as a broken or hasty service would:\n"
              "  --flood           writes head poses without pause, as fast as the client's socket\n"
              "                    takes them (pose n carries n as its x rotation, exact up to\n"
              "                    16,777,216); prints how many it wrote each second\n"
              "  --garbage         answers every initialize with bytes that are no message\n"
              "  --drop-every MS   closes its clients every MS milliseconds, for ever\n"
              "  A stopped service is this program held by a signal (kill -STOP, then kill -CONT).");
}

} // namespace

int main(int argc, char **argv) {
    std::string name = "lumoraservices";
    bool flood = false, garbage = false;
    long drop_every_ms = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        // --name and --drop-every take the next argument as their value. Given last, with no
        // value, they fall through to the usage error.
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--flood") == 0) {
            flood = true;
            continue;
        }
        if (std::strcmp(argv[i], "--garbage") == 0) {
            garbage = true;
            continue;
        }
        if (std::strcmp(argv[i], "--drop-every") == 0 && i + 1 < argc) {
            char *end = nullptr;
            drop_every_ms = std::strtol(argv[++i], &end, 10);
            // Only a whole positive decimal number is accepted. For "250" end reaches '\0' and the
            // loop continues. "250ms" leaves end at 'm', and "0" or "-5" fail the > 0 test, so all
            // three reach the usage error below.
            if (end != nullptr && *end == '\0' && drop_every_ms > 0)
                continue;
        }
        usage();
        return 2;
    }
    // The service listens as it is constructed, so ok() tells at once whether the name could be
    // taken.
    lumorasim::service service(name);
    if (!service.ok()) {
        std::fprintf(stderr, "lumorasim: cannot listen at qivra-lmsp://%s\n", name.c_str());
        return 1;
    }
    // The URL is the first line out, flushed at once, so a process reading this program's output
    // learns where to connect before any request lines.
    std::printf("%s\n", service.url().c_str());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    // Standard input is drained only to notice its end. The main loop polls done and stops at its
    // next pass.
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        done = true;
    });
    // Only initialize requests get the garbage fault. Every other request is still answered with
    // success.
    if (garbage)
        service.configure(
            [](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_INITIALIZE] = lumorasim::fault::garbage; });
    if (flood)
        service.flood(true);
    // Counts the log entries already printed, so each pass prints just the entries added since the
    // last pass.
    size_t printed = 0;
    auto last_second = std::chrono::steady_clock::now(), last_drop = last_second;
    uint64_t flooded = 0;
    while (!done) {
        const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
        // In flood mode the service writes poses itself, so this loop pushes none. Otherwise one
        // pose goes out per pass, about ten a second at the 100 ms sleep.
        if (!flood)
            service.push_headpose(lumorasim::service::clock_us(), position, rotation);
        const auto log = service.log();
        for (; printed < log.size(); ++printed)
            std::printf("request id %u, record type %u\n", unsigned(log[printed].id), unsigned(log[printed].type));
        const auto now = std::chrono::steady_clock::now();
        // flooded holds the running total at the last report, so the difference is the count for
        // the last second. For example, totals of 5000 then 12000 print 7000.
        if (flood && now - last_second >= std::chrono::seconds(1)) {
            const uint64_t total = service.flooded();
            std::printf("%llu head poses written in the last second\n", (unsigned long long)(total - flooded));
            flooded = total;
            last_second = now;
        }
        if (drop_every_ms > 0 && now - last_drop >= std::chrono::milliseconds(drop_every_ms)) {
            service.close_clients();
            last_drop = now;
        }
        std::fflush(stdout);
        // The sleep is the shorter of the drop interval and 100 ms. --drop-every 30 checks every
        // 30 ms, which also raises the pose rate to about 33 a second. --drop-every 250 sleeps 100
        // ms, so closes come about every 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(drop_every_ms > 0 && drop_every_ms < 100 ? drop_every_ms : 100));
    }
    // Flooding stops before the join. By now the input thread has already returned, because done
    // is set only after its read loop ends.
    service.flood(false);
    input.join();
    return 0;
}
