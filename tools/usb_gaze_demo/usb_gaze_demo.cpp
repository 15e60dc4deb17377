// usb_gaze_demo: the runtime's road of one gaze sample, from USB hot-plug to gaze records, run
// with the real USB manager and tracker object against a simulated tracker under umockdev.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/tracker/tracker.h"
#include "tools/usb_gaze_demo/demo_output.h"
#include "tools/usb_gaze_demo/gaze_tally.h"
#include "tools/usb_gaze_demo/usb_rig.h"

using namespace gaze_demo;

namespace {

// Put into the simulated profile, so it is the serial the added event and device info show.
constexpr const char *k_serial = "KX9Q1DEMO01";
// One budget for each wait_event call, shared by all events passed over in that call.
constexpr int k_event_wait_ms = 5000;

struct options {
    // Must be one of the rates the simulated profile offers, or show_device fails.
    uint32_t rate_hz = 1200;
    double seconds = 2.0;
};

const char *k_usage =
    "usage: umockdev-wrapper usb_gaze_demo [--rate HZ] [--seconds S]\n"
    "  --rate HZ     gaze output frequency to ask for; one the tracker offers (default 1200)\n"
    "  --seconds S   how long to count gaze records, 0.1 to 60 (default 2)\n";

// Whole-argument numbers only: "12x" or "" are refused.
bool parse_options(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(k_usage, stdout);
            std::exit(0);
        }
        // Both options need a value. Any other argument, or one of them given last with nothing
        // after it, is refused. --help is acted on only if no earlier argument was refused.
        if ((arg != "--rate" && arg != "--seconds") || i + 1 >= argc) {
            std::fprintf(stderr, "unknown or incomplete option: %s\n%s", arg.c_str(), k_usage);
            return false;
        }
        const char *value = argv[++i];
        char *end = nullptr;
        if (arg == "--rate") {
            const unsigned long v = std::strtoul(value, &end, 10);
            // strtoul skips leading spaces and wraps "-5" to a huge number, which the upper bound
            // then refuses; trailing text leaves *end non-zero.
            if (end == value || *end || v == 0 || v > 100000) {
                std::fprintf(stderr, "--rate wants a whole number of hertz, 1 to 100000\n");
                return false;
            }
            o->rate_hz = static_cast<uint32_t>(v);
        } else {
            const double v = std::strtod(value, &end);
            // Written as a negation so that "nan" is refused too: every comparison with NaN is
            // false.
            if (end == value || *end || !(v >= 0.1 && v <= 60)) {
                std::fprintf(stderr, "--seconds wants a number from 0.1 to 60\n");
                return false;
            }
            o->seconds = v;
        }
    }
    return true;
}

// A hang anywhere (a wait that never ends) still ends the program, with a failure.
void on_alarm(int) {
    // Only write and _exit are used, since both may be called in a signal handler. The size drops
    // the string's final NUL, and status 3 keeps a hang apart from the 1 and 2 that run and main
    // return.
    static const char text[] = "usb_gaze_demo: FAILED: did not finish in time\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

void arm_watchdog(unsigned seconds) {
    // Zero-initialised: no flags and an empty mask, so the handler runs once and then _exit ends
    // the process.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // The alarm is counted in whole seconds and replaces any alarm set earlier.
    alarm(seconds);
}

const char *error_name(tracker_error_t e) {
    // One buffer per thread, so the returned text stays valid until the same thread calls this
    // again.
    static thread_local char buffer[64];
    return tracker_error_name(e, buffer);
}

const char *event_name(uint32_t kind) {
    switch (kind) {
    case USBMAN_EVENT_ADDED: return "added";
    case USBMAN_EVENT_REMOVED: return "removed";
    case USBMAN_EVENT_OPEN_FAILED: return "open failed";
    }
    return "unknown";
}

// Any mode other than the two named ones prints as not opened.
const char *mode_name(uint32_t mode) {
    switch (mode) {
    case USBMAN_DEVICE_MODE_OPERATIONAL: return "operational";
    case USBMAN_DEVICE_MODE_UPGRADE: return "firmware upgrade";
    }
    return "not opened";
}

void print_event(const usb_event &e) {
    say("USB manager: device %s: id %u, %04X:%04X, serial %s, mode %s", event_name(e.kind), e.device.device_id,
        e.device.vendor_id, e.device.product_id, e.device.serial, mode_name(e.device.mode));
}

// The next event of `kind`; other events on the way are shown and passed over.
bool wait_event(usb_rig &rig, uint32_t kind, usb_event *out) {
    // The deadline is fixed once, so events passed over use up the same 5 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_event_wait_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Gives up when time has run out or next_event returns false; `out` then holds whatever
        // the last call left in it.
        if (left.count() <= 0 || !rig.next_event(out, int(left.count()))) return false;
        print_event(*out);
        if (out->kind == kind) return true;
    }
}

// ---- Callbacks of the tracker object (tracker thread) ----

int on_gaze(void *user, const tracker_gaze_data_t *record) {
    // `user` is the tally set as config.user in run.
    static_cast<gaze_tally *>(user)->add(*record);
    return 1;
}

int on_notification(void *, const tracker_notification_t *n) {
    // Indexed by notification type. Index 2 is empty, so that type prints as "other", as does any
    // type past the end of the table.
    static constexpr const char *names[] = {
        "calibration started", "calibration stopped", "", "exclusive mode on", "exclusive mode off",
        "track box changed", "display area changed", "output frequency changed", "power save on",
        "power save off", "device resumed", "device paused", "enabled eye changed", "calibration id",
        "fault text", "warning text"};
    const char *name = n->type < std::size(names) && *names[n->type] ? names[n->type] : "other";
    // The value is printed only when the notification carries a number.
    if (n->value_kind == TRACKER_VALUE_NUMBER)
        say("  [tracker] notification: %s (%g)", name, double(n->value.number));
    else
        say("  [tracker] notification: %s", name);
    return 1;
}

void on_tracker_log(void *, int, const char *text) { say("  [tracker] %s", text); }

// Owns the tracker object; destroyed before the USB manager stops.
struct tracker_holder {
    // The tracker object is built in this storage. The destructor body calls destroy before the
    // members are freed, so the memory outlives tracker_destroy.
    std::vector<max_align_t> memory;
    tracker_t *tracker = nullptr;
    ~tracker_holder() { destroy(); }
    tracker_error_t destroy() {
        tracker_error_t e = TRACKER_ERROR_NO_ERROR;
        if (tracker) e = tracker_destroy(tracker);
        // Cleared even when destroy fails, so the destructor never destroys the same tracker
        // twice.
        tracker = nullptr;
        return e;
    }
};

bool failed(const char *what, tracker_error_t e) {
    if (e == TRACKER_ERROR_NO_ERROR) return false;
    say("FAILED: %s: %s", what, error_name(e));
    return true;
}

// ---- Steps ----

bool show_device(tracker_t *t, uint32_t rate_hz) {
    tracker_device_info_t info{};
    if (failed("device info", tracker_get_device_info(t, &info))) return false;
    say("device info: serial %s, model %s, generation %s, firmware %s", info.serial_number, info.model,
        info.generation, info.firmware_version);
    char name[64] = {};
    if (failed("device name", tracker_get_device_name(t, &name))) return false;
    say("device name: \"%s\"", name);

    // The callback is a capture-less lambda passed as a plain function, so the vector travels
    // through `user` and is cast back with decltype.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    if (failed("frequencies", tracker_enumerate_frequencies(
                                  t,
                                  [](uint32_t output, uint32_t paired, void *user) {
                                      static_cast<decltype(pairs) *>(user)->push_back({output, paired});
                                  },
                                  &pairs)))
        return false;
    std::string offered;
    // Joins the output rates with commas, for example "600, 1200".
    for (auto &[output, paired] : pairs) offered += (offered.empty() ? "" : ", ") + std::to_string(output);
    unsigned output = 0, paired = 0;
    if (failed("current frequency", tracker_get_frequencies(t, &output, &paired))) return false;
    say("gaze output frequencies offered: %s Hz; current %u Hz", offered.c_str(), output);
    // The asked rate is checked here, before the gaze step tries to set it.
    if (std::none_of(pairs.begin(), pairs.end(), [&](auto &p) { return p.first == rate_hz; })) {
        say("FAILED: %u Hz is not offered by this tracker (--rate)", rate_hz);
        return false;
    }

    tracker_track_box_t box{};
    if (failed("track box", tracker_get_track_box(t, &box))) return false;
    // lo and hi start at the first corner, then take each axis's minimum and maximum over all
    // corners. This gives the bounding box whatever order the corners come in.
    float lo[3] = {box.corner[0].x, box.corner[0].y, box.corner[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    for (const auto &c : box.corner) {
        const float v[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
    }
    say("track box: x %.0f to %.0f mm, y %.0f to %.0f mm, z %.0f to %.0f mm", lo[0], hi[0], lo[1], hi[1], lo[2],
        hi[2]);
    tracker_display_area_t area{};
    if (failed("display area", tracker_get_display_area(t, &area))) return false;
    // Euclidean distance between two corners, in double to keep the squares precise. The two
    // printed sizes are the distances from corner 0 to corners 1 and 2.
    auto span = [](const tracker_point3_t &a, const tracker_point3_t &b) {
        return std::sqrt(double(b.x - a.x) * (b.x - a.x) + double(b.y - a.y) * (b.y - a.y) +
                         double(b.z - a.z) * (b.z - a.z));
    };
    say("display area: %.1f x %.1f mm, top left at (%.1f, %.1f, %.1f) mm", span(area.corner[0], area.corner[1]),
        span(area.corner[0], area.corner[2]), area.corner[0].x, area.corner[0].y, area.corner[0].z);
    uint64_t clock = 0;
    if (failed("device clock", tracker_timestamp_get(t, &clock))) return false;
    say("device clock: %llu us", static_cast<unsigned long long>(clock));
    return true;
}

bool run_gaze(tracker_t *t, sim_tracker_t *core, gaze_tally &tally, const options &o) {
    if (failed("set frequency", tracker_set_frequencies_output(t, o.rate_hz))) return false;
    unsigned output = 0, paired = 0;
    // Read back, so the line reports the rate the tracker holds rather than the one asked for.
    if (failed("current frequency", tracker_get_frequencies(t, &output, &paired))) return false;
    say("gaze output frequency set to %u Hz; subscribing to gaze for %.1f s", output, o.seconds);

    // Taken before gaze_start, so `wall` covers the subscribe, the counting time and the
    // unsubscribe.
    const auto start = std::chrono::steady_clock::now();
    if (failed("gaze start", tracker_gaze_start(t))) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    if (failed("gaze stop", tracker_gaze_stop(t))) return false;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Records the tracker sent before the stop may still be on their way through the USB stack
    // (a sanitizer build falls behind); wait while they keep coming.
    sim_state_t state{};
    // Waits until the tally has every row the simulation counts as sent. It gives up once a full
    // second passes with no new record, polling every 5 ms.
    uint64_t seen = tally.count();
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        sim_tracker_get_state(core, &state);
        const uint64_t now_seen = tally.count();
        if (now_seen >= state.rows_sent) break;
        if (now_seen != seen) {
            seen = now_seen;
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(1)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A copy taken under one lock, so every figure below comes from the same moment.
    const gaze_summary s = tally.summary();
    say("first %zu gaze samples:", s.kept);
    for (size_t i = 0; i < s.kept; ++i) {
        const gaze_sample &g = s.first[i];
        // Time is shown relative to the first record. Validity below 2 counts as valid, the same
        // rule the tally uses.
        say("  #%zu  t=%lld us (+%.6f s)  left (%.3f, %.3f) %s  right (%.3f, %.3f) %s", i + 1,
            static_cast<long long>(g.timestamp_us), double(g.timestamp_us - s.first_us) / 1e6, double(g.left.x),
            double(g.left.y), g.left_validity < 2 ? "valid" : "invalid", double(g.right.x), double(g.right.y),
            g.right_validity < 2 ? "valid" : "invalid");
    }
    // For example, 2401 records spread over 2,000,000 us give 2400 * 1e6 / 2e6 = 1200 Hz.
    const double device_rate = s.device_rate_hz();
    say("gaze records: %llu received, %llu sent by the tracker, both eyes valid in %llu",
        static_cast<unsigned long long>(s.count), static_cast<unsigned long long>(state.rows_sent),
        static_cast<unsigned long long>(s.both_eyes_valid));
    say("rate: %.1f Hz by the device clock (asked %u Hz); %.1f records per second of host time from subscribe "
        "to unsubscribe (%.2f s)",
        device_rate, o.rate_hz, double(s.count) / wall, wall);
    say("time stamps: %s, %s (longest step %lld us, %.0f us expected)",
        s.out_of_order ? "NOT monotonic" : "monotonic", s.gaps ? "with gaps" : "gap-free",
        static_cast<long long>(s.longest_step_us), 1e6 / o.rate_hz);

    bool ok = true;
    // Each check runs and reports its own failure; `ok` stays false after the first one fails.
    auto check = [&](bool good, const char *what) {
        if (!good) say("FAILED: %s", what);
        ok = ok && good;
    };
    check(s.count >= 2, "fewer than two gaze records arrived");
    check(s.count == state.rows_sent, "records were lost between the tracker and the callback");
    check(s.out_of_order == 0, "time stamps went backwards");
    check(s.gaps == 0, "time stamps have gaps");
    // Allows 1% either way, so at 1200 Hz anything from 1188 to 1212 Hz passes.
    check(std::fabs(device_rate - o.rate_hz) <= 0.01 * o.rate_hz, "the device-clock rate is not the rate asked for");
    return ok;
}

bool run_unplug(usb_rig &rig, tracker_t *t) {
    say("pulling the plug");
    rig.unplug();
    usb_event e{};
    if (!wait_event(rig, USBMAN_EVENT_REMOVED, &e)) {
        say("FAILED: no removal event");
        return false;
    }
    tracker_device_info_t info{};
    // After the removal event, the tracker object must answer with an error instead of device
    // info.
    const tracker_error_t r = tracker_get_device_info(t, &info);
    if (r == TRACKER_ERROR_NO_ERROR) {
        say("FAILED: the tracker still answers after the unplug");
        return false;
    }
    say("tracker: connection lost; device info now gives %s", error_name(r));
    return true;
}

// The steps run in order: plug, connect, device operations, gaze, unplug. Any failure ends the run
// with 1, except a rig that cannot be made at all, which gives 2.
int run(const options &o) {
    sim_profile_t profile;
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    std::snprintf(profile.serial, sizeof profile.serial, "%s", k_serial);
    std::snprintf(profile.name, sizeof profile.name, "demo tracker");

    say("== 1. a simulated USB tracker, found by the USB manager through udev");
    std::string why;
    // The rig is created with the runtime's own vendor and product ids, which are also the ids the
    // manager is started with below.
    std::unique_ptr<usb_rig> rig = usb_rig::create(profile, RUNTIME_USB_VENDOR_ID, RUNTIME_USB_PRODUCT_ID, &why);
    if (!rig) {
        say("FAILED: %s", why.c_str());
        return 2;
    }
    // Started before the plug, so the hot-plug of the tracker reaches it as an added event.
    if (!rig->start_manager(RUNTIME_USB_VENDOR_ID, RUNTIME_USB_PRODUCT_ID, RUNTIME_SERIAL_NUMBER_PATTERN)) {
        say("FAILED: the USB manager did not start");
        return 1;
    }
    say("USB manager started: trackers %04X:%04X with serial \"%s\"", RUNTIME_USB_VENDOR_ID, RUNTIME_USB_PRODUCT_ID,
        RUNTIME_SERIAL_NUMBER_PATTERN);
    say("plugging in tracker %s (operational mode, firmware %s)", profile.serial, profile.firmware);
    rig->plug();
    usb_event added{};
    // An added device that is not in operational mode fails the run as well.
    if (!wait_event(*rig, USBMAN_EVENT_ADDED, &added) || added.device.mode != USBMAN_DEVICE_MODE_OPERATIONAL) {
        say("FAILED: no operational tracker was added");
        return 1;
    }

    say("== 2. the tracker object: connect and negotiate");
    gaze_tally tally(o.rate_hz);
    tracker_config_t config{};
    // The tracker is addressed by the USB URL prefix followed by the manager's device id.
    std::snprintf(config.url, sizeof config.url, "%s%u", TRACKER_USB_URL_PREFIX, added.device.device_id);
    config.user = &tally;
    config.on_gaze_data = on_gaze;
    config.on_notification = on_notification;
    const tracker_log_handler_t log{nullptr, on_tracker_log};
    tracker_holder holder;
    // Rounded up to whole max_align_t units, so the object fits and is aligned; the exact byte
    // count is passed along.
    holder.memory.resize(tracker_object_size() / sizeof(max_align_t) + 1);
    if (failed("tracker_create",
               tracker_create(&holder.tracker, &config, nullptr, &log, holder.memory.data(),
                              holder.memory.size() * sizeof(max_align_t), nullptr, nullptr, nullptr)))
        return 1;
    unsigned version = 0;
    if (failed("protocol version", tracker_get_protocol_version(holder.tracker, &version))) return 1;
    // The version packs major and minor as major << 16 | minor; for example, 0x00010002 prints as
    // 1.2.
    say("tracker %s connected; protocol version %u.%u negotiated", config.url, version >> 16, version & 0xFFFF);

    say("== 3. device operations");
    if (!show_device(holder.tracker, o.rate_hz)) return 1;

    say("== 4. gaze at %u Hz", o.rate_hz);
    if (!run_gaze(holder.tracker, rig->core(), tally, o)) return 1;

    say("== 5. unplug");
    if (!run_unplug(*rig, holder.tracker)) return 1;
    // Destroyed explicitly so that its error is checked; the holder's destructor then finds
    // nothing to do.
    if (failed("tracker_destroy", holder.destroy())) return 1;
    say("tracker object destroyed");
    // Resetting the rig stops the USB manager and ends the simulation, so it must come after the
    // tracker object is gone.
    rig.reset();
    say("USB manager stopped, simulation ended");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    // A refused option ends the program with 2 before the watchdog is armed.
    if (!parse_options(argc, argv, &o)) return 2;
    // Start-up, the operations and the unplug take a few seconds, the counting its time, and a
    // slow (sanitizer) build up to as long again to drain what is in flight.
    arm_watchdog(2 * static_cast<unsigned>(o.seconds) + 25);
    const int result = run(o);
    // A final line that a script can check, after every line from the steps.
    say(result == 0 ? "usb_gaze_demo: OK" : "usb_gaze_demo: FAILED");
    return result;
}
