// Settings store: the writer thread. A commit only queues its setting; the writer puts the value
// committed last on disk, one device at a time under that device's disk lock, so a setting
// committed faster than its disk takes writes coalesces into one write of the latest value, and
// no caller (a tracker's command thread among them) waits for a disk.
#include "runtime/platmod/setman_store.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>

namespace setman_internal {

namespace {

pause_points_t<pause_point_t> pauses;

// The values a writer took, one per setting, kept across writes so that a calibration of the
// same size reuses its buffer.
struct scratch_t {
    std::array<setman_value_t, SETMAN_HANDLER_COUNT> values{};
    scratch_t() {
        for (size_t id = 0; id < values.size(); ++id) {
            values[id].handler_id = static_cast<setman_handler_id_t>(id);
        }
    }
    ~scratch_t() {
        for (setman_value_t &value : values) {
            setman_value_free(&value);
        }
    }
    scratch_t(const scratch_t &) = delete;
    scratch_t &operator=(const scratch_t &) = delete;
};

// Makes one queued setting's file as memory says, with the device's disk lock held by the
// caller: writes the committed value, or removes the file of a value removed. `scratch` keeps
// the value taken, so that the entry's mutex is not held across the write.
void write_setting(store_t &store, entry_t &entry, size_t id, setman_value_t &scratch) {
    setting_t &setting = entry.settings[id];
    const setman_handler_t &handler = *setman_handler(static_cast<setman_handler_id_t>(id));
    {
        std::lock_guard lock(entry.mutex);
        if (!entry.open || !setting.queued) {
            return;
        }
    }
    pause_at(pause_point_t::write_begins);
    bool removal;
    bool taken = true;
    {
        std::lock_guard lock(entry.mutex);
        // Only an emptying of the entry, which takes the disk lock held here, clears `queued`
        // besides this thread; checked again all the same, as nothing is to be done then.
        if (!entry.open || !setting.queued) {
            return;
        }
        setting.queued = false;
        removal = !setting.valid;
        if (!removal) {
            taken = setman_value_assign(scratch, setting.committed_value());
        }
        setting.writing = taken;
        setting.failed = !taken;
    }
    if (!taken) {
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "Settings file %s of device %s could not be written: out of memory",
                  handler.file_name, entry.name);
        return;
    }
    int error = 0;
    if (removal) {
        error = in_device_directory(entry, false, [&](int directory) {
            return setman_remove_file(directory, handler);
        });
        if (error == ENOENT) {
            error = 0; // no device directory, so no file either
        }
    } else {
        const setman_file_pieces_t file = setman_file_encode(handler, scratch);
        error = in_device_directory(entry, true, [&](int directory) {
            return setman_write_file(directory, handler, file);
        });
    }
    {
        std::lock_guard lock(entry.mutex);
        setting.writing = false;
        setting.failed = error != 0;
        // A commit or removal meanwhile queued a change, which the file does not show yet.
        setting.on_disk = error == 0 && !setting.queued;
    }
    if (error != 0) {
        store_log(store, PLATMOD_LOG_LEVEL_ERROR, "Settings file %s of device %s could not be %s: %s",
                  handler.file_name, entry.name, removal ? "removed" : "written",
                  std::strerror(error));
    }
}

// One pass: every queued setting of every device written once, so that one device committing
// without pause holds another's writes back by at most one write.
void write_pass(store_t &store, scratch_t &scratch) {
    for (entry_t &entry : store.entries) {
        std::lock_guard disk(entry.disk);
        for (size_t id = 0; id < entry.settings.size(); ++id) {
            write_setting(store, entry, id, scratch.values[id]);
        }
    }
}

void writer_loop(store_t *store) {
    (void)pthread_setname_np(pthread_self(), "setman_writer");
    scratch_t scratch;
    writer_t &writer = store->writer;
    std::unique_lock lock(writer.mutex);
    for (;;) {
        writer.wake.wait(lock, [&] {
            return writer.requested != writer.served_count || writer.stopping;
        });
        if (writer.requested == writer.served_count) {
            break; // stopping, and nothing is asked
        }
        const uint64_t seen = writer.requested;
        lock.unlock();
        write_pass(*store, scratch);
        lock.lock();
        writer.served_count = seen;
        writer.served.notify_all();
    }
}

// With the writer's mutex held: starts the thread when work is asked and none runs. False when
// no thread could be made; the caller then writes itself.
bool start_locked(store_t &store) {
    writer_t &writer = store.writer;
    if (writer.thread.joinable() || writer.stopping ||
        writer.requested == writer.served_count) {
        return true;
    }
    // The stop signals belong to the daemon's main thread: the writer starts with them blocked,
    // whichever thread's commit started it.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    bool started = true;
    try {
        writer.thread = std::thread(writer_loop, &store);
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Without a thread, the writes asked so far are made on the calling thread: late, but whole.
void write_here(store_t &store) {
    std::unique_lock lock(store.writer.mutex);
    const uint64_t seen = store.writer.requested;
    lock.unlock();
    scratch_t scratch;
    write_pass(store, scratch);
    lock.lock();
    if (seen > store.writer.served_count) {
        store.writer.served_count = seen;
    }
    store.writer.served.notify_all();
}

} // namespace

void writer_wake(store_t &store) {
    writer_t &writer = store.writer;
    std::unique_lock lock(writer.mutex);
    ++writer.requested;
    if (!start_locked(store)) {
        lock.unlock();
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "Settings writer could not be started: writing on the caller's thread");
        write_here(store);
        return;
    }
    writer.wake.notify_one();
}

void writer_flush(store_t &store) {
    writer_t &writer = store.writer;
    std::unique_lock lock(writer.mutex);
    const uint64_t asked = writer.requested;
    writer.served.wait(lock, [&] { return writer.served_count >= asked; });
}

void writer_stop(store_t &store) {
    writer_flush(store);
    writer_t &writer = store.writer;
    std::unique_lock lock(writer.mutex);
    if (!writer.thread.joinable()) {
        return;
    }
    writer.stopping = true;
    writer.wake.notify_one();
    std::thread thread = std::move(writer.thread);
    lock.unlock();
    thread.join();
    lock.lock();
    writer.stopping = false;
    // A commit made while the thread ended found it stopping and started none.
    if (!start_locked(store)) {
        lock.unlock();
        write_here(store);
    }
}

store_t::~store_t() { writer_stop(*this); }

void set_pause_hook(pause_hook_t hook, void *user) { pauses.set(hook, user); }

void pause_at(pause_point_t point) { pauses.at(point); }

} // namespace setman_internal
