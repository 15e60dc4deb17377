// USB manager internals shared by its entry points and its thread: state, messages, logging.
#ifndef QIVRA_RUNTIME_USB_USBMAN_INTERNAL_H
#define QIVRA_RUNTIME_USB_USBMAN_INTERNAL_H

#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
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

struct slot {
    pul_device_t device;
    pul_handle_t *handle;
    const usbman_device_type_t *type;
    dmo_ops_t *object;   // null once the tracker's upgrade was given up
    dmo_create_result_t result;
    uint32_t device_id;
    bool left;           // upgrade mode: the download finished and the leave request went out
    bool given_up;       // upgrade mode: no more downloads for this plug; not reported
};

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

    slot slots[USBMAN_MAX_DEVICES] = {};
    uint32_t slot_count = 0;
    upgrade_watch watches[USBMAN_MAX_DEVICES] = {};
};

extern state g;

void log_line(int level, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define USBMAN_LOG(level, ...) ::usbman::log_line((level), __LINE__, __func__, __VA_ARGS__)

int manager_thread_func(sif_thread *thread, const char *name, void *user);
void report(uint32_t kind, uint32_t device_id, const pul_device_t &d, uint32_t mode);
dmo_ops_t *create_object(slot &s);
slot *find_slot(uint32_t device_id);

// Upgrade follow-up, all on the manager thread. `upgrade_create` creates a new slot's object (null
// with `given_up` set: no more downloads, keep the slot unreported); `upgrade_added` sees the slot
// once appended; `upgrade_leaving` sees a slot that a scan no longer finds, before it goes.
dmo_ops_t *upgrade_create(slot &s);
void upgrade_added(const slot &s);
void upgrade_leaving(const slot &s);
void upgrade_progress(uint32_t device_id, uint32_t mode);
uint64_t upgrade_next_deadline_us();   // 0: none
void upgrade_check_deadlines();
void sink(const usbman_completion_t *record);
void hotplug();

}  // namespace usbman

#endif
