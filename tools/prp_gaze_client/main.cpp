// prp_gaze_client: one client process of a runtime device. It connects to the device's PRP
// channels, prints the device description the runtime answers the connect with, subscribes to
// gaze points and prints once a second how many arrived and whether any went missing (a step
// of the device clock longer than one and a half sample periods), and how many records those gaps
// left out. A stream that stops is a gap too: when no record came for the last half second of the
// run (or three periods, when longer), the records the tracker made meanwhile count as missed, at
// its rate, since the last one arrived. A lost connection is reported and, with --reconnect, tried
// again until the device is back or --wait has passed; the outage is one gap, its records missed
// counted by the device clock's step from the last record before it to the first after it; a
// refused subscription is tried again at the next connect. A lost connection that ends the run
// is a gap too, its records missed at the rate over the rest of the run asked for. The
// rate is the device's own output frequency, read at each connect, unless --rate names one.
// With --never-read it subscribes and never reads what arrives, as an application that hangs
// does, and only asks the device's name now and then to learn that the runtime dropped it;
// --stream image makes such a client subscribe to the tracker's images instead (some 300 KB each).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/prp/prp_client.h"
#include "foundation/transport/transport.h"
#include "tools/common/option_number.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double default_rate_hz = 1200;

std::atomic<bool> stopping{false};

void on_signal(int) { stopping = true; }

const char *const usage_text =
    "usage: prp_gaze_client [options] qivra-prp://<device id>\n"
    "Connects to a runtime device, prints its description, subscribes to gaze points and prints\n"
    "their rate once a second.\n"
    "  --seconds S     stop after S seconds of streaming (default: on SIGINT or SIGTERM)\n"
    "  --rate HZ       the tracker's gaze rate, for counting gaps (default: the device's output\n"
    "                  frequency, read at each connect; 1200 when the device does not tell it)\n"
    "  --wait S        keep trying to connect for up to S seconds (default 10)\n"
    "  --reconnect     after a lost connection, connect again and resubscribe, for up to --wait\n"
    "                  seconds; then the client says it gives up and ends with status 1. A\n"
    "                  refused subscription (a tracker upgrading, a runtime gone before the\n"
    "                  subscribe) is tried again at the next connect, the first one's too\n"
    "  --name TEXT     a name for this client's lines (default: its process id)\n"
    "  --never-read    subscribe, never read the gaze, and say when the runtime drops it\n"
    "  --stream KIND   what to subscribe to: gaze (default) or image (image collection packages,\n"
    "                  for a --never-read client that lags by whole images)\n"
    "A gap is a step of the records' device clock over 1.5 periods, or a stream that stops: no\n"
    "record for the last 0.5 s of the run (3 periods, when longer), its missed records counted at\n"
    "the rate from the last one that arrived. A lost connection that --reconnect rides out is one\n"
    "gap, its missed records those of the device clock's step across it (the client's own time\n"
    "across it at the rate, where the device clock went back). A lost connection that ends the\n"
    "run (without --reconnect, or given up) is a gap too, its missed records those of the rest of\n"
    "the run asked for by --seconds (else until the client ended) at the rate. The longest wait\n"
    "between records counts the silence at the end of the run too.\n"
    "Exit status: 0 when gaze arrived without a gap, 1 otherwise, 2 for a usage error.\n";

struct options {
    std::string url;
    double seconds = 0;
    double rate_hz = 0; // 0: the device's own
    double wait_s = 10;
    bool reconnect = false;
    bool never_read = false;
    prp_stream_enum_t stream = PRP_STREAM_ENUM_GAZE_POINT;
    std::string name;
};

using tools::option_number;

int parse(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 2;
        }
        if (arg == "--reconnect") {
            o->reconnect = true;
            continue;
        }
        if (arg == "--never-read") {
            o->never_read = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            if (!o->url.empty()) break;
            o->url = arg;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        bool ok = value != nullptr;
        if (ok && arg == "--seconds") ok = option_number(value, 0.1, 86400, &o->seconds);
        else if (ok && arg == "--rate") ok = option_number(value, 1, 100000, &o->rate_hz);
        else if (ok && arg == "--wait") ok = option_number(value, 0, 3600, &o->wait_s);
        else if (ok && arg == "--name") o->name = value;
        else if (ok && arg == "--stream" && std::strcmp(value, "gaze") == 0) o->stream = PRP_STREAM_ENUM_GAZE_POINT;
        else if (ok && arg == "--stream" && std::strcmp(value, "image") == 0) o->stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "prp_gaze_client: bad option or value: %s\n%s", arg.c_str(), usage_text);
            return 1;
        }
    }
    if (o->url.rfind("qivra-prp://", 0) != 0 || o->url.size() >= PRP_CLIENT_URL_SIZE) {
        std::fprintf(stderr, "prp_gaze_client: wants one qivra-prp:// URL\n%s", usage_text);
        return 1;
    }
    if (o->name.empty()) o->name = "client " + std::to_string(getpid());
    return 0;
}

struct gaze_count {
    uint64_t total = 0;
    uint64_t this_second = 0;
    uint64_t gaps = 0;
    uint64_t missed = 0; // records the gaps left out
    int64_t last_us = 0; // 0: no record yet
    int64_t longest_step_us = 0;
    double period_us = 0;
    bool subscribed_anew = false;             // no record since the last (re)subscription
    bool resumed = false;                     // the connection was lost and made again since the last record
    clock_type::time_point subscribed_at{};   // of the last (re)subscription
    clock_type::time_point last_arrival{};    // of the last record, or of the first subscription
    clock_type::duration longest_wait{};      // between two records' arrivals, outages among them
};

struct client_state {
    options opt;
    gaze_count gaze;
};

void say(const client_state &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(const client_state &s, const char *format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::printf("[%s] %s\n", s.opt.name.c_str(), line);
    std::fflush(stdout);
}

long long milliseconds(clock_type::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The records a step of `step_us` between two that arrived leaves out, at the rate.
uint64_t left_out(const gaze_count &g, double step_us) {
    const double periods = step_us / g.period_us + 0.5;
    return periods >= 2 ? uint64_t(periods) - 1 : 0;
}

void on_stream(uint32_t stream, const void *package, void *user) {
    if (stream != PRP_STREAM_ENUM_GAZE_POINT) return;
    const auto &s = *static_cast<client_state *>(user);
    auto &g = static_cast<client_state *>(user)->gaze;
    const auto *point = static_cast<const prp_stream_gaze_point_t *>(package);
    const auto now = clock_type::now();
    if (g.subscribed_anew) {
        g.subscribed_anew = false;
        say(s, "first record %lld ms after subscribing", milliseconds(now - g.subscribed_at));
    }
    if (g.last_us != 0) {
        g.longest_wait = std::max(g.longest_wait, now - g.last_arrival);
        int64_t step = point->timestamp_us - g.last_us;
        if (g.resumed) {
            // The outage is one gap whatever the records' stamps say: the device made records all
            // along, and its clock tells how many. A device clock that went back (a device that
            // restarted meanwhile) tells nothing; the outage as this client saw it does.
            g.resumed = false;
            const bool device_clock = step > 0;
            if (!device_clock) step = std::chrono::duration_cast<std::chrono::microseconds>(now - g.last_arrival).count();
            const uint64_t missed = left_out(g, double(step));
            ++g.gaps;
            g.missed += missed;
            say(s, "gaze resumed after %.3f s (%s): about %llu records missed", double(step) / 1e6,
                device_clock ? "by the device clock" : "by this client's clock, the device clock went back",
                static_cast<unsigned long long>(missed));
        } else if (double(step) > 1.5 * g.period_us) {
            ++g.gaps;
            g.missed += left_out(g, double(step));
        }
        if (step > g.longest_step_us) g.longest_step_us = step;
    }
    g.last_us = point->timestamp_us;
    g.last_arrival = now;
    ++g.total;
    ++g.this_second;
}

void on_connected(prp_client_t *, const prp_command_device_connect_response_t *r, void *user) {
    const auto &s = *static_cast<client_state *>(user);
    const auto &info = r->device_info;
    say(s, "device %s: model \"%s\", generation %s, firmware %s, %s; runtime %s", info.serial_number, info.model,
        info.generation, info.firmware_version, info.integration_type, r->build_version);
    say(s, "device offers %u streams, %u commands, %u readable and %u writable properties", r->stream_count,
        r->command_count, r->readable_properties.count, r->writable_properties.count);
}

logging_setup quiet_log() {
    logging_setup log{};
    return log;
}

prp_accumulator_alloc_t heap() {
    prp_accumulator_alloc_t a{};
    a.alloc = [](void *, size_t size) { return std::malloc(size); };
    a.free = [](void *, void *block) { std::free(block); };
    return a;
}

// The gaps are counted at the device's output frequency, as it tells it now, unless the rate was
// given.
void read_rate(client_state &s, prp_client_t *client) {
    double rate = s.opt.rate_hz;
    if (rate <= 0) {
        float told = 0;
        const prp_error_enum_t e = prp_client_property_get(
            client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
            [](const prp_property_union_t *value, void *user) {
                *static_cast<float *>(user) = value->advanced_gaze_output_frequency;
            },
            &told);
        rate = e == PRP_ERROR_ENUM_NO_ERROR && told >= 1 && told <= 100000 ? double(told) : default_rate_hz;
    }
    s.gaze.period_us = 1e6 / rate;
}

bool keep_trying(const clock_type::time_point &until) { return !stopping && clock_type::now() < until; }

// Connects and subscribes, retrying until `wait_s` has passed: `client` null creates one, else
// it is connected again. With --reconnect a refused subscription is tried again at the next
// connect too: a tracker that is upgrading offers no stream for a while, and a runtime that went
// away between the connect and the subscribe fails the subscription, not the connect. A client
// created here and not subscribed in time is destroyed.
prp_client_t *connect(client_state &s, void *storage, prp_client_t *client) {
    const auto until = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(s.opt.wait_s));
    const bool again = client != nullptr;
    for (;;) {
        prp_error_enum_t e;
        if (client != nullptr) {
            e = prp_client_reconnect(client, on_connected, &s);
        } else {
            prp_client_config_t config{};
            std::snprintf(config.url, sizeof config.url, "%s", s.opt.url.c_str());
            config.version_major = 1;
            config.stream_callback = on_stream;
            config.stream_user = &s;
            e = prp_client_create(&client, storage, PRP_CLIENT_STORAGE_SIZE, &config, quiet_log(), heap(),
                                  on_connected, &s);
        }
        if (e == PRP_ERROR_ENUM_NO_ERROR) {
            read_rate(s, client);
            // The subscription's first record is the first since subscribing, however soon it comes.
            s.gaze.subscribed_anew = true;
            s.gaze.subscribed_at = clock_type::now();
            if (!again) s.gaze.last_arrival = s.gaze.subscribed_at;
            e = prp_client_stream_start(client, s.opt.stream);
            if (e == PRP_ERROR_ENUM_NO_ERROR) {
                say(s, "subscribed to %s", s.opt.stream == PRP_STREAM_ENUM_GAZE_POINT ? "gaze points" : "images");
                return client;
            }
            const bool retry = s.opt.reconnect && keep_trying(until);
            say(s, "subscription refused: %s%s", string_from_prp_error_enum(e),
                retry ? "; trying again at the next connect" : "");
            if (!retry) {
                if (s.opt.reconnect && !stopping)
                    say(s, "giving up: no subscription at %s for %.1f s", s.opt.url.c_str(), s.opt.wait_s);
                if (!again) prp_client_destroy(client);
                return nullptr;
            }
        } else if (!keep_trying(until)) {
            if (again && !stopping)
                say(s, "giving up: no connection to %s for %.1f s: %s", s.opt.url.c_str(), s.opt.wait_s,
                    string_from_prp_error_enum(e));
            else
                say(s, "cannot connect to %s: %s", s.opt.url.c_str(), string_from_prp_error_enum(e));
            if (!again && client != nullptr) prp_client_destroy(client);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Reads what arrived, waiting on the subscription channel up to `timeout_us`. A client that never
// reads waits that long and asks the device's name instead, which fails once it was dropped.
prp_error_enum_t pump(const client_state &s, prp_client_t *client, unsigned long long timeout_us) {
    if (s.opt.never_read) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeout_us));
        const prp_error_enum_t e =
            prp_client_property_get(client, PRP_PROPERTY_ENUM_DEVICE_NAME, [](const prp_property_union_t *, void *) {}, nullptr);
        return e == PRP_ERROR_ENUM_CONNECTION_FAILED || e == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER ? e
                                                                                                       : PRP_ERROR_ENUM_NO_ERROR;
    }
    if (transport_wait_object_t *object = prp_client_acquire_wait_object(client)) {
        int ready = 0;
        transport_wait(&object, 1, timeout_us, &ready);
        prp_client_release_wait_object(client);
    }
    return prp_client_process_subscriptions(client);
}

} // namespace

int main(int argc, char **argv) {
    client_state s;
    const int parsed = parse(argc, argv, &s.opt);
    if (parsed != 0) return parsed == 2 ? 0 : 2;
    s.gaze.period_us = 1e6 / (s.opt.rate_hz > 0 ? s.opt.rate_hz : default_rate_hz);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    alignas(max_align_t) static uint8_t storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_t *client = connect(s, storage, nullptr);
    if (client == nullptr) return 1;

    const auto start = clock_type::now();
    auto next_report = start + std::chrono::seconds(1);
    const auto end = s.opt.seconds > 0 ? start + std::chrono::duration_cast<clock_type::duration>(
                                                     std::chrono::duration<double>(s.opt.seconds))
                                       : clock_type::time_point::max();
    int reconnects = 0;
    bool lost = false;
    while (!stopping && clock_type::now() < end) {
        if (pump(s, client, s.opt.never_read ? 500000 : 100000) != PRP_ERROR_ENUM_NO_ERROR) {
            say(s, "connection lost (the runtime closed it)");
            if (!s.opt.reconnect || connect(s, storage, client) == nullptr) {
                lost = true;
                break;
            }
            ++reconnects;
            s.gaze.resumed = true;
            say(s, "reconnected");
            // The seconds reported are seconds of a connection: those of the outage are none,
            // and reports due in it, printed at once, would each count what came since the last.
            s.gaze.this_second = 0;
            next_report = clock_type::now() + std::chrono::seconds(1);
        }
        const auto now = clock_type::now();
        if (now >= next_report) {
            say(s, "gaze: %llu records in the last second, %llu in all, %llu gaps",
                static_cast<unsigned long long>(s.gaze.this_second), static_cast<unsigned long long>(s.gaze.total),
                static_cast<unsigned long long>(s.gaze.gaps));
            s.gaze.this_second = 0;
            next_report += std::chrono::seconds(1);
        }
    }
    // A stream that stopped before the run did: the rows the tracker made since the last one
    // that arrived (or since subscribing) never came. Nothing tells them from a tracker that made
    // none, so they count at the rate; a stall that ended would show in the stamps instead. A
    // lost connection that ended the run is such an outage however short, and it cut the run
    // short: its rows are those of the run asked for (--seconds), or of the run until it ended.
    // The silence is a wait between records too, the last of them.
    if (!s.opt.never_read && s.opt.stream == PRP_STREAM_ENUM_GAZE_POINT) {
        const auto ended = clock_type::now();
        s.gaze.longest_wait = std::max(s.gaze.longest_wait, ended - s.gaze.last_arrival);
        const auto until = lost && end != clock_type::time_point::max() ? std::max(ended, end) : ended;
        const double silent_us = std::chrono::duration<double, std::micro>(until - s.gaze.last_arrival).count();
        if (lost || silent_us > std::max(500000.0, 3 * s.gaze.period_us)) {
            const auto unmade = static_cast<unsigned long long>(silent_us / s.gaze.period_us);
            ++s.gaze.gaps;
            s.gaze.missed += unmade;
            if (lost)
                say(s, "gaze lost with the connection: no record in the last %.1f s of the run asked for, about %llu "
                       "records missed",
                    silent_us / 1e6, unmade);
            else
                say(s, "gaze stopped: no record in the last %.1f s of the run, about %llu records missed",
                    silent_us / 1e6, unmade);
        }
    }
    // The run ends here: a runtime that stopped answering holds the unsubscribe up to its time-out.
    const double streamed = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!lost) prp_client_stream_stop(client, s.opt.stream);
    say(s,
        "summary: %llu gaze records in %.1f s, %llu gaps, %llu records missed, longest step %lld us, %d reconnects, "
        "longest wait between records %lld ms",
        static_cast<unsigned long long>(s.gaze.total), streamed, static_cast<unsigned long long>(s.gaze.gaps),
        static_cast<unsigned long long>(s.gaze.missed), static_cast<long long>(s.gaze.longest_step_us), reconnects,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.gaze.longest_wait).count()));
    prp_client_destroy(client);
    return s.gaze.total > 0 && s.gaze.gaps == 0 && !lost ? 0 : 1;
}
