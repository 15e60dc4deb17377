// prp_gaze_server: a scripted platform runtime for one device that streams gaze points on its
// own device clock, so an application can be run against it by hand or in a test. As a tracker
// stamps its frames, each row is stamped on the server's schedule, one period after the last,
// whenever the machine lets it go out: a gap in the stamps is a row lost on the way, never the
// server's own delay. The device's output frequency reads as the rate.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/sif/sif.h"
#include "tests/support/fakeprp/fake_prp_server.h"

namespace {

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: prp_gaze_server [options]\n"
                 "  --name NAME         socket name: clients use qivra-prp://NAME (default: a fresh name)\n"
                 "  --rate HZ           gaze points per second (default 120)\n"
                 "  --clock-offset-us N the device clock is the monotonic clock plus N (default 5000000)\n"
                 "  --seconds N         stop after N seconds (default: on SIGINT or SIGTERM)\n"
                 "  --clock-delay-ms N  answer each clock exchange N ms late, the rows still on time\n"
                 "                      (a runtime whose clock reads are slow; default 0)\n"
                 "  --upgrading N       the first N connects find the tracker upgrading: the connect\n"
                 "                      offers no stream and a gaze subscription is refused\n"
                 "                      (NOT_SUPPORTED); from the next connect on it streams\n"
                 "  --close-at-subscribe N  the first N gaze subscriptions close the connection\n"
                 "                      instead of an answer (a runtime gone before the subscribe)\n"
                 "Prints the device URL on its first line, then streams to every subscriber.\n");
}

// 64-bit on every target: a clock offset of days does not fit a 32-bit long.
bool parse_long(const char *text, int64_t low, int64_t high, int64_t &out) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || !end || *end || end == text || v < low || v > high)
        return false;
    out = v;
    return true;
}

// The runtime offers gaze points, clock exchanges and the output frequency to read; a tracker
// that is upgrading offers no stream.
void connect_answer(prp_message_t &response, bool upgrading) {
    fakeprp::server::connect_response(response);
    auto &r = response.command_response.response.device_connect;
    if (upgrading) r.stream_count = 0;
    r.command_count = 1;
    r.commands[0] = PRP_COMMAND_ENUM_TIMESYNC;
    r.readable_properties.ids[r.readable_properties.count++] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
}

// Sleeps until `when`, or until one of `signals` (blocked) comes: true when one came.
bool stop_signal_until(const sigset_t &signals, std::chrono::steady_clock::time_point when) {
    for (;;) {
        const auto left = when - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
        const int taken = sigtimedwait(&signals, nullptr, &wait);
        if (taken > 0)
            return true;
        if (taken < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

} // namespace

int main(int argc, char **argv) {
    fakeprp::server::options options;
    options.clock_offset_us = 5000000;
    int64_t rate = 120, seconds = 0, clock_delay_ms = 0, upgrading = 0, close_at_subscribe = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--name" && value) {
            options.name = value;
        } else if (arg == "--rate" && value && parse_long(value, 1, 10000, rate)) {
        } else if (arg == "--clock-offset-us" && value &&
                   parse_long(value, -1000000000000LL, 1000000000000LL, options.clock_offset_us)) {
        } else if (arg == "--seconds" && value && parse_long(value, 1, 86400, seconds)) {
        } else if (arg == "--clock-delay-ms" && value && parse_long(value, 0, 60000, clock_delay_ms)) {
        } else if (arg == "--upgrading" && value && parse_long(value, 0, 1000000, upgrading)) {
        } else if (arg == "--close-at-subscribe" && value && parse_long(value, 0, 1000000, close_at_subscribe)) {
        } else {
            usage(stderr);
            return 2;
        }
        ++i;
    }
    // The stop signals are blocked before the server's thread starts, so that thread inherits the
    // mask and no handler ever runs on it: they are taken here, one at a time, where this thread
    // sleeps until its next row. Under an emulator a handler that ran on the server's thread
    // while it waited left the two threads' joins confused (the stop aborted, "Resource deadlock
    // avoided"); taken this way the stop is an ordinary return from main on this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    fakeprp::server server(options);
    if (!server.ok()) {
        std::fprintf(stderr, "prp_gaze_server: cannot listen\n");
        return 1;
    }
    server.edit([rate](fakeprp::device_model &m) {
        m.properties[PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY].advanced_gaze_output_frequency = float(rate);
    });
    // As a runtime does, rows go out while the gaze stream is started, not before: rows made
    // during a slow create would reach the application seconds old.
    // The server copies the script for each request: what it counts lives outside it.
    static std::atomic<bool> streaming{false};
    static std::atomic<int64_t> connects{0}, subscribes{0};
    server.on_request([clock_delay_ms, upgrading, close_at_subscribe](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        const prp_message_t &m = r.message();
        const bool gaze_start = m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                                m.command_request.command == PRP_COMMAND_ENUM_STREAM_START &&
                                m.command_request.request.stream == PRP_STREAM_ENUM_GAZE_POINT;
        if (gaze_start && connects <= upgrading) {
            reply.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
            return reply;
        }
        if (gaze_start && ++subscribes <= close_at_subscribe) {
            reply.kind = fakeprp::reply::close;
            return reply;
        }
        if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
            (m.command_request.command == PRP_COMMAND_ENUM_STREAM_START ||
             m.command_request.command == PRP_COMMAND_ENUM_STREAM_STOP) &&
            m.command_request.request.stream == PRP_STREAM_ENUM_GAZE_POINT)
            streaming = m.command_request.command == PRP_COMMAND_ENUM_STREAM_START;
        if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
            m.command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            const bool upgrading_now = ++connects <= upgrading;
            reply.fill = [upgrading_now](prp_message_t &response) { connect_answer(response, upgrading_now); };
        }
        if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && m.command_request.command == PRP_COMMAND_ENUM_TIMESYNC) {
            reply.delay_ms = int(clock_delay_ms);
            reply.apart = true;
        }
        return reply;
    });
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);

    const auto period = std::chrono::microseconds(1000000 / rate);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The schedule on the device clock: the monotonic clock at the start plus the periods since.
    // The device clock is read first, so that a row is never stamped later than it is sent (a
    // pause between the two reads would stamp every row ahead of the clock the exchanges read).
    const int64_t stamped_from = int64_t(sif_get_timestamp_us(nullptr)) + options.clock_offset_us;
    auto next = std::chrono::steady_clock::now();
    const auto scheduled_from = next;
    uint64_t sample = 0;
    bool stopping = false;
    while (!stopping && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        next += period;
        stopping = stop_signal_until(stop_signals, next);
        if (stopping)
            break;
        if (server.subscribers() == 0 || !streaming)
            continue;
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
        const float phase = float(sample++ % 240) / 240.0f;
        const int64_t stamp =
            stamped_from + std::chrono::duration_cast<std::chrono::microseconds>(next - scheduled_from).count();
        m.stream_package.data.gaze_point = {stamp, true, {phase, 1.0f - phase}};
        server.push({m});
    }
    return 0;
}
