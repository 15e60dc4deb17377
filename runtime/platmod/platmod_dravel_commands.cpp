// Device commands: the calibration family with its mirror in the settings store, the custom
// command, the tracker's clock, log files from the tracker and the host, and face id (not
// offered). Every command checks, after the device lookup: its command id in the device's list,
// its own arguments, then the connection.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/platmod/file_bundle.h"
#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"

namespace platmod {

namespace {

constexpr uint32_t k_no_command = 0xffffffffu;

// The blob fields the module reads: the format word at bytes 4 to 7, the calibration id at 20 to 23.
constexpr uint32_t k_blob_min_size = 92;
constexpr uint32_t k_blob_format = 110;
constexpr size_t k_blob_format_offset = 4, k_blob_id_offset = 20;

uint32_t le32(const void *data, size_t offset) {
    const auto *b = static_cast<const uint8_t *>(data) + offset;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

bool calibration_blob_readable(const void *data, uint32_t size) {
    return data && size >= k_blob_min_size && le32(data, k_blob_format_offset) == k_blob_format;
}

uint32_t calibration_blob_id(const void *data) { return le32(data, k_blob_id_offset); }

void log_unreadable_stored_calibration(platmod_device_t *d, uint32_t id, uint32_t size) {
    PLATMOD_LOG(d->module, WARNING,
                "Stored calibration ID %u (%u bytes) of device %s is not in a tracker's format, not restored", id,
                size, d->url);
}

namespace {

// What decides the result of one command beyond the common steps.
struct command_rule {
    const char *operation;   // the function name without "platmod_command_", used in log lines
    uint32_t command;        // must be in the device's command list; k_no_command: not looked at
    bool needs_connection;
    platmod_error_t on_bad_state; // the result of tracker error 9; NO_ERROR: the general map
    const char *bad_state;        // logged at information level with the device URL
};

constexpr command_rule k_retrieve{"calibration_retrieve", k_no_command, true, PLATMOD_ERROR_NO_ERROR, nullptr};
constexpr command_rule k_apply{"calibration_apply", k_no_command, true, PLATMOD_ERROR_NO_ERROR, nullptr};
constexpr command_rule k_clear{"calibration_clear", k_no_command, true, PLATMOD_ERROR_CALIBRATION_NOT_STARTED,
                               "Cannot clear calibration on device %s when calibration has not been started"};
constexpr command_rule k_start{"calibration_start", k_no_command, true, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS,
                               "Cannot start calibration on device %s because device is already calibrating"};
constexpr command_rule k_stop{"calibration_stop", k_no_command, true, PLATMOD_ERROR_CALIBRATION_NOT_STARTED,
                              "Cannot stop calibration on device %s when calibration has not been started"};
constexpr const char *k_cannot_collect = "Cannot collect data on device %s when calibration has not been started";
constexpr const char *k_cannot_discard = "Cannot discard data on device %s when calibration has not been started";
constexpr command_rule k_collect_2d{"calibration_collect_data_2d", PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D, true,
                                    PLATMOD_ERROR_CALIBRATION_NOT_STARTED, k_cannot_collect};
constexpr command_rule k_discard_2d{"calibration_discard_data_2d", PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D, true,
                                    PLATMOD_ERROR_CALIBRATION_NOT_STARTED, k_cannot_discard};
constexpr command_rule k_collect_3d{"calibration_collect_data_3d", PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D, true,
                                    PLATMOD_ERROR_CALIBRATION_NOT_STARTED, k_cannot_collect};
constexpr command_rule k_discard_3d{"calibration_discard_data_3d", PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D, true,
                                    PLATMOD_ERROR_CALIBRATION_NOT_STARTED, k_cannot_discard};
constexpr command_rule k_compute{"calibration_compute_and_apply", k_no_command, true,
                                 PLATMOD_ERROR_CALIBRATION_NOT_STARTED,
                                 "Cannot compute calibration on device %s when calibration has not been started"};
constexpr command_rule k_custom{"custom_command", k_no_command, true, PLATMOD_ERROR_NO_ERROR, nullptr};

#define COMMAND_LOG(c, level, ...) SITE_LOG((c).site(), level, __VA_ARGS__)

// One running command: the device lookup (slot mutex held until the command returns) and the
// rule that turns the tracker's answer into the command's result.
class command {
public:
    command(platmod_t *module, platmod_device_handle_t handle, const char *function, const command_rule &rule,
            const char *unit = k_unit_commands, platmod_log_level_t gone_level = PLATMOD_LOG_LEVEL_ERROR)
        : access_(module, handle, function, false, gone_level), module_(module), function_(function), unit_(unit),
          rule_(rule) {}

    // A command without arguments of its own: the checks, the tracker call, its answer.
    template <class... Args>
    platmod_error_t run(tracker_error_t (*call)(tracker_t *, Args...), Args... args) {
        if (platmod_error_t e = begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
        if (platmod_error_t e = require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
        return result(call(tracker(), args...));
    }

    // Steps before the command's own arguments: the device and its command list.
    platmod_error_t begin() {
        if (access_.result() != PLATMOD_ERROR_NO_ERROR) return access_.result();
        if (rule_.command != k_no_command && !listed(device()->offer.commands, rule_.command))
            return PLATMOD_ERROR_NOT_SUPPORTED;
        return PLATMOD_ERROR_NO_ERROR;
    }
    // After the arguments: the connection, when the command needs one.
    platmod_error_t require_connected() {
        return rule_.needs_connection ? access_.require_connected() : PLATMOD_ERROR_NO_ERROR;
    }
    // `level`: a missing value of the host's is an error, the client's (its bytes) a warning.
    platmod_error_t null_argument(const char *what, platmod_log_level_t level = PLATMOD_LOG_LEVEL_ERROR) {
        SITE_LOG_AT(site(), level, "%s is null", what);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // The tracker's answer: a lost connection clears the connected flag, a bad state gives the
    // rule's result, anything else the general map. A tracker call made on the command's behalf
    // (the restore of a stop) names its own operation when the connection is lost; the other
    // answers are the command's.
    platmod_error_t result(tracker_error_t e) { return result(e, rule_); }
    platmod_error_t result(tracker_error_t e, const command_rule &rule) {
        platmod_device_t *d = device();
        if (e == TRACKER_ERROR_NO_ERROR) return PLATMOD_ERROR_NO_ERROR;
        if (e == TRACKER_ERROR_CONNECTION_FAILED) {
            COMMAND_LOG(*this, INFO, "Connection lost with device %s during %s", d->url, rule.operation);
            set_connected(d, false);
            return PLATMOD_ERROR_CONNECTION_FAILED;
        }
        if (e == TRACKER_ERROR_BAD_STATE && rule_.on_bad_state != PLATMOD_ERROR_NO_ERROR) {
            COMMAND_LOG(*this, INFO, rule_.bad_state, d->url);
            return rule_.on_bad_state;
        }
        char name[64];
        SITE_LOG_AT(site(), tracker_failure_level(e), "Tracker error %s with device %s during %s",
                    tracker_error_name(e, name), d->url, rule_.operation);
        return map_tracker_error(e);
    }

    platmod_device_t *device() const { return access_.device(); }
    tracker_t *tracker() const { return access_.device()->tracker; }
    platmod_t *module() const { return module_; }
    log_site site() const { return {module_, unit_, function_}; }

private:
    static bool listed(const platmod_id_list_t &list, uint32_t id) {
        const uint32_t n = std::min<uint32_t>(list.count, PLATMOD_MAX_LIST_IDS);
        return std::find(list.ids, list.ids + n, id) != list.ids + n;
    }

    device_access access_;
    platmod_t *module_;
    const char *function_;
    const char *unit_;
    const command_rule &rule_;
};

// A command that takes no arguments of its own and only passes the tracker's answer on.
template <class... Args>
platmod_error_t pass_through(platmod_t *module, platmod_device_handle_t handle, const char *function,
                             const command_rule &rule, tracker_error_t (*call)(tracker_t *, Args...), Args... args) {
    command c(module, handle, function, rule);
    return c.run(call, args...);
}

// The tracker says the same change in a notification of its own; whichever comes first tells the
// subscriber, so it hears of each change once.
void set_calibration_active(platmod_device_t *d, uint32_t active) {
    bool changed;
    {
        sif_mutex_guard g(d->connection_mutex);
        changed = d->status.calibration_active.value != active;
        d->status.calibration_active.value = active;
    }
    if (changed) deliver(d, d->on_calibration_active, active);
}

// ---- The stored calibration ----

// Puts the stored calibration back unless the tracker already holds it, or holds a newer one
// that is on its way to the store. The store and the device's id are read together under the
// connection mutex, which the processing thread holds while it copies a new calibration into
// the store, so both belong to one moment. After a session that computed nothing the tracker
// has just cleared its calibration, and the id it reported may not say so yet: the stored one
// goes back whatever that id reads.
platmod_error_t restore_stored_calibration(command &c, bool tracker_cleared) {
    platmod_device_t *d = c.device();
    COMMAND_LOG(c, DEBUG, "Checking if calibration needs to be restored");
    setman_value_t stored{};
    uint32_t device_id = 0;
    bool update_pending = false;
    setman_error_t fetched;
    {
        sif_mutex_guard g(d->connection_mutex);
        fetched = setman_fetch(d->store, SETMAN_HANDLER_CALIBRATION, &stored);
        device_id = d->status.calibration_id.value;
        update_pending = d->calibration_id_updated;
    }
    std::unique_ptr<setman_value_t, void (*)(setman_value_t *)> release(&stored, setman_value_free);
    if (fetched != SETMAN_ERROR_NO_ERROR) {
        COMMAND_LOG(c, INFO, "Failed getting local calib %d", int(fetched));
        return PLATMOD_ERROR_NO_ERROR;
    }
    const uint32_t stored_id = stored.u.calibration.id;
    if (tracker_cleared && stored_id != 0) {
        device_id = 0;
        update_pending = false;
    }
    if (stored_id == device_id) {
        if (stored_id == 0) COMMAND_LOG(c, DEBUG, "No calibrations found");
        COMMAND_LOG(c, DEBUG, "No calibration update needed");
        return PLATMOD_ERROR_NO_ERROR;
    }
    if (stored_id == 0) {
        COMMAND_LOG(c, DEBUG, "No local calibrations found");
        return PLATMOD_ERROR_NO_ERROR;
    }
    if (update_pending) {
        COMMAND_LOG(c, DEBUG, "Calibration %u of the device is being stored, nothing restored", device_id);
        return PLATMOD_ERROR_NO_ERROR;
    }
    if (!calibration_blob_readable(stored.u.calibration.data, stored.u.calibration.size)) {
        log_unreadable_stored_calibration(d, stored_id, stored.u.calibration.size);
        return PLATMOD_ERROR_NO_ERROR;
    }
    COMMAND_LOG(c, INFO, "Restoring calibration from disk, ID: %u, size: %d", stored_id,
                int(stored.u.calibration.size));
    return c.result(tracker_calibration_apply(c.tracker(), stored.u.calibration.data, stored.u.calibration.size),
                    k_apply);
}

// After a blob was applied: a cleared calibration (id 0) also clears the stored one.
void forget_cleared_calibration(command &c, const void *data, uint32_t size) {
    platmod_device_t *d = c.device();
    setman_value_t stored{};
    if (setman_fetch(d->store, SETMAN_HANDLER_CALIBRATION, &stored) != SETMAN_ERROR_NO_ERROR) {
        COMMAND_LOG(c, INFO, "No previous calibration setting saved");
        return;
    }
    const uint32_t stored_id = stored.u.calibration.id;
    setman_value_free(&stored);
    if (stored_id == 0) return;
    if (!calibration_blob_readable(data, size)) {
        COMMAND_LOG(c, ERROR, "Failed to parse calibration blob");
        return;
    }
    if (le32(data, k_blob_id_offset) != 0) return;
    COMMAND_LOG(c, WARNING, "Applied a cleared calibration to device %s", d->url);
    setman_remove(d->store, SETMAN_HANDLER_CALIBRATION);
    deliver(d, d->on_calibration_id, uint32_t(0));
}

struct receiver_context {
    platmod_calibration_data_receiver_t receiver;
    void *user;
};

void calibration_retrieve_receiver(const void *data, uint32_t size, void *context) {
    const auto *r = static_cast<const receiver_context *>(context);
    r->receiver(data, size, r->user);
}

// ---- Log files ----

// The list handed to the caller: the tracker's files, then the host's, each with its own copy.
class log_file_list {
public:
    log_file_list() = default;
    log_file_list(const log_file_list &) = delete;
    log_file_list &operator=(const log_file_list &) = delete;
    ~log_file_list() {
        for (auto &e : entries_) std::free(e.data);
    }

    void add(std::string_view name, const void *data, uint64_t size) {
        platmod_log_file_t e{};
        const size_t n = std::min(name.size(), sizeof e.name - 1);
        std::memcpy(e.name, name.data(), n);
        e.data = std::malloc(size ? size_t(size) : 1);
        if (!e.data) return;
        if (size) std::memcpy(e.data, data, size_t(size));
        e.size = size;
        entries_.push_back(e);
    }
    platmod_log_file_list_t list() { return {uint32_t(entries_.size()), entries_.data()}; }

private:
    std::vector<platmod_log_file_t> entries_;
};

struct log_files_context {
    platmod_t *module;
    log_file_list *files;
};

// The tracker's log bundle: only its two known files, renamed so that they cannot be taken for
// the host's.
void log_files_data_receiver(const void *data, uint32_t size, void *context) {
    auto *files = static_cast<log_files_context *>(context)->files;
    file_bundle_t bundle;
    file_bundle_init(&bundle);
    file_bundle_parse(&bundle, static_cast<const uint8_t *>(data), size);
    for (uint32_t i = 0; i < bundle.count; ++i) {
        const file_bundle_entry_t &e = bundle.entries[i];
        if (e.error != 0) continue;
        const std::string_view name(e.name);
        if (name == "m7srv.txt")
            files->add("tracker_m7srv.txt", e.data, e.size);
        else if (name == "backtrace.txt")
            files->add("tracker_backtrace.txt", e.data, e.size);
    }
    file_bundle_free(&bundle);
}

// Handed to the host's log files provider.
void append_log_files(const platmod_log_file_list_t *list, void *context) {
    auto *files = static_cast<log_files_context *>(context)->files;
    if (!list || (list->count && !list->entries)) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        const platmod_log_file_t &e = list->entries[i];
        if (e.size && !e.data) continue;
        files->add(std::string_view(e.name, strnlen(e.name, sizeof e.name)), e.data, e.size);
    }
}

// ---- Diagnostic images ----

struct diagnostic_images_context {
    platmod_diagnostic_images_receiver_t receiver;
    void *user;
    platmod_t *module;
};

// The text after the last dot, when it is short enough to be a file type.
void extract_file_type(platmod_t *module, const char *name, char (&type)[PLATMOD_IMAGE_TYPE_SIZE]) {
    const std::string_view n(name);
    const size_t dot = n.rfind('.');
    if (dot != std::string_view::npos && n.size() - dot <= 9) {
        const std::string_view t = n.substr(dot + 1);
        std::memcpy(type, t.data(), t.size());
        type[t.size()] = '\0';
        return;
    }
    SITE_LOG((log_site{module, k_unit_diagnostics, __func__}), ERROR, "Received image with unknown file type %s", name);
    std::snprintf(type, sizeof type, "unknown");
}

// The image files of the dump: the first four good ones, in bundle order. The list points into
// the unpacked bundle, which lives until the caller's receiver returns.
void internal_diag_data_receiver(const void *data, uint32_t size, void *context) {
    const auto *c = static_cast<const diagnostic_images_context *>(context);
    const log_site site{c->module, k_unit_diagnostics, __func__};
    file_bundle_t bundle;
    file_bundle_init(&bundle);
    file_bundle_parse(&bundle, static_cast<const uint8_t *>(data), size);
    platmod_diagnostic_image_t images[PLATMOD_MAX_DIAGNOSTIC_IMAGES] = {};
    uint32_t count = 0;
    for (uint32_t i = 0; i < bundle.count && count < PLATMOD_MAX_DIAGNOSTIC_IMAGES; ++i) {
        const file_bundle_entry_t &e = bundle.entries[i];
        if (std::string_view(e.name).substr(0, 5) != "image") continue;
        SITE_LOG(site, DEBUG, "Received file with name %s size %u error %u", e.name, e.size, e.error);
        if (e.error != 0) {
            SITE_LOG(site, ERROR, "Received diagnostic image file %s with error %u", e.name, e.error);
            continue;
        }
        platmod_diagnostic_image_t &image = images[count++];
        image.size = e.size;
        image.data = e.data;
        extract_file_type(c->module, e.name, image.type);
    }
    const platmod_diagnostic_image_list_t list{count, images};
    c->receiver(&list, c->user);
    file_bundle_free(&bundle);
}

}  // namespace

}  // namespace platmod

using namespace platmod;

extern "C" {

platmod_error_t platmod_command_calibration_start(platmod_t *module, platmod_device_handle_t device) {
    command c(module, device, __func__, k_start);
    if (platmod_error_t e = c.run(tracker_calibration_start); e != PLATMOD_ERROR_NO_ERROR) return e;
    c.device()->session_computed = false;
    set_calibration_active(c.device(), 1);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_calibration_stop(platmod_t *module, platmod_device_handle_t device) {
    command c(module, device, __func__, k_stop);
    if (platmod_error_t e = c.run(tracker_calibration_stop); e != PLATMOD_ERROR_NO_ERROR) return e;
    const bool tracker_cleared = !c.device()->session_computed;
    c.device()->session_computed = false;
    if (platmod_error_t e = restore_stored_calibration(c, tracker_cleared); e != PLATMOD_ERROR_NO_ERROR) return e;
    set_calibration_active(c.device(), 0);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_calibration_clear(platmod_t *module, platmod_device_handle_t device) {
    command c(module, device, __func__, k_clear);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    COMMAND_LOG(c, INFO, "Clearing calibration");
    if (platmod_error_t e = c.result(tracker_calibration_clear(c.tracker())); e != PLATMOD_ERROR_NO_ERROR) return e;
    platmod_device_t *d = c.device();
    // The calibration in force is forgotten: what the module decides next (the stop after the
    // clear) finds none, whenever the tracker's own id notification comes.
    {
        sif_mutex_guard g(d->connection_mutex);
        d->status.calibration_id.value = 0;
    }
    if (has_saved_nonzero_calibration_id(d->store)) deliver(d, d->on_calibration_id, uint32_t(0));
    setman_remove(d->store, SETMAN_HANDLER_CALIBRATION);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t *module, platmod_device_handle_t device) {
    command c(module, device, __func__, k_compute);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = require_storable(c.site(), c.device()); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = c.result(tracker_calibration_compute_and_apply(c.tracker())); e != PLATMOD_ERROR_NO_ERROR)
        return e;
    c.device()->session_computed = true;
    keep_answered_calibration(c.device());
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t *module, platmod_device_handle_t device,
                                                            float x, float y) {
    return pass_through(module, device, __func__, k_collect_2d, tracker_calibration_add_point, x, y);
}

platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t *module, platmod_device_handle_t device,
                                                            float x, float y) {
    return pass_through(module, device, __func__, k_discard_2d, tracker_calibration_remove_point, x, y);
}

platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t *module, platmod_device_handle_t device,
                                                            float x, float y, float z) {
    return pass_through(module, device, __func__, k_collect_3d, tracker_calibration_add_point_3d, x, y, z);
}

platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t *module, platmod_device_handle_t device,
                                                            float x, float y, float z) {
    return pass_through(module, device, __func__, k_discard_3d, tracker_calibration_remove_point_3d, x, y, z);
}

platmod_error_t platmod_command_calibration_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                     platmod_calibration_data_receiver_t receiver, void *user) {
    command c(module, device, __func__, k_retrieve);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!receiver) return c.null_argument("receiver");
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    receiver_context context{receiver, user};
    return c.result(tracker_calibration_retrieve(c.tracker(), calibration_retrieve_receiver, &context));
}

platmod_error_t platmod_command_calibration_apply(platmod_t *module, platmod_device_handle_t device,
                                                  const void *data, uint32_t size) {
    command c(module, device, __func__, k_apply);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!data) return c.null_argument("data", PLATMOD_LOG_LEVEL_WARNING);
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = require_storable(c.site(), c.device()); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = c.result(tracker_calibration_apply(c.tracker(), data, size)); e != PLATMOD_ERROR_NO_ERROR)
        return e;
    forget_cleared_calibration(c, data, size);
    if (!calibration_blob_readable(data, size) || calibration_blob_id(data) != 0) keep_answered_calibration(c.device());
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_custom_command(platmod_t *module, platmod_device_handle_t device,
                                               uint32_t custom_command_id, const void *data, uint32_t size,
                                               platmod_custom_command_receiver_t receiver, void *user) {
    command c(module, device, __func__, k_custom);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!data) return c.null_argument("data", PLATMOD_LOG_LEVEL_WARNING);
    if (!receiver) return c.null_argument("receiver");
    if (custom_command_id != 0) {
        COMMAND_LOG(c, WARNING, "Unknown custom command id %u", custom_command_id);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    receiver_context context{receiver, user};
    // The tracker only reads the request bytes.
    return c.result(tracker_send_custom_command(c.tracker(), const_cast<void *>(data), size,
                                                calibration_retrieve_receiver, &context));
}

// No connection check: the clock can be read while the connection is being set up again.
platmod_error_t platmod_command_timestamp_get(platmod_t *module, platmod_device_handle_t device,
                                              int64_t *timestamp_us) {
    static constexpr command_rule rule{"timestamp_get", PLATMOD_COMMAND_TIMESTAMP_GET, false, PLATMOD_ERROR_NO_ERROR,
                                       nullptr};
    // Clock reads queued when the tracker left find its device gone: the removal says so.
    command c(module, device, __func__, rule, k_unit_commands, PLATMOD_LOG_LEVEL_DEBUG);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!timestamp_us) return PLATMOD_ERROR_INVALID_PARAMETER;
    uint64_t us = 0;
    const tracker_error_t e = tracker_timestamp_get(c.tracker(), &us);
    if (e == TRACKER_ERROR_CONNECTION_FAILED) {
        // The tracker left while its clock was read: its removal is the line that says so.
        COMMAND_LOG(c, DEBUG, "No timestamp: the tracker is gone");
        return map_tracker_error(e);
    }
    if (e != TRACKER_ERROR_NO_ERROR) {
        char name[64];
        COMMAND_LOG(c, ERROR, "Tracker error %s when getting timestamp", tracker_error_name(e, name));
        return map_tracker_error(e);
    }
    *timestamp_us = int64_t(us);
    return PLATMOD_ERROR_NO_ERROR;
}

// The receiver is called whatever the tracker answered: the host's files are worth having
// when the tracker's are not. Only the tracker's part holds the device's slot: the host's files
// are read, and the list handed on, after it is released, so that a large retrieval keeps no
// other call on the device waiting.
platmod_error_t platmod_command_log_files_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                   platmod_log_files_receiver_t receiver, void *user) {
    static constexpr command_rule rule{"log_files_retrieve", PLATMOD_COMMAND_LOG_FILES_RETRIEVE, false,
                                       PLATMOD_ERROR_NO_ERROR, nullptr};
    log_file_list files;
    log_files_context context{module, &files};
    {
        command c(module, device, __func__, rule);
        if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
        if (!receiver) return PLATMOD_ERROR_INVALID_PARAMETER;
        platmod_device_t *d = c.device();
        int32_t subscriptions;
        {
            sif_mutex_guard g(d->connection_mutex);
            subscriptions = d->subscription_count;
        }
        if (subscriptions > 0) {
            COMMAND_LOG(c, INFO, "Will not retrieve device logs while streaming");
        } else if (const tracker_error_t e =
                       tracker_diagnostics_get_data(c.tracker(), 0, log_files_data_receiver, &context);
                   e != TRACKER_ERROR_NO_ERROR) {
            char name[64];
            COMMAND_LOG(c, ERROR, "Tracker error %s when getting logs from device %s", tracker_error_name(e, name),
                        d->url);
        }
    }
    if (module->log.log_files_provider) module->log.log_files_provider(module, append_log_files, &context);
    const platmod_log_file_list_t list = files.list();
    receiver(&list, user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                          platmod_diagnostic_images_receiver_t receiver, void *user) {
    static constexpr command_rule rule{"diagnostic_images_retrieve", PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE, true,
                                       PLATMOD_ERROR_NO_ERROR, nullptr};
    command c(module, device, __func__, rule, k_unit_diagnostics);
    if (platmod_error_t e = c.begin(); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!receiver) return c.null_argument("receiver");
    if (platmod_error_t e = c.require_connected(); e != PLATMOD_ERROR_NO_ERROR) return e;
    platmod_device_t *d = c.device();
    {
        sif_mutex_guard g(d->connection_mutex);
        if (d->subscription_count > 0) {
            COMMAND_LOG(c, INFO, "Cannot get diagnostic images while subscribing to a stream");
            return PLATMOD_ERROR_NOT_AVAILABLE;
        }
    }
    if (platmod_error_t e = c.result(tracker_diagnostics_dump_images(c.tracker(), 4, 60)); e != PLATMOD_ERROR_NO_ERROR)
        return e;
    COMMAND_LOG(c, DEBUG, "Calling diagnostics_get_data");
    diagnostic_images_context context{receiver, user, module};
    return c.result(tracker_diagnostics_get_data(c.tracker(), 1, internal_diag_data_receiver, &context));
}

platmod_error_t platmod_command_face_id_enroll_clear(platmod_t *, platmod_device_handle_t, const uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_command_face_id_enroll(platmod_t *, platmod_device_handle_t, const uint32_t *, uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
