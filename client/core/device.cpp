// Device object: create, destroy, reconnect, the connect callback and clock exchanges.
#include "client/core/device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "client/context/api_errors.h"
#include "client/core/device_inprocess.h"

static_assert(alignof(qivra_device_t) <= QIVRA_API_BLOCK_ALIGNMENT, "a block of the context holds the device");

namespace qivra_device {

namespace {

constexpr const char *unit = "device";
constexpr int timesync_exchanges_at_connect = 4;

// The failure line of a device-layer function, named by its device error: at debug level, since
// the public function above reports the failure in its own line.
device_error_t fail(const qivra_api_t *api, int line, device_error_t error, const char *function) {
    internal_log_failure(api, unit, line, device_error_name(error), static_cast<uint32_t>(error), function,
                         QIVRA_LOG_LEVEL_DEBUG);
    return error;
}
#define DEVICE_FAIL(api, error, function) fail((api), __LINE__, (error), (function))

bool runtime_url(std::string_view url) { return url.starts_with("qivra-prp://") || url.starts_with("qprp-tcp://"); }

constexpr const char *cause_lost = "the connection was lost";
constexpr const char *cause_no_older_tracker =
    "no older tracker answered there (only URLs beginning with \"qivra-prp://\" reach a runtime; every other URL "
    "is served in-process)";

// What the PRP client found when its connect failed, in the words of the application's URL.
const char *connect_cause(const qivra_device_t *device) {
    if (device->module)
        return cause_no_older_tracker;
    switch (prp_client_last_failure(device->client_storage)) {
    case PRP_CLIENT_FAILURE_NO_SERVER: return "no runtime serves that name";
    case PRP_CLIENT_FAILURE_UNTRUSTED_SERVER: return "the server belongs to another user";
    case PRP_CLIENT_FAILURE_UNKNOWN_SCHEME: return "no transport serves that URL's scheme";
    case PRP_CLIENT_FAILURE_NO_ANSWER: return "the server did not answer the connect in time";
    default: return "the server did not complete the connect";
    }
}

// What is wrong with a URL the device layer refuses; null for one it takes.
static_assert(QIVRA_URL_MAX_LENGTH == 255, "the refusal names the longest URL");
const char *url_refusal(const char *url) {
    if (!url)
        return "no URL";
    if (url[0] == '\0')
        return "the URL is empty";
    if (strnlen(url, QIVRA_URL_MAX_LENGTH + 1) > QIVRA_URL_MAX_LENGTH)
        return "the URL is longer than 255 characters";
    return nullptr;
}

void connect_failed(device_cause_t *cause, const char *url, const char *found) {
    std::snprintf(cause->text, sizeof cause->text, "Could not connect to \"%s\": %s", url, found);
}

void on_connected(prp_client_t *client, const prp_command_device_connect_response_t *response, void *user) {
    auto *device = static_cast<qivra_device_t *>(user);
    // Set once, by the first connect: the pointer never changes and other threads read it.
    if (!device->client)
        device->client = client;
    const bool again = device->lost.exchange(false);
    device->logged_cause = nullptr;
    internal_logf(device->api, QIVRA_LOG_LEVEL_INFO, "Connected to platform module with build version \"%s\"",
                  response->build_version);
    if (again)
        internal_logf(device->api, QIVRA_LOG_LEVEL_INFO, "Connection to \"%s\" is back", device->url);
    device->calibration_started = false;
    sif_mutex_lock(device->buffer_mutex);
    device->connect_response = *response;
    sif_mutex_unlock(device->buffer_mutex);
}

// Up to four exchanges after a connect, stopping at the first that fails. The offset the device
// had stays until something new is known of the clock (the rows' arrival bounds it at once). A
// clock none of them could synchronise is said once, at warning: the stamps are then only as
// good as the rows' arrival.
void synchronise_clock(qivra_device_t *device) {
    device_timesync_reset(&device->timesync);
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESYNC))
        return;
    device_error_t result = DEVICE_ERROR_NO_ERROR;
    for (int i = 0; i < timesync_exchanges_at_connect; ++i) {
        prp_client_timesync_data_t exchange{};
        result = device_timesync(device->api, &device->timesync, device->client, &exchange);
        if (result != DEVICE_ERROR_NO_ERROR && result != DEVICE_ERROR_TIMED_OUT)
            break;
    }
    // What the tracker left unanswered here is said below, not by a later exchange's line.
    if (device->module)
        (void)inprocess_take_timesync_unanswered(device);
    if (device_timesync_has_samples(&device->timesync))
        return;
    internal_logf(device->api, QIVRA_LOG_LEVEL_WARNING,
                  "The clock of \"%s\" could not be synchronised: %s; its time stamps are bounded by the arrival "
                  "of its rows until a clock exchange takes 6 ms or less",
                  device->url,
                  result == DEVICE_ERROR_TIMED_OUT ? "every clock exchange took longer than 6 ms"
                                                   : "a clock exchange was not answered in time");
}

// Every device between a successful create and its destroy. A wait finds its devices here and
// counts itself on them under the one lock, so that it never reads a device a destroy has freed.
std::mutex live_mutex;
qivra_device_t *live_first; // guarded by live_mutex

// Each device counts what its module took in from a base of its own: a thread's record of the
// rows it was told of, left from a device freed before, never matches a new one at its address.
std::atomic<uint64_t> progress_bases{0};

bool is_live(const qivra_device_t *device) {
    for (const qivra_device_t *d = live_first; d; d = d->live_next)
        if (d == device)
            return true;
    return false;
}

void link_live(qivra_device_t *device) {
    std::lock_guard live(live_mutex);
    device->live_next = live_first;
    if (live_first)
        live_first->live_prev = device;
    live_first = device;
}

void unlink_live(qivra_device_t *device) {
    std::lock_guard live(live_mutex);
    (device->live_prev ? device->live_prev->live_next : live_first) = device->live_next;
    if (device->live_next)
        device->live_next->live_prev = device->live_prev;
}

pause_points_t<qivra_device_internal::pause_point_t> pauses;

// Releases whatever part of the device exists.
void release(qivra_device_t *device) {
    if (device->client)
        prp_client_destroy(device->client);
    inprocess_close(device);
    for (sif_mutex *mutex : {device->callback_mutex, device->api_mutex, device->buffer_mutex})
        if (mutex)
            sif_mutex_destroy(mutex);
    if (device->sif)
        sif_context_destroy(device->sif);
    if (device->wake)
        transport_signal_destroy(device->wake);
    qivra_api_t *api = device->api;
    device->~qivra_device_t();
    internal_api_free(api, device);
    api->open_devices.fetch_sub(1, std::memory_order_release);
}

bool accepted(prp_error_enum_t result) {
    return result == PRP_ERROR_ENUM_NO_ERROR || result == PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
}

// Properties of the notifications slot: the notified list without those that have slots of
// their own.
bool own_slot_property(uint32_t property) {
    return property == PRP_PROPERTY_ENUM_USER_PRESENCE || property == PRP_PROPERTY_ENUM_FACE_ID_STATE ||
           property == PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS;
}

struct buffered_start {
    qivra_device_t *device;
    uint32_t property;
};

void buffer_current_value(const prp_property_union_t *value, void *user) {
    auto *start = static_cast<buffered_start *>(user);
    buffer_property_notification(start->device, start->property, value);
}

prp_error_enum_t start_property(qivra_device_t *device, prp_property_enum_t property) {
    buffered_start start{device, property};
    return prp_client_property_notification_start(device->client, property, buffer_current_value, &start);
}

// The notifications slot's properties; a failure stops those started so far again and is the
// result.
prp_error_enum_t restart_notifications(qivra_device_t *device, const prp_property_id_list_t &notified) {
    // An older tracker's module keeps notifications of its own for the same slot.
    if (device->module) {
        const callback_slot_t slot = device->slots[SLOT_NOTIFICATIONS];
        const qivra_error_t result = inprocess_notifications_subscribe(
            device, reinterpret_cast<qivra_notifications_callback_t>(slot.callback), slot.user_data);
        if (result != QIVRA_ERROR_NO_ERROR && result != QIVRA_ERROR_ALREADY_SUBSCRIBED)
            return PRP_ERROR_ENUM_OPERATION_FAILED;
    }
    for (uint32_t i = 0; i < notified.count && i < PRP_PROPERTYCOUNT; ++i) {
        if (own_slot_property(notified.ids[i]))
            continue;
        const prp_error_enum_t started = start_property(device, notified.ids[i]);
        if (accepted(started))
            continue;
        if (device->module)
            inprocess_notifications_unsubscribe(device);
        for (uint32_t j = 0; j < i; ++j)
            if (!own_slot_property(notified.ids[j]))
                prp_client_property_notification_stop(device->client, notified.ids[j]);
        return started;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

// Starts again everything the slots hold. A lost connection ends the walk, as nothing more can
// start: the reconnect then fails, naming in `cause` the first subscription that could not start
// and how many more. A subscription the device refuses once it answers keeps none of the others
// from coming back and fails no reconnect: it stays in its slot for the next reconnect to try, and
// is said at warning level with the device's reason, once until it starts again. False when the
// connection failed on the way.
static_assert(SLOT_COUNT <= 32, "a bit per slot for the refusals said");
bool resubscribe(qivra_device_t *device, device_cause_t *cause) {
    sif_mutex_lock(device->buffer_mutex);
    const prp_property_id_list_t notified = device->connect_response.notification_properties;
    sif_mutex_unlock(device->buffer_mutex);

    auto taken = [&](slot_t slot) { return slot_taken(device, slot); };
    int missing = 0;
    bool connected = true;
    // `slot` names the refusal already said; SLOT_COUNT for a custom stream, said each time.
    auto restore = [&](const char *what, auto start, slot_t slot) {
        if (!connected)
            return;
        const uint32_t bit = slot < SLOT_COUNT ? 1u << slot : 0u;
        const prp_error_enum_t result = start();
        if (accepted(result)) {
            device->refusals_said &= ~bit;
            return;
        }
        connected = result != PRP_ERROR_ENUM_CONNECTION_FAILED && result != PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER;
        if (connected) {
            const bool said = (device->refusals_said & bit) != 0;
            device->refusals_said |= bit;
            internal_logf(device->api, said ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_WARNING,
                          "The subscription to %s of \"%s\" stays subscribed but not started: the device refused to "
                          "start it again (%s)",
                          what, device->url, prp_error_enum_name(result));
            return;
        }
        internal_logf(device->api, QIVRA_LOG_LEVEL_DEBUG, "Could not restore the subscription to %s of \"%s\": %s",
                      what, device->url, prp_error_enum_name(result));
        if (missing++ == 0)
            std::snprintf(cause->text, sizeof cause->text, "the subscription to %s could not be restored (%s)", what,
                          prp_error_enum_name(result));
    };
    if (taken(SLOT_NOTIFICATIONS))
        restore("the notifications", [&] { return restart_notifications(device, notified); },
                SLOT_NOTIFICATIONS);
    for (const slot_t slot : {SLOT_USER_PRESENCE, SLOT_FACE_ID_STATE, SLOT_FACE_ID_PARAMETERS}) {
        const prp_property_enum_t property = slot == SLOT_USER_PRESENCE ? PRP_PROPERTY_ENUM_USER_PRESENCE
                                             : slot == SLOT_FACE_ID_STATE ? PRP_PROPERTY_ENUM_FACE_ID_STATE
                                                                          : PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS;
        if (!taken(slot))
            continue;
        if (slot == SLOT_USER_PRESENCE)
            note_presence_start(device);
        restore(prp_property_enum_name(property), [&] { return start_property(device, property); }, slot);
    }
    auto compound = [&](slot_t slot, prp_compound_stream_enum_t stream) {
        if (taken(slot))
            restore(prp_compound_stream_enum_name(stream),
                    [&] { return prp_client_compound_stream_start(device->client, stream); }, slot);
    };
    // Streams come back in the table's order; image streams, of which a tracker runs one at a
    // time, in the order they were subscribed, so the one the application asked for first is
    // the one that runs, as it was before the connection went.
    auto restart = [&](restart_t phase) {
        std::array<const stream_row_t *, std::size(stream_rows)> rows{};
        size_t count = 0;
        for (const stream_row_t &row : stream_rows)
            if (row.restart == phase && taken(row.slot))
                rows[count++] = &row;
        if (phase == restart_with_images) {
            sif_mutex_guard callback_lock(device->callback_mutex);
            std::stable_sort(rows.begin(), rows.begin() + count, [&](const stream_row_t *a, const stream_row_t *b) {
                return device->slot_order[a->slot] < device->slot_order[b->slot];
            });
        }
        for (size_t i = 0; i < count; ++i)
            restore(prp_stream_enum_name(rows[i]->stream),
                    [&] { return prp_client_stream_start(device->client, rows[i]->stream); }, rows[i]->slot);
    };
    compound(SLOT_WEARABLE, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    restart(restart_with_streams);
    compound(SLOT_USER_POSITION_GUIDE, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
    for (uint32_t i = 0; i < device->custom_stream_count; ++i) {
        const uint32_t id = device->custom_streams[i].custom_stream_id;
        char what[32];
        std::snprintf(what, sizeof what, "custom stream %u", id);
        if (device->custom_streams[i].callback)
            restore(what, [&] { return prp_client_custom_stream_start(device->client, id); }, SLOT_COUNT);
    }
    restart(restart_with_images);
    if (missing > 1) {
        const size_t used = strnlen(cause->text, sizeof cause->text);
        std::snprintf(cause->text + used, sizeof cause->text - used, ", nor %d more", missing - 1);
    }
    return missing == 0;
}

} // namespace

void device_mark_lost(qivra_device_t *device, const char *cause) {
    if (device->lost.exchange(true))
        return;
    device->logged_cause = cause;
    internal_logf(device->api, QIVRA_LOG_LEVEL_WARNING, "Connection to \"%s\" lost: %s", device->url, cause);
}

void device_reconnect_failed(qivra_device_t *device) {
    // A retry that fails for the reason already named adds nothing but a debug line.
    const char *cause = connect_cause(device);
    const bool was_lost = device->lost.exchange(true);
    const bool news = !was_lost || device->logged_cause != cause;
    device->logged_cause = cause;
    if (news)
        internal_logf(device->api, QIVRA_LOG_LEVEL_WARNING, "Could not reconnect to \"%s\": %s", device->url, cause);
}

qivra_log_level_t device_failure_level(const qivra_device_t *device) {
    return device->lost ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_ERROR;
}

const char *device_connection_cause(const qivra_device_t *device) {
    if (device->lost) {
        const char *named = device->logged_cause;
        return named ? named : cause_lost;
    }
    switch (prp_client_last_failure(device->client_storage)) {
    case PRP_CLIENT_FAILURE_LOST: return cause_lost;
    // In-process the server answers inside the call: its silence is the tracker's.
    case PRP_CLIENT_FAILURE_NO_ANSWER:
        return device->module ? "the tracker did not answer in time" : "the runtime did not answer in time";
    default: return nullptr;
    }
}

const char *device_lost_cause() { return cause_lost; }

const char *device_unkept_cause() {
    return "what was read from the connection could not be kept (the allocator refused)";
}

const char *device_error_name(device_error_t error) {
    static constexpr const char *names[] = {
        "DEVICE_ERROR_NO_ERROR",         "DEVICE_ERROR_INTERNAL",          "DEVICE_ERROR_NOT_SUPPORTED",
        "DEVICE_ERROR_INVALID_PARAMETER", "DEVICE_ERROR_CONNECTION_FAILED", "DEVICE_ERROR_BUFFER_TOO_SMALL",
        "DEVICE_ERROR_ALLOCATION_FAILED", "DEVICE_ERROR_OPERATION_FAILED",  "DEVICE_ERROR_CONNECTION_FAILED_DRIVER",
        "DEVICE_ERROR_TIMED_OUT",        "DEVICE_ERROR_NOT_AVAILABLE",
    };
    if (error < sizeof names / sizeof names[0])
        return names[error];
    thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined device error (0x%x).", static_cast<unsigned>(error));
    return text;
}

device_error_t device_create(qivra_api_t *api, qivra_device_t **out, const char *url, device_cause_t *cause) {
    cause->text[0] = '\0';
    if (const char *refusal = url_refusal(url)) {
        terminated_string_copy(cause->text, refusal, sizeof cause->text);
        return DEVICE_ERROR_INVALID_PARAMETER;
    }
    if (!api || !out)
        return DEVICE_ERROR_INVALID_PARAMETER;
    *out = nullptr;
    void *block = internal_api_alloc(api, sizeof(qivra_device_t));
    if (!block)
        return DEVICE_FAIL(api, DEVICE_ERROR_ALLOCATION_FAILED, "device_create");
    auto *device = new (block) qivra_device_t{};
    device->api = api;
    device->told_base = progress_bases.fetch_add(1, std::memory_order_relaxed) << 32;
    api->open_devices.fetch_add(1, std::memory_order_relaxed);
    std::strcpy(device->url, url);

    device->sif = sif_context_create(3, 2, 0, device->sif_storage, sizeof device->sif_storage);
    if (device->sif) {
        device->callback_mutex = sif_mutex_create(device->sif);
        device->api_mutex = sif_mutex_create(device->sif);
        device->buffer_mutex = sif_mutex_create(device->sif);
    }
    const logging_setup logging{internal_log, 0, "LMC", api};
    if (transport_signal_create(&device->wake, device->wake_storage, sizeof device->wake_storage, logging) !=
        TRANSPORT_ERROR_NO_ERROR)
        device->wake = nullptr;
    if (!device->sif || !device->callback_mutex || !device->api_mutex || !device->buffer_mutex || !device->wake) {
        release(device);
        return DEVICE_FAIL(api, DEVICE_ERROR_INTERNAL, "device_create");
    }
    if (!reserve_wait_room(api)) {
        release(device);
        return DEVICE_FAIL(api, DEVICE_ERROR_ALLOCATION_FAILED, "device_create");
    }

    prp_client_config_t config{};
    if (runtime_url(url)) {
        std::strcpy(config.url, url);
    } else {
        device_error_t opened = inprocess_open(device, config.url, sizeof config.url);
        if (opened == DEVICE_ERROR_CONNECTION_FAILED)
            connect_failed(cause, url, cause_no_older_tracker);
        if (opened != DEVICE_ERROR_NO_ERROR) {
            release(device);
            return DEVICE_FAIL(api, opened, "device_create");
        }
        config.wait_hook = inprocess_pump;
        config.wait_user = device;
    }
    config.version_major = QIVRA_API_VERSION_MAJOR;
    config.version_minor = QIVRA_API_VERSION_MINOR;
    config.version_revision = QIVRA_API_VERSION_PATCH;
    config.version_build = QIVRA_API_VERSION_BUILD;
    config.stream_callback = device_stream_data_callback;
    config.stream_user = device;
    config.compound_stream_callback = device_compound_stream_callback;
    config.compound_stream_user = device;
    config.property_notification_callback = device_property_callback;
    config.property_notification_user = device;

    const logging_setup client_logging{internal_log, 0, "LMC", api};
    prp_accumulator_alloc_t alloc{api->mem_context, api->malloc_func, api->free_func};
    prp_client_t *client = nullptr;
    prp_error_enum_t created = prp_client_create(&client, device->client_storage, sizeof device->client_storage,
                                                 &config, client_logging, alloc, on_connected, device);
    if (created == PRP_ERROR_ENUM_NO_ERROR)
        device->client = client;
    // Runs whatever the connect gave: after a failure the stored answer lists no command 22.
    synchronise_clock(device);

    device_error_t result = DEVICE_ERROR_INTERNAL;
    switch (created) {
    case PRP_ERROR_ENUM_NO_ERROR:
        link_live(device);
        *out = device;
        return DEVICE_ERROR_NO_ERROR;
    case PRP_ERROR_ENUM_CONNECTION_FAILED:
        result = DEVICE_ERROR_CONNECTION_FAILED;
        break;
    case PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER:
        result = DEVICE_ERROR_CONNECTION_FAILED_DRIVER;
        break;
    default:
        break;
    }
    device->client = nullptr; // a failed create leaves nothing open in the client
    if (result == DEVICE_ERROR_CONNECTION_FAILED)
        connect_failed(cause, url, connect_cause(device));
    release(device);
    return DEVICE_FAIL(api, result, "device_create");
}

void device_destroy(qivra_device_t *device) {
    unlink_live(device); // no wait counts itself on the device from here on
    {
        std::unique_lock lock(device->wait_mutex);
        device->closing = true;
        transport_signal_raise(device->wake);
        device->waits_left.notify_all(); // a wait held back by a reconnect leaves too
        if (device->waits != 0) {
            qivra_device_internal::pause_point(qivra_device_internal::pause_point_t::destroy_awaits_waits);
            device->waits_left.wait(lock, [device] { return device->waits == 0; });
        }
    }
    release(device);
}

bool device_enter_waits(int count, qivra_device_t *const *devices) {
    std::lock_guard live(live_mutex);
    for (int i = 0; i < count; ++i)
        if (!is_live(devices[i]))
            return false;
    for (int i = 0; i < count; ++i) {
        std::lock_guard lock(devices[i]->wait_mutex);
        ++devices[i]->waits;
    }
    return true;
}

void device_leave_waits(int count, qivra_device_t *const *devices) {
    for (int i = 0; i < count; ++i) {
        std::lock_guard lock(devices[i]->wait_mutex);
        if (--devices[i]->waits == 0 && devices[i]->closing)
            devices[i]->waits_left.notify_all();
    }
}

device_reconnect_scope_t::device_reconnect_scope_t(qivra_device_t *device) : device_(device->module ? device : nullptr) {
    if (!device_)
        return;
    std::unique_lock lock(device_->wait_mutex);
    ++device_->reconnects;
    if (device_->watching != 0) {
        // The waits that watch leave on the wake, as they do for a destroy.
        transport_signal_raise(device_->wake);
        qivra_device_internal::pause_point(qivra_device_internal::pause_point_t::reconnect_awaits_watches);
        device_->waits_left.wait(lock, [this] { return device_->watching == 0; });
    }
}

device_reconnect_scope_t::~device_reconnect_scope_t() {
    if (!device_)
        return;
    std::lock_guard lock(device_->wait_mutex);
    // The wake the waits left up for each other is spent; a destroy's stays for the waits to come.
    if (--device_->reconnects == 0 && !device_->closing)
        transport_signal_reset(device_->wake);
    device_->waits_left.notify_all();
}

bool device_begin_watch(qivra_device_t *device, uint64_t timeout_us) {
    std::unique_lock lock(device->wait_mutex);
    if (!device->waits_left.wait_for(lock, std::chrono::microseconds(timeout_us),
                                     [device] { return device->reconnects == 0 || device->closing; }) ||
        device->closing)
        return false;
    ++device->watching;
    return true;
}

void device_end_watch(qivra_device_t *device) {
    std::lock_guard lock(device->wait_mutex);
    if (--device->watching == 0 && device->reconnects != 0)
        device->waits_left.notify_all();
}

device_error_t device_reconnect(qivra_device_t *device, device_cause_t *cause) {
    cause->text[0] = '\0';
    if (device->module)
        inprocess_pump(device);
    if (!device->client ||
        prp_client_reconnect(device->client, on_connected, device) != PRP_ERROR_ENUM_NO_ERROR) {
        device_reconnect_failed(device);
        return DEVICE_FAIL(device->api, DEVICE_ERROR_CONNECTION_FAILED, "device_reconnect");
    }
    synchronise_clock(device);

    sif_mutex_lock(device->buffer_mutex);
    device->notification_count = 0;
    sif_mutex_unlock(device->buffer_mutex);
    // The slots are read without the callback mutex: every writer holds the API mutex, which
    // this function holds too. Holding the callback mutex across PRP operations would order it
    // before the PRP client's mutexes, while delivery orders them the other way.
    bool ok = resubscribe(device, cause);
    if (!ok)
        return DEVICE_FAIL(device->api, DEVICE_ERROR_CONNECTION_FAILED, "device_reconnect");
    return DEVICE_ERROR_NO_ERROR;
}

device_error_t device_timesync(const qivra_api_t *api, device_timesync_t *state, prp_client_t *client,
                               prp_client_timesync_data_t *out) {
    prp_error_enum_t result = client ? prp_client_timesync(client, out) : PRP_ERROR_ENUM_CONNECTION_FAILED;
    if (result != PRP_ERROR_ENUM_NO_ERROR) {
        device_error_t error = DEVICE_ERROR_INTERNAL;
        switch (result) {
        case PRP_ERROR_ENUM_NOT_SUPPORTED: error = DEVICE_ERROR_NOT_SUPPORTED; break;
        case PRP_ERROR_ENUM_CONNECTION_FAILED: error = DEVICE_ERROR_CONNECTION_FAILED; break;
        case PRP_ERROR_ENUM_OPERATION_FAILED: error = DEVICE_ERROR_OPERATION_FAILED; break;
        case PRP_ERROR_ENUM_INVALID_PARAMETER: error = DEVICE_ERROR_INVALID_PARAMETER; break;
        case PRP_ERROR_ENUM_ALLOCATION_FAILED: error = DEVICE_ERROR_ALLOCATION_FAILED; break;
        case PRP_ERROR_ENUM_NOT_AVAILABLE: error = DEVICE_ERROR_NOT_AVAILABLE; break;
        case PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER: error = DEVICE_ERROR_CONNECTION_FAILED_DRIVER; break;
        default: break;
        }
        return DEVICE_FAIL(api, error, "device_timesync");
    }
    const auto request = static_cast<int64_t>(out->request_time_us);
    const auto response = static_cast<int64_t>(out->response_time_us);
    if (device_timesync_add_sample(state, request, response, static_cast<int64_t>(out->server_time_us)))
        return DEVICE_ERROR_NO_ERROR;
    // Answered, but too slowly to refine the offset; or with a device time no offset fits.
    return response - request > timesync_max_round_trip_us ? DEVICE_ERROR_TIMED_OUT : DEVICE_ERROR_INTERNAL;
}

} // namespace qivra_device

namespace qivra_device_internal {

void set_pause_hook(pause_hook_t hook, void *user) { qivra_device::pauses.set(hook, user); }

void pause_point(pause_point_t point) { qivra_device::pauses.at(point); }

} // namespace qivra_device_internal
