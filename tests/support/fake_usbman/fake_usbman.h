// Link-time fake of the USB manager's request functions for tests of code above the USB layer.
//
// usbman_connect, usbman_disconnect, usbman_write and usbman_timestamp post to one fake manager
// thread that runs requests in posting order and completes each once, as the real manager does.
// A request for an id with no registered device completes with USBMAN_STATUS_NO_DEVICE.
// Devices deliver received bytes on the caller's thread (the reader-thread role) and connection-lost
// notices on the manager thread. A device must outlive every request made to it.
#ifndef QIVRA_TESTS_SUPPORT_FAKE_USBMAN_FAKE_USBMAN_H
#define QIVRA_TESTS_SUPPORT_FAKE_USBMAN_FAKE_USBMAN_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/usb/usb_manager.h"
#include "tests/support/simtracker/sim_tracker.h"

namespace fake_usbman {

// How the fake completes one kind of request.
struct plan {
    bool refuse = false;       // the request function returns USBMAN_REQUEST_POST_FAILED
    uint32_t status = USBMAN_STATUS_OK;
    uint32_t delay_ms = 0;     // the manager thread sleeps this long before completing
};

class device {
public:
    explicit device(uint32_t id);
    virtual ~device();
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    uint32_t id() const { return id_; }
    void set_connect(plan p);
    void set_disconnect(plan p);
    void set_write(plan p);
    void set_timestamp(plan p, uint64_t device_time_us);

    // Device to host: bytes as one data record, on this thread; false when no connection is open.
    bool deliver(const void *bytes, size_t length);
    // The device drops the connection: a connection-lost notice on the manager thread.
    void lose();

    bool is_open();
    std::vector<uint8_t> written();       // every byte the host wrote, in order
    size_t write_count();
    size_t delivered_count(); // records handed to the owner by deliver
    size_t connect_count();

    // Hooks for subclasses; run on the manager thread. on_open returning false fails the connect.
    virtual bool on_open() { return true; }
    virtual void on_close() {}
    virtual void on_write(const uint8_t *bytes, size_t length) {}
    virtual uint64_t clock_us() { return time_; }

    struct access;

protected:
    uint32_t id_;
    std::mutex lock_; // guards everything below; held while data is delivered
    plan connect_{}, disconnect_{}, write_{}, timestamp_{};
    uint64_t time_ = 0;
    bool open_ = false;
    uint32_t connection_id_ = 0;
    uint32_t next_connection_ = 100;
    void *owner_ = nullptr;
    usbman_completion_fn data_fn_ = nullptr;
    std::vector<uint8_t> written_;
    size_t writes_ = 0;
    size_t delivered_ = 0;
    size_t connects_ = 0;
};

// A device whose other end is a simulated tracker core, carried in-process.
class sim_device : public device {
public:
    sim_device(uint32_t id, sim_tracker_t *tracker);
    ~sim_device() override;
    sim_tracker_t *tracker() { return tracker_; }

    bool on_open() override;
    void on_close() override;
    void on_write(const uint8_t *bytes, size_t length) override;
    uint64_t clock_us() override { return sim_tracker_clock_us(tracker_); }

private:
    static void output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size);
    sim_tracker_t *tracker_;
    std::mutex sim_lock_; // guards connection_
    uint32_t connection_ = 0;
};

// Waits until every request posted so far has completed.
void flush();

// What usbman_stop_asked answers: set by usbman_stop_soon, cleared by usbman_start.
extern std::atomic<bool> g_stop_asked;

// usbman_start and usbman_stop. Start keeps a copy of the device-type table and the callbacks;
// while started, post_event hands a device event to the owner's callback on the manager thread, as
// the real manager does. Stop returns 1 when it stopped a started manager and, like the real one,
// returns only after every callback it allowed has ended.
struct start_record {
    bool started = false;
    usbman_event_fn on_event = nullptr;
    usbman_query_fn query = nullptr;
    void *query_user = nullptr;
    usbman_log_fn log = nullptr;
    void *log_user = nullptr;
    void *event_user = nullptr;
    std::vector<usbman_device_type_t> table;
};
start_record last_start();                 // what the last successful start was given
size_t start_count();                      // calls of usbman_start, failed ones included
size_t stop_count();                       // calls of usbman_stop
void fail_next_start(bool fail);           // the next starts fail (false) until cleared
// Posts a device event (USBMAN_EVENT_ADDED, _REMOVED, _OPEN_FAILED); false when not started.
bool post_event(uint32_t kind, const usbman_device_event_t &event);
usbman_device_event_t device_event(uint32_t device_id, uint32_t mode, const char *serial = "KX9Q1-0001");

}  // namespace fake_usbman

#endif
