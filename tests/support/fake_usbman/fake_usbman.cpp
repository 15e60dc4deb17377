// Fake USB manager: one worker thread running requests in order, a registry of fake devices.
#include "tests/support/fake_usbman/fake_usbman.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

namespace fake_usbman {
namespace {

// Runs posted tasks one at a time on a single worker thread, in posting order, and keeps the
// id-to-device registry behind its own lock so that lookups never wait for a running task.
class manager {
public:
    // The worker starts as soon as the manager is built.
    manager() : worker_([this] { run(); }) {}
    // Sets the stop flag and joins the worker, which first drains every queued task, because run
    // only returns once the queue is empty.
    ~manager() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    // Tasks may post further tasks: run drops lock_ while a task executes, so this does not
    // deadlock.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> g(lock_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    void add(device *d) {
        std::lock_guard<std::mutex> g(registry_lock_);
        // A second device with the same id replaces the first in the registry.
        devices_[d->id()] = d;
    }
    void remove(device *d) {
        std::lock_guard<std::mutex> g(registry_lock_);
        auto it = devices_.find(d->id());
        // Erases only when the entry still points at this device, so destroying an older device
        // that was replaced under the same id leaves the newer one registered.
        if (it != devices_.end() && it->second == d) devices_.erase(it);
    }
    device *find(uint32_t id) {
        std::lock_guard<std::mutex> g(registry_lock_);
        auto it = devices_.find(id);
        return it == devices_.end() ? nullptr : it->second;
    }

private:
    // Returns only when stopping and the queue is empty. For example, with stopping set and two
    // tasks queued, both still run before the thread exits.
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            cv_.wait(g, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs unlocked so that it can call post, and so that post callers are not
            // blocked for its whole duration.
            g.unlock();
            task();
            g.lock();
        }
    }
    std::mutex lock_; // guards tasks_ and stopping_
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::mutex registry_lock_; // guards devices_
    std::map<uint32_t, device *> devices_;
    std::thread worker_;
};

// A function-local static, built on first use with thread-safe initialisation. All request
// functions, devices and flush share this single instance.
manager &the_manager() {
    static manager m;
    return m;
}

// The completion record lives on this stack frame, so the pointer handed to fn is valid only
// during the call.
void complete(usbman_completion_fn fn, uint32_t kind, uint32_t status, uint32_t device_id, uint32_t connection,
              void *user, const void *data, uint32_t length) {
    usbman_completion_t r{kind, status, device_id, connection, user, data, length};
    fn(&r);
}

// A zero delay skips the sleep entirely.
void pause(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Lets the manager-thread code and the C request functions reach a device's protected state. Each
// plan getter copies the plan under lock_, so a request acts on one consistent snapshot even if
// the test changes plans concurrently.
struct device::access {
    static plan connect_plan(device &d) {
        std::lock_guard<std::mutex> g(d.lock_);
        return d.connect_;
    }
    static plan disconnect_plan(device &d) {
        std::lock_guard<std::mutex> g(d.lock_);
        return d.disconnect_;
    }
    static plan write_plan(device &d) {
        std::lock_guard<std::mutex> g(d.lock_);
        return d.write_;
    }
    static plan timestamp_plan(device &d) {
        std::lock_guard<std::mutex> g(d.lock_);
        return d.timestamp_;
    }

    // The connect request, run on the manager thread. It pauses for the plan's delay, counts the
    // attempt, and only then decides between failure and opening the connection.
    static void connect(uint32_t id, void *owner, usbman_completion_fn data_fn, void *user, usbman_completion_fn done) {
        device *d = the_manager().find(id);
        if (!d) return complete(done, USBMAN_COMPLETION_CONNECT, USBMAN_STATUS_NO_DEVICE, id, 0, user, nullptr, 0);
        const plan p = connect_plan(*d);
        pause(p.delay_ms);
        {
            std::lock_guard<std::mutex> g(d->lock_);
            // Counted before any failure check, so connect_count includes failed attempts.
            ++d->connects_;
        }
        // on_open runs only when the plan's status is OK. A non-OK plan status is reported as it
        // stands; when the plan is OK but on_open refuses, the status becomes
        // USBMAN_STATUS_FAILED. Either way the connection id is 0.
        if (p.status != USBMAN_STATUS_OK || !d->on_open())
            return complete(done, USBMAN_COMPLETION_CONNECT, p.status ? p.status : uint32_t(USBMAN_STATUS_FAILED), id, 0, user,
                            nullptr, 0);
        uint32_t connection;
        {
            std::lock_guard<std::mutex> g(d->lock_);
            d->open_ = true;
            d->owner_ = owner;
            d->data_fn_ = data_fn;
            // Connection ids start at 100 and grow by one for each successful connect on this
            // device, so the first is 100 and the second 101.
            connection = d->connection_id_ = d->next_connection_++;
        }
        complete(done, USBMAN_COMPLETION_CONNECT, USBMAN_STATUS_OK, id, connection, user, nullptr, 0);
    }

    // Closes the connection and tells its owner, as the manager does on disconnect and loss.
    static bool close(device &d, uint32_t connection) {
        // on_close runs before the check, outside lock_, so the hook runs even when the connection
        // no longer matches.
        d.on_close();
        std::lock_guard<std::mutex> g(d.lock_);
        if (!d.open_ || d.connection_id_ != connection) return false;
        d.open_ = false;
        usbman_completion_t r{USBMAN_COMPLETION_DISCONNECTED, 0, d.id_, connection, d.owner_, nullptr, 0};
        // The disconnect notice goes through the owner's data callback with the owner pointer as
        // user, while lock_ is held.
        d.data_fn_(&r);
        return true;
    }

    // Reports USBMAN_STATUS_FAILED with connection 0 when the id given is not the open connection,
    // for example after a lose has already closed it.
    static void disconnect(uint32_t id, uint32_t connection, void *user, usbman_completion_fn done) {
        device *d = the_manager().find(id);
        if (!d) return complete(done, USBMAN_COMPLETION_DISCONNECTED, USBMAN_STATUS_NO_DEVICE, id, 0, user, nullptr, 0);
        const plan p = disconnect_plan(*d);
        pause(p.delay_ms);
        if (p.status != USBMAN_STATUS_OK)
            return complete(done, USBMAN_COMPLETION_DISCONNECTED, p.status, id, 0, user, nullptr, 0);
        const bool closed = close(*d, connection);
        complete(done, USBMAN_COMPLETION_DISCONNECTED, closed ? USBMAN_STATUS_OK : USBMAN_STATUS_FAILED, id,
                 closed ? connection : 0, user, nullptr, 0);
    }

    // The posted lambda keeps only the bytes pointer, so the caller's buffer must stay valid until
    // this completion runs.
    static void write(uint32_t id, uint32_t connection, const uint8_t *bytes, uint32_t length, void *user,
                      usbman_completion_fn done) {
        device *d = the_manager().find(id);
        if (!d) return complete(done, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_NO_DEVICE, id, 0, user, bytes, 0);
        const plan p = write_plan(*d);
        pause(p.delay_ms);
        bool open;
        {
            std::lock_guard<std::mutex> g(d->lock_);
            // Bytes are recorded and counted only for the open, matching connection under an OK
            // plan.
            open = d->open_ && d->connection_id_ == connection;
            if (open && p.status == USBMAN_STATUS_OK) {
                d->written_.insert(d->written_.end(), bytes, bytes + length);
                ++d->writes_;
            }
        }
        // A non-OK plan status wins over a closed connection. Failed writes echo the buffer
        // pointer with length 0.
        if (p.status != USBMAN_STATUS_OK) return complete(done, USBMAN_COMPLETION_WRITE, p.status, id, connection, user, bytes, 0);
        if (!open) return complete(done, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_NO_CONNECTION, id, 0, user, bytes, 0);
        // on_write runs outside lock_, before the completion is reported.
        d->on_write(bytes, length);
        complete(done, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_OK, id, connection, user, bytes, length);
    }

    static void timestamp(uint32_t id, void *user, usbman_completion_fn done) {
        device *d = the_manager().find(id);
        if (!d) return complete(done, USBMAN_COMPLETION_TIMESTAMP, USBMAN_STATUS_NO_DEVICE, id, 0, user, nullptr, 0);
        const plan p = timestamp_plan(*d);
        pause(p.delay_ms);
        // The time is passed as 8 bytes pointing at this local, valid only during the completion
        // call. The plan status goes out as it stands, even when it is not OK.
        const uint64_t time = d->clock_us();
        complete(done, USBMAN_COMPLETION_TIMESTAMP, p.status, id, 0, user, &time, 8);
    }

    // Only a registered device whose chosen plan has refuse set is refused. An unknown id is
    // posted and later completes with USBMAN_STATUS_NO_DEVICE.
    static bool refused(uint32_t id, plan (*which)(device &)) {
        device *d = the_manager().find(id);
        return d && which(*d).refuse;
    }
};

// Registration happens in the constructor, so a device is findable from the moment it exists until
// its destructor runs.
device::device(uint32_t id) : id_(id) { the_manager().add(this); }
device::~device() { the_manager().remove(this); }

void device::set_connect(plan p) {
    std::lock_guard<std::mutex> g(lock_);
    connect_ = p;
}
void device::set_disconnect(plan p) {
    std::lock_guard<std::mutex> g(lock_);
    disconnect_ = p;
}
void device::set_write(plan p) {
    std::lock_guard<std::mutex> g(lock_);
    write_ = p;
}
// Sets the time returned by the base clock_us. Subclasses that override clock_us ignore it.
void device::set_timestamp(plan p, uint64_t device_time_us) {
    std::lock_guard<std::mutex> g(lock_);
    timestamp_ = p;
    time_ = device_time_us;
}

// Runs on the caller's thread with lock_ held across the owner's callback, so deliveries and
// closes of one device are serialised. The callback must not call any method of this device that
// takes lock_, because std::mutex is not recursive.
bool device::deliver(const void *bytes, size_t length) {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return false;
    usbman_completion_t r{USBMAN_COMPLETION_DATA, 0, id_, connection_id_, owner_, bytes, static_cast<uint32_t>(length)};
    data_fn_(&r);
    ++delivered_;
    return true;
}

void device::lose() {
    uint32_t connection;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The connection id is taken now. If a new connection opens before the posted close runs,
        // the ids differ and close sends no notice.
        connection = connection_id_;
    }
    // The task captures this, so the device must outlive it.
    the_manager().post([this, connection] { access::close(*this, connection); });
}

bool device::is_open() {
    std::lock_guard<std::mutex> g(lock_);
    return open_;
}
std::vector<uint8_t> device::written() {
    std::lock_guard<std::mutex> g(lock_);
    return written_;
}
size_t device::write_count() {
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
}
size_t device::delivered_count() {
    std::lock_guard<std::mutex> g(lock_);
    return delivered_;
}
size_t device::connect_count() {
    std::lock_guard<std::mutex> g(lock_);
    return connects_;
}

sim_device::sim_device(uint32_t id, sim_tracker_t *tracker) : device(id), tracker_(tracker) {}

// Closes a tracker connection still open at destruction. The base destructor then unregisters the
// device.
sim_device::~sim_device() {
    std::lock_guard<std::mutex> g(sim_lock_);
    if (connection_) sim_tracker_close(tracker_, connection_);
}

bool sim_device::on_open() {
    std::lock_guard<std::mutex> g(sim_lock_);
    // The tracker reports output through output, with this as its user pointer, and stores the
    // connection id in connection_.
    return sim_tracker_open(tracker_, output, this, &connection_) == SIM_ERROR_NONE;
}

// Takes and clears the id under sim_lock_, then closes outside it. A second call finds 0 and does
// nothing.
void sim_device::on_close() {
    uint32_t c;
    {
        std::lock_guard<std::mutex> g(sim_lock_);
        c = connection_;
        connection_ = 0;
    }
    if (c) sim_tracker_close(tracker_, c);
}

void sim_device::on_write(const uint8_t *bytes, size_t length) {
    uint32_t c;
    {
        std::lock_guard<std::mutex> g(sim_lock_);
        c = connection_;
    }
    // Host writes reach the tracker only while a tracker connection exists. The input call is made
    // outside sim_lock_.
    if (c) sim_tracker_input(tracker_, c, bytes, length);
}

// Every kind other than SIM_OUTPUT_CLOSED is handed to the host as one data record. A close clears
// connection_ first, so the later on_close from lose does not close the tracker connection again,
// then queues the loss notice.
void sim_device::output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size) {
    auto *self = static_cast<sim_device *>(user);
    if (kind != SIM_OUTPUT_CLOSED) {
        self->deliver(data, size);
        return;
    }
    {
        std::lock_guard<std::mutex> g(self->sim_lock_);
        self->connection_ = 0;
    }
    self->lose();
}

// Because the worker runs tasks in order, the marker task runs only after every earlier task has
// finished. Calling flush from a task on the manager thread would wait forever on itself. The
// stack locals are safe because flush does not return until the marker has run.
void flush() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    the_manager().post([&] {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

namespace {
// One lock covers the start record, both counters and the fail flag, so usbman_start checks and
// updates them atomically.
std::mutex g_start_lock; // guards the four below
start_record g_start;
size_t g_starts = 0, g_stops = 0;
bool g_fail_start = false;
}  // namespace

std::atomic<bool> g_stop_asked{false};

start_record last_start() {
    std::lock_guard<std::mutex> g(g_start_lock);
    return g_start;
}
size_t start_count() {
    std::lock_guard<std::mutex> g(g_start_lock);
    return g_starts;
}
size_t stop_count() {
    std::lock_guard<std::mutex> g(g_start_lock);
    return g_stops;
}
void fail_next_start(bool fail) {
    std::lock_guard<std::mutex> g(g_start_lock);
    g_fail_start = fail;
}

// The started flag is checked twice. The first check gives the caller its answer. The second, on
// the manager thread, drops an event whose task runs after usbman_stop, which flushes, so no event
// reaches the callback once stop has returned.
bool post_event(uint32_t kind, const usbman_device_event_t &event) {
    {
        std::lock_guard<std::mutex> g(g_start_lock);
        if (!g_start.started) return false;
    }
    the_manager().post([kind, event] {
        usbman_event_fn fn = nullptr;
        void *user = nullptr;
        {
            std::lock_guard<std::mutex> g(g_start_lock);
            if (!g_start.started) return;
            fn = g_start.on_event;
            user = g_start.event_user;
        }
        // The callback is called outside g_start_lock, with a pointer to the lambda's own copy of
        // the event.
        if (fn) fn(kind, user, &event);
    });
    return true;
}

// The product id depends only on whether mode is USBMAN_DEVICE_MODE_UPGRADE.
usbman_device_event_t device_event(uint32_t device_id, uint32_t mode, const char *serial) {
    usbman_device_event_t e{};
    e.device_id = device_id;
    e.vendor_id = 0x3A7C;
    e.product_id = mode == USBMAN_DEVICE_MODE_UPGRADE ? 0x0102 : 0x0120;
    e.mode = mode;
    // e starts zeroed and at most size-1 bytes are copied, so serial always ends in a terminator.
    // Longer serials are cut short.
    std::strncpy(e.serial, serial, sizeof e.serial - 1);
    return e;
}

}  // namespace fake_usbman

using fake_usbman::device;

extern "C" {

bool usbman_start(usbman_event_fn on_event, usbman_query_fn query, void *query_user, usbman_log_fn log,
                  void *log_user, void *event_user, const usbman_type_table_t *table) {
    using namespace fake_usbman;
    // Every call is counted, including failed ones, before any check.
    std::lock_guard<std::mutex> g(g_start_lock);
    ++g_starts;
    // Fails when a failure is requested, when already started, when no table is given, or when the
    // table has more entries than USBMAN_MAX_TYPES. The entries are copied, so the caller's table
    // need not outlive the call.
    if (g_fail_start || g_start.started || !table || table->count > USBMAN_MAX_TYPES) return false;
    // A successful start clears any earlier stop request.
    g_stop_asked = false;
    g_start = start_record{true, on_event, query, query_user, log, log_user, event_user,
                           std::vector<usbman_device_type_t>(table->entries, table->entries + table->count)};
    return true;
}

// As the real manager's: set by a stop on its way, cleared by a start; a tracker being created
// looks at it to give up a handshake the stop would otherwise wait out.
void usbman_stop_soon(void) { fake_usbman::g_stop_asked = true; }

// Reads the flag set by usbman_stop_soon.
bool usbman_stop_asked(void) { return fake_usbman::g_stop_asked; }

int usbman_stop(void) {
    using namespace fake_usbman;
    bool was;
    {
        std::lock_guard<std::mutex> g(g_start_lock);
        ++g_stops;
        // Returns 1 only for the call that actually stopped a started manager; stopping twice
        // gives 1 and then 0.
        was = g_start.started;
        g_start.started = false;
    }
    // Like the real manager, which joins its thread: no event callback runs after this returns.
    flush();
    return was ? 1 : 0;
}

int usbman_connect(uint32_t device_id, void *owner, usbman_completion_fn data_fn, void *user, usbman_completion_fn completion) {
    // Argument checks come before the refusal check, so a bad argument is reported even for a
    // device whose plan refuses.
    if (!data_fn || !completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    if (device::access::refused(device_id, device::access::connect_plan)) return USBMAN_REQUEST_POST_FAILED;
    fake_usbman::the_manager().post(
        [=] { device::access::connect(device_id, owner, data_fn, user, completion); });
    return USBMAN_REQUEST_POSTED;
}

int usbman_disconnect(uint32_t device_id, uint32_t connection_id, void *user, usbman_completion_fn completion) {
    if (!completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    if (device::access::refused(device_id, device::access::disconnect_plan)) return USBMAN_REQUEST_POST_FAILED;
    fake_usbman::the_manager().post([=] { device::access::disconnect(device_id, connection_id, user, completion); });
    return USBMAN_REQUEST_POSTED;
}

int usbman_write(uint32_t device_id, uint32_t connection_id, const uint8_t *bytes, uint32_t length, void *user,
                 usbman_completion_fn completion) {
    // A null buffer or a zero length is rejected before anything is posted.
    if (!completion || !bytes || length == 0) return USBMAN_REQUEST_BAD_ARGUMENT;
    if (device::access::refused(device_id, device::access::write_plan)) return USBMAN_REQUEST_POST_FAILED;
    fake_usbman::the_manager().post(
        [=] { device::access::write(device_id, connection_id, bytes, length, user, completion); });
    return USBMAN_REQUEST_POSTED;
}

int usbman_timestamp(uint32_t device_id, void *user, usbman_completion_fn completion) {
    if (!completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    if (device::access::refused(device_id, device::access::timestamp_plan)) return USBMAN_REQUEST_POST_FAILED;
    // Refused, like the other requests, only by a registered device's plan.
    fake_usbman::the_manager().post([=] { device::access::timestamp(device_id, user, completion); });
    return USBMAN_REQUEST_POSTED;
}

}  // extern "C"
