// Internal state of a simulated tracker, shared by its source files.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_INTERNAL_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_INTERNAL_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/simtracker/sim_bundle.h"
#include "tests/support/simtracker/sim_calibration.h"
#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/simtracker/sim_wire.h"

namespace sim {

// Status words a tracker answers with.
namespace status {
constexpr uint32_t ok = 0;
constexpr uint32_t missing_upgrade = 0x2000040A;
constexpr uint32_t unknown_operation = 0x20000500;
constexpr uint32_t unsupported = 0x20000501;
constexpr uint32_t failed = 0x20000502;
constexpr uint32_t invalid_payload = 0x20000503;
constexpr uint32_t unknown_id = 0x20000504;
constexpr uint32_t extension_required = 0x20000506;
constexpr uint32_t state_error = 0x20000508;
constexpr uint32_t invalid_parameter = 0x20000509;
}  // namespace status

constexpr size_t max_request_payload = 64u << 20;  // larger requests are skipped unread
constexpr size_t max_stream_types = 14;            // stream types 1..13

// One message on its way to the host.
struct outgoing {
    std::vector<uint8_t> bytes;
    uint64_t due_us = 0;  // not before this device time
    bool coalesce = false;
    uint64_t hold_us = 0;
    bool split = false;
    uint64_t split_size = 0;
    sim_output_kind_t kind = SIM_OUTPUT_DATA;  // a whole row says so, for a front end that may drop it
};

struct subscription {
    bool on = false;
    uint32_t rate = 0;      // rows per second
    uint64_t start_us = 0;  // time stamp of row 0
    uint64_t index = 0;     // next row
    uint64_t due() const { return start_us + index * 1000000ull / rate; }
};

struct connection {
    uint32_t id = 0;
    sim_output_fn output = nullptr;
    void *user = nullptr;
    framer input{max_request_payload};
    std::deque<outgoing> ready;
    std::vector<outgoing> delayed;
    std::vector<uint8_t> held;  // coalesced bytes waiting for the next message
    uint64_t held_until = 0;
    bool closing = false;       // the device closes it once the queued output is out
    std::array<subscription, max_stream_types> subs{};
    uint32_t version = 0;  // negotiated on this connection, 0 before the upgrade
    uint32_t rng = 0x9E3779B9u;
};

// The device's own state; everything here is guarded by the tracker mutex.
struct device_model {
    sim_profile_t p{};  // settings as they are now (name, geometry, frequency, modes...)
    uint32_t protocol_version = 0;
    bool calibrating = false;
    bool computed = false;  // a calibration was computed since the last start
    std::vector<calibration_point> points;
    uint32_t calibration_id = 0;
    uint32_t next_calibration_id = 0x51A0;
    std::vector<uint8_t> calibration_block;
    bool paused = false, power_save = false, remote_wake = false, exclusive = false;
    bool low_blink_extension = false;
    std::map<std::string, std::vector<uint8_t>> files;
    uint32_t dumped_images = 0;
    std::map<uint32_t, std::vector<bundle_entry>> bundles; // set by a test, by data selector
    std::string fault_text, warning_text;
};

struct fault_entry {
    uint32_t id;
    sim_fault_t fault;
};

}  // namespace sim

struct sim_tracker {
    sim_profile_t profile{};
    sim_event_fn on_event = nullptr;
    void *event_user = nullptr;
    std::chrono::steady_clock::time_point epoch;

    // Lock order: `mutex` alone; it is never held while a callback runs. It guards every member
    // below except `thread`, which only create and destroy touch.
    mutable std::mutex mutex;
    std::condition_variable wake;       // the tracker thread waits here for work
    std::condition_variable delivered;  // close waits here for a running callback to end
    sim::device_model model;
    std::map<uint32_t, std::unique_ptr<sim::connection>> connections;
    uint32_t next_connection = 1;
    std::vector<sim::fault_entry> faults;
    uint32_t next_fault = 1;
    bool stop = false;
    bool plugged = true;
    bool unplug_pending = false;
    std::vector<sim_event_t> events;
    uint32_t callback_connection = 0;  // connection whose callback runs now, 0 none
    std::map<uint32_t, uint64_t> request_counts;
    struct logged_request {
        uint32_t connection, transaction, operation;
        std::vector<uint8_t> raw;  // header, prefix and payload as the host sent them
    };
    std::vector<logged_request> request_log;
    struct scripted_answer {
        uint32_t status = 0;
        std::vector<uint8_t> fields;
        uint32_t flags = 0;
        uint32_t count = 0;  // 0: until replaced
    };
    std::map<uint32_t, scripted_answer> answers;  // by operation
    sim_custom_command_fn custom = nullptr;
    void *custom_user = nullptr;
    sim_row_observer_fn row_observer = nullptr;
    void *row_observer_user = nullptr;
    uint64_t rows_sent = 0;
    uint64_t last_turn_us = 0;  // clock at the tracker thread's previous turn, 0 before the first
    uint64_t longest_row_delay_us = 0;  // see sim_tracker_take_longest_row_delay_us
    std::thread::id thread_id;
    std::thread thread;
};

namespace sim {

uint64_t clock_us(const sim_tracker &t);

// Queue a message for one connection after applying the fault switches (caller holds the mutex).
void emit(sim_tracker &t, connection &c, uint32_t message_class, std::vector<uint8_t> bytes);
void notify_all(sim_tracker &t, uint32_t id, const writer &fields);

// Answers one complete request (caller holds the mutex).
void dispatch(sim_tracker &t, connection &c, const framer::message &request);

// Streams (caller holds the mutex).
uint32_t stream_id_of(uint32_t type);   // 0 for an unknown type
uint32_t stream_type_of(uint32_t id);   // 0 for an unknown id
// Whether the stream's rows hold an image (eye, clean IR, collection and diagnostics images).
bool carries_pixels(uint32_t type, const sim_profile_t &p);
uint32_t stream_rate(const sim_tracker &t, uint32_t type);
void stream_columns(uint32_t type, const sim_profile_t &p, writer &out);  // list of stcol nodes
void start_stream(sim_tracker &t, connection &c, uint32_t type);
void restart_rates(sim_tracker &t);  // after a frequency change
// A turn that comes this long after the one before follows a stall (the machine held the thread,
// or an output callback blocked): rows due that long ago are skipped.
constexpr uint64_t stall_us = 5000000;
void generate_rows(sim_tracker &t, connection &c, uint64_t now, bool after_stall);
std::vector<uint8_t> build_row(const sim_tracker &t, uint32_t type, uint64_t stamp, uint64_t index);

}  // namespace sim

#endif
