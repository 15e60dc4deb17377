// simtracker: runs a simulated tracker that clients reach as an older tracker over sockets.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/simtracker/sim_tracker.h"

namespace {

// Used with standard output for --help and with standard error after a refused argument.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: simtracker [options]\n"
                 "  --name NAME        abstract socket name: clients use qivra-zvp://NAME (default simtracker)\n"
                 "  --profile KIND     screen (default) or hmd\n"
                 "  --rate HZ          gaze output frequency (default: the profile's)\n"
                 "  --serial TEXT      serial number the tracker reports\n"
                 "  --tcp-port N       command port, -1 for none (default 4455)\n"
                 "  --udp-port N       timesync port, -1 for none (default 4457)\n"
                 "  --address A        IPv4 address to bind (default 127.0.0.1)\n"
                 "  --stats            print the tracker state once a second\n");
}

// Accepts only a whole base-ten number in [low, high]. "12x" (trailing text) and "" (nothing read)
// are refused, and so is a value beyond long (errno) or outside the bounds. On a refusal `out`
// keeps its old value.
bool parse_int(const char *text, long low, long high, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || !end || *end || end == text || v < low || v > high) return false;
    out = v;
    return true;
}

void on_event(void *, sim_event_t event) {
    std::fprintf(stderr, "simtracker: %s\n", event == SIM_EVENT_UNPLUGGED ? "unplugged" : "plugged in");
}

}  // namespace

int main(int argc, char **argv) {
    std::string name = "simtracker", profile_kind = "screen", serial, address = "127.0.0.1";
    long rate = 0, tcp_port = 4455, udp_port = 4457;
    bool stats = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Returns the option's value and moves i past it. An option that ends the command line
        // stops the program with status 2 before anything is made.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "simtracker: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (arg == "--name") name = value();
        else if (arg == "--profile") profile_kind = value();
        else if (arg == "--serial") serial = value();
        else if (arg == "--address") address = value();
        else if (arg == "--rate") ok = parse_int(value(), 1, 100000, rate);
        else if (arg == "--tcp-port") ok = parse_int(value(), -1, 65535, tcp_port);
        else if (arg == "--udp-port") ok = parse_int(value(), -1, 65535, udp_port);
        else if (arg == "--stats") stats = true;
        else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            // Any option not listed above is refused.
            ok = false;
        }
        // Every refusal prints the usage to standard error and exits with 2, as a missing value
        // does.
        if (!ok) {
            std::fprintf(stderr, "simtracker: bad argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Checked after the loop, so --profile may come anywhere on the line.
    if (profile_kind != "screen" && profile_kind != "hmd") {
        std::fprintf(stderr, "simtracker: unknown profile %s\n", profile_kind.c_str());
        return 2;
    }

    sim_profile_t profile;
    sim_profile_default(&profile, profile_kind == "hmd" ? SIM_FORM_HEAD_MOUNTED : SIM_FORM_SCREEN_BASED);
    // snprintf cuts the serial to the profile's field and always ends it with a NUL.
    if (!serial.empty()) std::snprintf(profile.serial, sizeof profile.serial, "%s", serial.c_str());
    // Zero means --rate was not given, since parse_int refuses anything below 1.
    if (rate) {
        uint32_t i = 0;
        while (i < profile.frequency_count && profile.frequencies[i].output != uint32_t(rate)) ++i;
        // A rate the profile lacks is added after its pairs, or written over the last pair when
        // the table is full. For example, --rate 333 adds {333, 166}, and --rate 1 is paired with
        // 1 because half of it rounds to 0.
        if (i == profile.frequency_count) {
            if (i == SIM_MAX_FREQUENCIES) i = SIM_MAX_FREQUENCIES - 1;
            // Paired with half of it, as the profiles' own pairs: a pair with nothing paired
            // cannot be set.
            profile.frequencies[i] = {uint32_t(rate), std::max(1u, uint32_t(rate) / 2)};
            profile.frequency_count = i + 1;
        }
        // Selects the pair that was found or just added.
        profile.frequency_index = i;
    }

    // Signals are taken by sigwait below, so every thread starts with them blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // This must run before sim_tracker_create and sim_socket_server_create, because threads
    // inherit the mask of the thread that starts them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Storage is counted in max_align_t units so the block suits any alignment; dividing and
    // adding one rounds up. For example, a 100-byte size with 16-byte units gives 7 units, which
    // is 112 bytes.
    std::vector<std::max_align_t> tracker_block(sim_tracker_size() / sizeof(std::max_align_t) + 1);
    std::vector<std::max_align_t> server_block(sim_socket_server_size() / sizeof(std::max_align_t) + 1);
    sim_tracker_t *tracker = nullptr;
    sim_error_t e = sim_tracker_create(tracker_block.data(), sim_tracker_size(), &profile, on_event,
                                       nullptr, &tracker);
    if (e != SIM_ERROR_NONE) {
        std::fprintf(stderr, "simtracker: cannot create the tracker: %s\n", sim_error_name(e));
        return 1;
    }
    sim_socket_config_t config{name.c_str(), int(tcp_port), int(udp_port), address.c_str()};
    sim_socket_server_t *server = nullptr;
    e = sim_socket_server_create(server_block.data(), sim_socket_server_size(), tracker, &config, &server);
    // The tracker already exists at this point, so it is destroyed before leaving.
    if (e != SIM_ERROR_NONE) {
        std::fprintf(stderr, "simtracker: cannot listen (name or port in use?): %s\n", sim_error_name(e));
        sim_tracker_destroy(tracker);
        return 1;
    }
    // The ports printed are the ones the server reports, not the option values.
    std::printf("simulated %s tracker %s: qivra-zvp://%s, tcp %d, udp %d, gaze %u Hz\n",
                profile_kind.c_str(), profile.serial, name.c_str(), sim_socket_server_tcp_port(server),
                sim_socket_server_udp_port(server),
                profile.frequencies[profile.frequency_index].output);
    // Flushed so that a reader on a pipe sees the line at once.
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        if (stats) {
            timespec one_second{1, 0};
            // With --stats this waits at most one second. A negative result (timeout or
            // interruption) prints the state and loops; a caught SIGINT or SIGTERM falls through
            // to the break.
            sig = sigtimedwait(&stop, nullptr, &one_second);
            if (sig < 0) {
                sim_state_t s;
                sim_tracker_get_state(tracker, &s);
                std::printf("clients %u, connections %u, rows %llu, gaze %u Hz, calibration %u\n",
                            sim_socket_server_client_count(server), s.open_connections,
                            static_cast<unsigned long long>(s.rows_sent), s.output_frequency,
                            s.calibration_id);
                std::fflush(stdout);
                continue;
            }
        } else if (sigwait(&stop, &sig) != 0) {
            continue;
        }
        break;
    }
    // The server goes first, because it was created on the tracker.
    sim_socket_server_destroy(server);
    sim_tracker_destroy(tracker);
    std::printf("simtracker stopped\n");
    return 0;
}
