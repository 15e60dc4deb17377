// USB manager internals shared by its entry points and its thread: state, messages, logging.
#ifndef QIVRA_RUNTIME_USB_USBMAN_INTERNAL_H
#define QIVRA_RUNTIME_USB_USBMAN_INTERNAL_H

#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/usbman_dmo.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace usbman {

enum msg_type : uint32_t {
    MSG_QUIT = 0,
    MSG_RESCAN = 1,
    MSG_POWER = 2,
    MSG_CONNECT = 3,
    MSG_DISCONNECT = 4,
    MSG_WRITE = 5,
    MSG_TIMESTAMP = 6,
    MSG_TEXT = 7,
    MSG_PROGRESS = 8,
    // Between the manager thread and a device's worker (see `slot`).
    MSG_CREATED = 9,     // to the manager: the worker made the device-mode object, or failed to
    MSG_ENDED = 10,      // to the manager: the worker let go of the object and ends
    MSG_RECREATE = 11,   // to the worker: the object is made anew (an upgrade tried once more)
    MSG_DROP = 12,       // to the worker: the object goes, the device stays (an upgrade given up)
};

struct msg_request {
    uint32_t type;
    uint32_t device_id;
    uint32_t connection_id;
    uint32_t length;
    void *owner;
    usbman_completion_fn data_fn;
    void *user;
    usbman_completion_fn completion;
    const uint8_t *bytes;
};

struct msg_text {
    uint32_t type;
    uint32_t kind, status, device_id, connection_id;
    char text[256];
    uint32_t length;   // at most 255
};

struct msg_power {
    uint32_t type;
    uint32_t event;   // 0 sleep, 1 resume
};

struct slot;

// MSG_CREATED and MSG_ENDED: what a worker tells the manager of its slot.
struct msg_slot {
    uint32_t type;
    uint32_t made;                // MSG_CREATED: 1 when the object was made
    dmo_create_result_t result;   // MSG_CREATED: the creation's answer
    slot *s;
};

// An operational tracker met again after its upgrade: whether the worker checks the version it
// came back with, against what, and what it found (for the manager's error line).
struct version_check {
    bool wanted;
    uint32_t attempts;                  // the upgrade's downloads so far
    char version[USBMAN_TEXT_SIZE];     // the package's
    char found[SCP_TEXT_SIZE];          // set by the worker: the tracker's other version, or empty
};

// One opened device. Its device-mode object is made, asked and destroyed on a worker thread of
// its own, so that one tracker's slow takeover or slow answers hold no other tracker; the
// manager thread keeps the table, the reports and the upgrade follow-up. The fields up to the
// messages are set before the worker starts and read by both (`check.found` the worker sets
// before it answers); `object` and `made` are the worker's; the rest the manager's. The worker's
// answers come as messages, which order what each side wrote before them.
struct slot {
    pul_device_t device;
    pul_handle_t *handle;
    const usbman_device_type_t *type;
    uint32_t device_id;
    bool create;                 // false: given up at arrival, the worker makes no object
    version_check check;
    sif_ctx *sif;
    tmq_queue *queue;
    sif_thread *thread;
    void *created_msg, *ended_msg, *leave_msg;   // taken at arrival: the worker's end cannot fail

    dmo_ops_t *object;           // worker: null once the tracker's upgrade was given up
    dmo_create_result_t made;    // worker: the last creation's answer

    bool used;                   // manager: the record holds a device whose worker runs
    bool created;                // its first creation answered
    bool retired;                // out of the table: its worker ends, then it is reported removed
    dmo_create_result_t result;  // the first creation's answer (report 1: reported added)
    bool left;           // upgrade mode: the download finished and the leave request went out
    bool given_up;       // upgrade mode: no more downloads for this plug; not reported
    bool sent_back_seen; // operational: its upgrade-mode return came before its creation answered
};

// Workers at most: one queue of the context is the manager's; a slot's record stays in use
// after its removal until its worker has ended.
constexpr uint32_t k_max_workers = TMQ_MAX_QUEUES - 1;

// One tracker's upgrade, followed by serial number while the tracker re-enumerates.
struct upgrade_watch {
    bool used;
    bool sent_back;                         // its operational form sent it into upgrade mode again
    uint16_t vendor_id;
    char serial[64];
    char version[USBMAN_TEXT_SIZE];         // the package's
    uint32_t attempts;                      // downloads started since it was plugged in
    uint32_t limit_ms;                      // to come back operational
    uint64_t deadline_us;                   // 0: nothing awaited
};

struct state {
    // Serialises whole starts and stops (a start must not overlap a stop that is still joining).
    // Lock order: lifecycle_lock, then post_lock.
    std::mutex lifecycle_lock;
    // Guards `started` against the posting request functions: requests post under the shared
    // lock, stop clears the flag under the exclusive lock, so no post can reach a queue that
    // stop is about to destroy.
    std::shared_mutex post_lock;
    bool started = false;

    usbman_event_fn on_event = nullptr;
    void *event_user = nullptr;
    usbman_query_fn query = nullptr;
    void *query_user = nullptr;
    usbman_log_fn log = nullptr;
    void *log_user = nullptr;
    usbman_device_type_t types[USBMAN_MAX_TYPES] = {};
    uint32_t type_count = 0;
    pul_vendor_filter_t vendors = {};
    uint32_t next_device_id = USBMAN_FIRST_DEVICE_ID;

    sif_ctx *sif = nullptr;
    tmq_ctx *tmq = nullptr;
    tmq_queue *queue = nullptr;
    sif_event *power_event = nullptr;
    sif_thread *thread = nullptr;
    void *quit_msg = nullptr;          // allocated at start so that stop cannot fail to post
    std::atomic<bool> rescan_pending{false};
    // Set by usbman_stop_soon and by the stop before it posts its message: the manager thread
    // may be reading past a killed host's stream at an arrival and sees no message until that
    // ends. Cleared by a start.
    std::atomic<bool> stop_asked{false};
    bool asleep = false;

    slot *slots[USBMAN_MAX_DEVICES] = {};   // the table, in attachment order
    uint32_t slot_count = 0;
    slot records[k_max_workers] = {};      // the slots' memory; in use until the worker ended
    uint32_t workers = 0;                  // records in use
    upgrade_watch watches[USBMAN_MAX_DEVICES] = {};
};

extern state g;

void log_line(int level, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define USBMAN_LOG(level, ...) ::usbman::log_line((level), __LINE__, __func__, __VA_ARGS__)

int manager_thread_func(sif_thread *thread, const char *name, void *user);
void report(uint32_t kind, uint32_t device_id, const pul_device_t &d, uint32_t mode);
slot *find_slot(uint32_t device_id);
uint32_t msg_type_of(const void *message);
void complete_request(const msg_request &m, uint32_t status);   // a request answered without its object

// A device's worker; all but `create_object` are called on the manager thread.
// `worker_take_record` gives a cleared record for a device about to be opened (null when every
// one is in use); `worker_start` starts the worker of the opened device (false: give the record
// back with `worker_free`, as once the worker ended); `post_to_worker` sends it a bare message.
dmo_ops_t *create_object(slot &s, const usbman_device_type_t *type);
slot *worker_take_record();
bool worker_start(slot &s);
void worker_free(slot &s);
bool post_to_worker(slot &s, uint32_t type);

// Upgrade follow-up, on the manager thread but for `upgrade_create`. `upgrade_prepare` takes a
// new slot before its worker starts (false with `given_up` set: no more downloads, keep the slot
// unreported); `upgrade_create` makes the object on the worker as prepared; `upgrade_added` sees
// the slot once its first creation answered with `report` (also a slot gone meanwhile, never
// reported); `upgrade_not_served` a slot that was not reported
// (its creation failed or it went first); `upgrade_not_made_again` a slot whose object was not
// made anew for one more download; `upgrade_leaving` a slot that a scan no longer finds,
// before it goes.
bool upgrade_prepare(slot &s);
dmo_ops_t *upgrade_create(slot &s);
void upgrade_added(const slot &s, uint32_t report);
void upgrade_not_served(const slot &s);
void upgrade_not_made_again(slot &s);   // a download tried once more found no object: given up
void upgrade_leaving(const slot &s);
void upgrade_progress(uint32_t device_id, uint32_t mode);
uint64_t upgrade_next_deadline_us();   // 0: none
void upgrade_check_deadlines();
void sink(const usbman_completion_t *record);
void hotplug();

}  // namespace usbman

#endif
