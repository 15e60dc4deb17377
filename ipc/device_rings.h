// What a device's rings do with dropped and removed entries, the release of the memory a message
// owns, and the receivers that copy platform-module results into response messages.
#ifndef QIVRA_IPC_DEVICE_RINGS_H
#define QIVRA_IPC_DEVICE_RINGS_H

#include "foundation/qivra_build.h"

#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "ipc/circular_buffer.h"
#include "ipc/platmod.h"
#include "ipc/zozo.h"

// Bulky requests (log and image retrievals) a device has taken and not yet run, each in a
// message of its own outside the pool: waiting their turn behind one another, they hold nothing
// that other clients' requests need to be decoded. A user has at most `device_bulky_per_user` of
// them on a device, so one user's flood of retrievals cannot take every place; a request with no
// place is refused (not available) and may be asked again once earlier ones are answered. Four
// per user lets a few applications of one user fetch logs or images side by side; sixteen places
// serve four users at their limit, and the requests held behind them (a client's later requests
// wait behind its retrieval, three at most) stay well inside the requests' share of the pool.
constexpr int device_bulky_per_user = 4;
constexpr int device_bulky_places = 16;

struct device_bulky_store_t {
    sif_mutex *mutex; // guards `taken` and `users`
    bool taken[device_bulky_places];
    uint32_t users[device_bulky_places];
    prp_message_t messages[device_bulky_places]; // in the hands of whoever took them
};

bool device_is_bulky(const prp_message_t *request);
// A place for a bulky request of `user`: a copy of `request` in a message of the store (the copy
// owns the request's parts from then on), or null when the user has its share or the store is
// full.
prp_message_t *device_bulky_keep(device_bulky_store_t *store, uint32_t user, const prp_message_t *request);
// Whether `message` is one of the store's.
bool device_bulky_holds(const device_bulky_store_t *store, const prp_message_t *message);

// The part of a device its ring callbacks use; the device hands it to every ring as the user
// pointer. A null owner makes every callback do nothing.
struct device_ring_owner_t {
    const zozo_log_t *log;          // the device's log hooks
    const char *tag;                // the device id, the tag of its log lines
    zozo_custom_alloc_t allocator;  // the server's allocator
    circular_buffer_t *pool;        // the device's message pool
    device_bulky_store_t *bulky;    // where the store's messages go back to (may be null)
};

// Frees every block `message` owns (chosen by operation and id, each block freed when its
// pointer and size are set) and re-initialises it, in one step, so no message ever keeps a
// pointer to a freed block. Null message or allocator: nothing.
void release_message_payload(prp_message_t *message, const zozo_custom_alloc_t *allocator);

// A copy of `size` bytes at `data` from `allocator`: null when there is nothing to copy, the size
// does not fit in memory or the allocation fails. The owner gives it back with
// `device_free_block`, which takes null too.
void *device_copy_block(const zozo_custom_alloc_t *allocator, const void *data, uint64_t size);
void device_free_block(const zozo_custom_alloc_t *allocator, const void *block);

// Puts a message back into the owner's pool with the handle {-1, -1} (a message of the bulky
// store back into its place): released first when it owns its payload, only re-initialised when
// it still points into a receive buffer. `what`
// names the message in "Failed to return message (<what>) to message pool" when the pool
// refuses it (null: "Failed to return message to message pool").
void return_message_to_pool(const device_ring_owner_t *owner, prp_message_t *message,
                            bool owns_payload, const char *what);

// Discard callbacks: one warning each, tagged with the device id.
void on_discarded_message_pool(const client_message_t *entry, void *owner);
void on_discarded_subscription(const client_message_t *entry, void *owner);
void on_discarded_request(const client_message_t *entry, void *owner);
void on_discarded_response(const client_message_t *entry, void *owner);
void on_discarded_timesync_request(const client_message_t *entry, void *owner);
void on_discarded_timesync_response(const client_message_t *entry, void *owner);
void on_discarded_invalid_handle(const client_message_t *entry, void *owner);

// Remove callbacks: the entry's message goes back to the pool, released and re-initialised.
void on_removed_subscription(const client_message_t *entry, void *owner);
void on_removed_request(const client_message_t *entry, void *owner);
void on_removed_response(const client_message_t *entry, void *owner);
void on_removed_timesync_request(const client_message_t *entry, void *owner);
void on_removed_timesync_response(const client_message_t *entry, void *owner);

// Context of the result receivers: the allocator the copies come from and the response to fill.
struct response_receiver_context_t {
    const zozo_custom_alloc_t *allocator;
    prp_command_response_t *response;
};

// Custom-command answer: INTERNAL with no answer unless the bytes are copied (or the size is 0).
void custom_command_receiver(const void *data, uint32_t size, void *context);
// Diagnostic images: at most the response's 32, each copied with its name cut to 9 characters;
// an image whose copy cannot be made is left out of the list and the count.
void diagnostic_images_receiver(const platmod_diagnostic_image_list_t *list, void *context);
// One output frequency, appended to a `prp_property_enumeration_response_t`; values beyond its
// 32 are neither stored nor counted.
void enumeration_receiver_advanced_gaze_output_frequency(float value, void *response);

#endif
