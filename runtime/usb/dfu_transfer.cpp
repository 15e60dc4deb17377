// Firmware download: the request record and the thread "dfu_transfer_thread" that sends the package.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/usb_bytes.h"

#include "foundation/sif/sif.h"

#include <cstdlib>
#include <cstring>
#include <new>

struct dfu_transfer_request_t {
    uint32_t download_type;
    pul_handle_t *device;
    const uint8_t *package;
    uint64_t size;
    dfu_progress_fn progress;
    void *progress_user;
    dfu_log_fn log;
    void *log_user;
    uint8_t result;
    uint8_t done;     // guarded by mutex
    uint8_t stop;     // guarded by mutex
    bool started;
    sif_ctx *sif;
    sif_mutex *mutex;
    sif_event *event;  // signalled when the thread ends
    sif_thread *thread;
    dfu_timing_t timing;
};

namespace {

constexpr uint32_t k_chunk = 4096;
constexpr uint8_t k_bulk_endpoint = 4;

struct status_record {
    uint8_t status;
    uint8_t state;
    uint32_t progress;
};

void note(dfu_transfer_request_t *r, int level, const char *text) {
    if (r->log) r->log(level, r->log_user, "%s", text);
}

void progress(dfu_transfer_request_t *r, uint32_t kind, uint32_t value) {
    if (r->progress) r->progress(kind, value, r->progress_user);
}

bool control(dfu_transfer_request_t *r, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
             const void *data, uint16_t length, int *transferred = nullptr) {
    pul_control_setup_t s{type, request, value, index, length, const_cast<void *>(data)};
    return pul_device_control_transfer(r->device, &s, transferred) == PUL_OK;
}

bool get_status(dfu_transfer_request_t *r, status_record *out) {
    uint8_t raw[10] = {};
    int n = 0;
    // A failed transfer and a reply shorter than the full 10 bytes both count as failure. Byte 0
    // becomes the status, byte 4 the state, and bytes 6 to 9 the little-endian progress.
    if (!control(r, 0xC1, 3, 0, 1, raw, sizeof raw, &n) || n < 10) {
        note(r, 0, "Failed reading DFU status");
        return false;
    }
    out->status = raw[0];
    out->state = raw[4];
    out->progress = usb_bytes::get_le32(raw + 6);
    return true;
}

bool stop_requested(dfu_transfer_request_t *r) {
    sif_mutex_lock(r->mutex);
    bool stop = r->stop != 0;
    sif_mutex_unlock(r->mutex);
    return stop;
}

void send_image(dfu_transfer_request_t *r, uint32_t header_length) {
    uint64_t remaining64 = r->size - header_length;
    // The cast loses nothing: download refuses any package whose body exceeds 0xFFFFFFFF bytes
    // before calling here.
    uint32_t remaining = uint32_t(remaining64);
    uint8_t size_word[4];
    usb_bytes::put_le32(size_word, remaining);
    // If the size announcement or any bulk piece fails, the function just returns; download then
    // learns of the failure from the state in the next status read.
    if (!control(r, 0x41, 1, uint16_t(r->download_type), 0, size_word, 4)) return;
    const uint8_t *at = r->package + header_length;
    while (remaining > 0) {
        // 512 bytes alone would be a whole number of packets: send them as two halves.
        uint32_t piece = remaining == 512 ? 256 : (remaining > k_chunk ? k_chunk : remaining);
        if (pul_device_bulk_transfer(r->device, k_bulk_endpoint, at, int(piece)) != PUL_OK) return;
        at += piece;
        remaining -= piece;
    }
}

bool download(dfu_transfer_request_t *r) {
    if (r->log) r->log(3, r->log_user, "Trying to download new image");
    progress(r, DFU_PROGRESS_NONE, 0);
    status_record st{};
    if (!get_status(r, &st)) return false;
    // Status, then state, are checked against an idle, error-free device. The two reset requests
    // are tried in order whether or not the first succeeds, and only the re-read status is
    // trusted.
    if (st.status != 0 || st.state != DFU_STATE_IDLE) {
        note(r, 1, "Wrong initial state, trying to reset");
        if (control(r, 0x41, 4, 0, 1, nullptr, 0)) note(r, 2, "Status reset successful");
        if (control(r, 0x41, 6, 0, 1, nullptr, 0)) note(r, 2, "Reset successful");
        if (!get_status(r, &st)) return false;
    }
    // After a reset attempt only the status byte must be zero; a non-idle state is not rejected
    // here.
    if (st.status != 0) {
        if (r->log) r->log(0, r->log_user, "Wrong state %d, expected: %d", int(st.state), 0);
        return false;
    }
    // Type 8 takes a 24-byte header and type 0 a 64-byte header; any other type yields 0 and the
    // download stops. dfu_transfer_request_create sets only 8 or 0.
    uint32_t header_length = r->download_type == 8 ? 24 : r->download_type == 0 ? 64 : 0;
    if (header_length == 0) {
        if (r->log) r->log(0, r->log_user, "Wrong download type %d, exiting FW-upgrade", int(r->download_type));
        return false;
    }
    progress(r, DFU_PROGRESS_STARTED, 0);
    // A package shorter than its header, or too large for the 32-bit size word, cannot be sent.
    if (r->size < header_length || r->size - header_length > 0xFFFFFFFFu ||
        !control(r, 0x41, 1, uint16_t(r->download_type), 0, r->package, uint16_t(header_length))) {
        note(r, 0, "Failed to transfer image header");
        return false;
    }
    if (!get_status(r, &st)) return false;
    // State mismatches after the header and the body only produce warnings; the download carries
    // on to the manifest wait.
    if (st.state != DFU_STATE_DNLOAD_SYNC && r->log)
        r->log(1, r->log_user, "Wrong state %d, expected: %d", int(st.state), DFU_STATE_DNLOAD_SYNC);
    send_image(r, header_length);
    if (!get_status(r, &st)) return false;
    if (st.state != DFU_STATE_DNLOAD_SYNC && r->log)
        r->log(1, r->log_user, "Wrong state %d, expected %d", int(st.state), DFU_STATE_DNLOAD_SYNC);
    if (!get_status(r, &st)) return false;
    if (st.state != DFU_STATE_DNLOAD_IDLE && r->log)
        r->log(1, r->log_user, "Wrong state %d, expected %d", int(st.state), DFU_STATE_DNLOAD_IDLE);
    // This zero-length download request's result is ignored; the poll loop below decides success.
    control(r, 0x41, 1, uint16_t(r->download_type), 0, nullptr, 0);
    // Each poll first checks for a stop request, then sleeps poll_interval_ms and reads the
    // status. MANIFEST_SYNC and BUSY keep polling, and any other state ends the loop. The defaults
    // allow up to 300 polls 500 ms apart, about 150 s. With max_polls of 0 the loop never runs,
    // and st keeps the earlier state.
    for (uint32_t poll = 0; poll < r->timing.max_polls; ++poll) {
        if (stop_requested(r)) {
            note(r, 2, "Exiting fw upgrade thread.");
            return false;
        }
        sif_msleep(r->timing.poll_interval_ms);
        if (!get_status(r, &st)) return false;
        if (st.state == DFU_STATE_MANIFEST_SYNC) continue;
        if (st.state != DFU_STATE_BUSY) break;
        // A reported progress of exactly 4096 maps to 100. Otherwise the value is taken relative
        // to the package size: 50000 of 200000 gives 25.
        uint32_t percent = st.progress == 4096
                               ? 100u
                               : uint32_t(float(st.progress) * 100.0f / float(r->size));
        // A percentage whose low byte is zero, such as 0, is not reported.
        if (percent & 0xFF) progress(r, DFU_PROGRESS_RUNNING, percent);
    }
    // The download succeeds only when polling ended in the MANIFEST state; running out of polls
    // while still BUSY fails here.
    if (st.state != DFU_STATE_MANIFEST) {
        if (r->log) r->log(0, r->log_user, "Wrong manifest state %d status %d", int(st.state), int(st.status));
        return false;
    }
    progress(r, DFU_PROGRESS_RUNNING, 100);
    progress(r, DFU_PROGRESS_FINISHED, 100);
    return true;
}

// The thread entry point. It runs the whole download and reports FAILED progress on failure. It
// publishes result and done under the mutex before signalling, so a waiter that reads done under
// the same mutex sees the final result.
int dfu_transfer_thread_func(sif_thread *, const char *, void *user) {
    auto *r = static_cast<dfu_transfer_request_t *>(user);
    bool ok = download(r);
    if (!ok) progress(r, DFU_PROGRESS_FAILED, 0);
    sif_mutex_lock(r->mutex);
    r->result = ok ? 1 : 0;
    r->done = 1;
    sif_mutex_unlock(r->mutex);
    // Under the event's lock: the waiter frees the request, and the event with it, once woken.
    sif_simp_event_signal(r->event);
    return 0;
}

// Each handle is destroyed only if set, so create can use this for partial cleanup. The event and
// mutex go before the context they were made from. The explicit destructor call pairs with the
// placement new on calloc memory.
void free_request(dfu_transfer_request_t *r) {
    if (r->event) sif_event_destroy(r->event);
    if (r->mutex) sif_mutex_destroy(r->mutex);
    if (r->sif) sif_context_destroy(r->sif);
    r->~dfu_transfer_request_t();
    std::free(r);
}

}  // namespace

extern "C" dfu_transfer_request_t *dfu_transfer_request_create(uint32_t kind, pul_handle_t *device, dfu_log_fn log,
                                                               void *log_user, const uint8_t *package,
                                                               uint64_t size) {
    if (!device || (!package && size > 0)) return nullptr;
    void *memory = std::calloc(1, sizeof(dfu_transfer_request_t));
    if (!memory) return nullptr;
    auto *r = new (memory) dfu_transfer_request_t();
    // Caller kind 1 selects download type 8, and every other kind selects type 0.
    r->download_type = kind == 1 ? 8 : 0;
    r->device = device;
    r->package = package;
    r->size = size;
    r->log = log;
    r->log_user = log_user;
    r->timing = {500, 300};
    r->sif = sif_context_create(1, 1, 1, nullptr, 0);
    r->mutex = r->sif ? sif_mutex_create(r->sif) : nullptr;
    r->event = r->sif ? sif_event_create(r->sif, 1) : nullptr;
    // A failed context leaves both mutex and event null, so this one check covers all three
    // creations.
    if (!r->mutex || !r->event) {
        free_request(r);
        return nullptr;
    }
    return r;
}

extern "C" void dfu_transfer_request_set_timing(dfu_transfer_request_t *request, const dfu_timing_t *timing) {
    // Ignored once started, because the thread reads timing without the mutex.
    if (request && timing && !request->started) request->timing = *timing;
}

extern "C" bool dfu_transfer_request_start(dfu_transfer_request_t *request, dfu_progress_fn progress, void *user) {
    if (!request || request->started) return false;
    request->progress = progress;
    request->progress_user = user;
    request->thread = sif_thread_create(request->sif, dfu_transfer_thread_func, nullptr, "dfu_transfer_thread",
                                        request);
    // started is true only if the thread exists, so wait returns 0 and destroy skips the join
    // after a failed start.
    request->started = request->thread != nullptr;
    return request->started;
}

extern "C" int dfu_transfer_request_wait(dfu_transfer_request_t *request) {
    if (!request || !request->started) return 0;
    // done is re-read under the mutex on every pass, so a signal that comes before the timed wait
    // costs at most one timeout.
    for (;;) {
        sif_mutex_lock(request->mutex);
        bool done = request->done != 0;
        int result = request->result;
        sif_mutex_unlock(request->mutex);
        if (done) return result;
        sif_simp_event_timedwait(request->event, 0, 100000);
    }
}

extern "C" void dfu_transfer_request_destroy(dfu_transfer_request_t *request) {
    if (!request) return;
    if (request->log) request->log(2, request->log_user, "Releasing DFU request");
    sif_mutex_lock(request->mutex);
    // stop is honoured only inside the manifest poll loop. Before that, the join below waits for
    // the transfer steps to finish.
    request->stop = 1;
    sif_mutex_unlock(request->mutex);
    if (request->thread) sif_thread_join(request->thread);
    free_request(request);
}

// Needs no request and sends a single control request directly on the given device.
extern "C" bool dfu_send_execute(pul_handle_t *device, dfu_log_fn log, void *log_user) {
    if (log) log(2, log_user, "Sending EXECUTE command");
    pul_control_setup_t s{0x41, 7, 0, 1, 0, nullptr};
    return pul_device_control_transfer(device, &s, nullptr) == PUL_OK;
}
