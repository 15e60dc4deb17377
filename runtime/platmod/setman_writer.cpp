// Settings store: the writer thread. A commit only queues its setting; the writer puts the value
// committed last on disk, one device at a time under that device's disk lock, so a setting
// committed faster than its disk takes writes coalesces into one write of the latest value, and
// no caller (a tracker's command thread among them) waits for a disk. A write that fails (a full
// disk, a directory gone) stays pending: every later pass tries the latest value again, and so
// does a timer while nothing else asks, and the stop, so what was answered as stored lands once
// the disk takes it.
#include "runtime/platmod/setman_store.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>

namespace setman_internal {

namespace {

pause_points_t<pause_point_t> pauses;
std::atomic<int64_t> retry_milliseconds{default_retry_interval.count()};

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

// What one try to make a file as memory says came to.
struct attempt_t {
    bool tried = false;
    int error = 0; // errno value of a failure; 0 when the file is as memory says
    bool removal = false;
};

// Makes one queued setting's file as memory says, with the device's disk lock held by the
// caller: writes the committed value, or removes the file of a value removed. A setting whose
// last try failed is tried again: what was answered as stored must reach the disk. `scratch`
// keeps the value taken, so that the entry's mutex is not held across the write.
attempt_t write_setting(entry_t &entry, size_t id, setman_value_t &scratch) {
    setting_t &setting = entry.settings[id];
    const setman_handler_t &handler = *setman_handler(static_cast<setman_handler_id_t>(id));
    attempt_t attempt;
    {
        std::lock_guard lock(entry.mutex);
        if (!entry.open || !(setting.queued || setting.failed)) {
            return attempt;
        }
    }
    pause_at(pause_point_t::write_begins);
    bool taken = true;
    {
        std::lock_guard lock(entry.mutex);
        // Only an emptying of the entry, which takes the disk lock held here, clears `queued`
        // and `failed` besides this thread; checked again all the same, as nothing is to be
        // done then.
        if (!entry.open || !(setting.queued || setting.failed)) {
            return attempt;
        }
        setting.queued = false;
        attempt.removal = !setting.valid;
        if (!attempt.removal) {
            taken = setman_value_assign(scratch, setting.committed_value());
        }
        setting.writing = taken;
        // A file that failed stays failed until a try lands, so a flush meanwhile reports it.
        setting.failed = setting.failed || !taken;
    }
    attempt.tried = true;
    if (!taken) {
        attempt.error = ENOMEM;
        return attempt;
    }
    if (attempt.removal) {
        attempt.error = in_device_directory(entry, false, [&](int directory) {
            return setman_remove_file(directory, handler);
        });
        if (attempt.error == ENOENT) {
            attempt.error = 0; // no device directory, so no file either
        }
    } else {
        const setman_file_pieces_t file = setman_file_encode(handler, scratch);
        attempt.error = in_device_directory(entry, true, [&](int directory) {
            return setman_write_file(directory, handler, file);
        });
    }
    std::lock_guard lock(entry.mutex);
    setting.writing = false;
    setting.failed = attempt.error != 0;
    // A commit or removal meanwhile queued a change, which the file does not show yet.
    setting.on_disk = attempt.error == 0 && !setting.queued;
    entry.settled.notify_all();
    return attempt;
}

// What a pass came to: whether some file failed (the first one named, for the log) and
// whether some landed.
struct pass_t {
    bool failed = false;
    bool landed = false;
    const char *file_name = nullptr;
    char device[SETMAN_DEVICE_NAME_MAX + 1] = {};
    attempt_t first_failure;
};

// One pass: every queued or failed setting of every device written once, so that one device
// committing without pause holds another's writes back by at most one write.
pass_t write_pass(store_t &store, scratch_t &scratch) {
    pass_t pass;
    for (entry_t &entry : store.entries) {
        std::lock_guard disk(entry.disk);
        for (size_t id = 0; id < entry.settings.size(); ++id) {
            const attempt_t attempt = write_setting(entry, id, scratch.values[id]);
            if (!attempt.tried) {
                continue;
            }
            if (attempt.error == 0) {
                pass.landed = true;
                continue;
            }
            if (!pass.failed) {
                pass.failed = true;
                pass.first_failure = attempt;
                pass.file_name = setman_handler(static_cast<setman_handler_id_t>(id))->file_name;
                std::memcpy(pass.device, entry.name, sizeof pass.device);
            }
        }
    }
    return pass;
}

// Takes a pass's outcome into the writer's state, with the writer's mutex held by the caller,
// and says (after the caller lets the mutex go) when writes start failing or work again: one
// line each, not one per try, however long the disk keeps refusing.
struct news_t {
    bool began_failing = false;
    bool works_again = false;
};

news_t take_pass(writer_t &writer, const pass_t &pass) {
    news_t news;
    writer.retrying = pass.failed;
    if (pass.failed && !writer.failing) {
        news.began_failing = writer.failing = true;
    } else if (!pass.failed && pass.landed && writer.failing) {
        writer.failing = false;
        news.works_again = true;
    }
    return news;
}

void tell(store_t &store, const news_t &news, const pass_t &pass) {
    if (news.began_failing) {
        store_log(store, PLATMOD_LOG_LEVEL_WARNING,
                  "Settings file %s of device %s could not be %s: %s; the settings are kept in "
                  "memory and written again every %lld s until the disk takes them",
                  pass.file_name, pass.device, pass.first_failure.removal ? "removed" : "written",
                  std::strerror(pass.first_failure.error),
                  static_cast<long long>((retry_milliseconds.load() + 999) / 1000));
    }
    if (news.works_again) {
        store_log(store, PLATMOD_LOG_LEVEL_INFO,
                  "Settings are stored again: every settings file is as the runtime set it");
    }
}

void writer_loop(store_t *store) {
    (void)pthread_setname_np(pthread_self(), "setman_writer");
    scratch_t scratch;
    writer_t &writer = store->writer;
    std::unique_lock lock(writer.mutex);
    const auto asked = [&] { return writer.requested != writer.served_count || writer.stopping; };
    for (;;) {
        if (writer.retrying) {
            // A timeout is the retry timer's pass.
            writer.wake.wait_for(lock, std::chrono::milliseconds(retry_milliseconds.load()), asked);
        } else {
            writer.wake.wait(lock, asked);
        }
        // Stopping with nothing asked: one last try for files that failed, then the end.
        const bool last = writer.stopping && writer.requested == writer.served_count;
        if (last && !writer.retrying) {
            break;
        }
        const uint64_t seen = writer.requested;
        lock.unlock();
        const pass_t pass = write_pass(*store, scratch);
        lock.lock();
        const news_t news = take_pass(writer, pass);
        // Said before the pass counts as served, so a flush returns with its lines said.
        if (news.began_failing || news.works_again) {
            lock.unlock();
            tell(*store, news, pass);
            lock.lock();
        }
        writer.served_count = seen;
        writer.served.notify_all();
        if (last) {
            break;
        }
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
    const pass_t pass = write_pass(store, scratch);
    lock.lock();
    const news_t news = take_pass(store.writer, pass);
    lock.unlock();
    tell(store, news, pass);
    lock.lock();
    if (seen > store.writer.served_count) {
        store.writer.served_count = seen;
    }
    store.writer.served.notify_all();
}

// After the stop's last try: what the disk still refuses is lost to a restart, which reads the
// older files. Said per device, naming what it loses, and counted for the runtime's exit status.
void report_unstored(store_t &store) {
    uint32_t unstored = 0;
    for (entry_t &entry : store.entries) {
        std::string lost;
        char device[SETMAN_DEVICE_NAME_MAX + 1] = {};
        {
            std::scoped_lock lock(entry.disk, entry.mutex);
            if (!entry.open || !entry.stored) {
                continue;
            }
            for (size_t id = 0; id < entry.settings.size(); ++id) {
                const setting_t &setting = entry.settings[id];
                if (!setting.failed) {
                    continue;
                }
                ++unstored;
                lost += lost.empty() ? "" : ", ";
                lost += id == SETMAN_HANDLER_CALIBRATION ? "calibration" : "display area";
                lost += setting.valid ? "" : " removal";
            }
            std::memcpy(device, entry.name, sizeof device);
        }
        if (!lost.empty()) {
            store_log(store, PLATMOD_LOG_LEVEL_WARNING,
                      "Settings of device %s are not stored: the disk refused them until the stop "
                      "(lost: %s); a restart reads what was stored before",
                      device, lost.c_str());
        }
    }
    store.unstored_at_stop.store(unstored);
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
        // No thread, but files that failed: the stop tries them once more itself.
        const bool retry = writer.retrying;
        lock.unlock();
        if (retry) {
            write_here(store);
        }
        report_unstored(store);
        return;
    }
    writer.stopping = true;
    writer.wake.notify_one();
    std::thread thread = std::move(writer.thread);
    lock.unlock();
    thread.join();
    report_unstored(store);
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

void set_retry_interval(std::chrono::milliseconds interval) {
    retry_milliseconds.store(interval.count());
}

} // namespace setman_internal
