// Inside the settings store: the entries, their settings and the writer that puts committed
// values on disk, shared by the operations (setman.cpp) and the writer thread (setman_writer.cpp).
//
// Locks, in the order they are taken (never the other way round):
//   store.table    which entries are open and under what name; held by open and init only
//   entry.disk     the device's files and the entry's name and directory; held by whoever reads
//                  or writes the device's files, for as long as it does so
//   entry.mutex    the entry's settings in memory and its open flag; held only for memory work,
//                  never across a file system call (but while an entry that is not open yet
//                  loads its files, which no one else can reach), so no operation waits on a
//                  disk
//   writer.mutex   the writer's request counts; held for no other work
//   store.log_mutex  the log function and its user, held through a log call
// An operation on an entry takes only that entry's locks, so a device's slow disk costs no other
// device anything, and its readers not even its own writes.
#ifndef QIVRA_RUNTIME_PLATMOD_SETMAN_STORE_H
#define QIVRA_RUNTIME_PLATMOD_SETMAN_STORE_H

#include "runtime/platmod/setman_file.h"
#include "runtime/platmod/setman_internal.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace setman_internal {

// One setting of one device: the committed value, which fetch hands out, and the pending one a
// store writes and a commit turns into the committed one.
struct setting_t {
    std::array<setman_value_t, 2> slots{};
    uint32_t committed = 0;
    bool valid = false;
    bool dirty = false;
    // The file is as memory says: it holds the committed value when valid, and is absent when
    // not (found so at load, or written or removed since).
    bool on_disk = false;
    bool queued = false;  // the writer is to make the file as memory says
    bool writing = false; // the writer took what memory said and is making the file so
    // The writer's last try for this file failed: the file is still to be made as memory says,
    // and every later pass of the writer tries it again until it lands.
    bool failed = false;

    setman_value_t &committed_value() { return slots[committed]; }
    setman_value_t &pending_value() { return slots[1 - committed]; }
};

struct entry_t {
    std::mutex disk;
    std::mutex mutex;
    // The entry belongs to `name` (written under table, disk and mutex; read under any of them):
    // while it does, the writer makes its files as memory says, held by a device or not.
    bool open = false;
    // Devices present that opened the entry and did not close it; operations need one. Written
    // under table and mutex, read under either. An open entry without holders and with nothing
    // pending is free (see `has_pending`).
    uint32_t holders = 0;
    // Guarded by disk (and written under table too, which searches the names).
    char name[SETMAN_DEVICE_NAME_MAX + 1] = {};
    std::string base; // the store's base when the entry was opened (ending with "/")
    // The entry has files: false while the store has no base, whose values live in memory only.
    // Written with `open`, read under any of the entry's locks.
    bool stored = false;
    // Its directory was read when it was opened: where it was not (no base, a directory that could
    // not be opened), a setting not found says nothing of what the disk holds. Written with `open`.
    bool read = false;
    // Guarded by mutex.
    std::array<setting_t, SETMAN_HANDLER_COUNT> settings{};
    // Told (with mutex) whenever the writer ended a try of one of the entry's files.
    std::condition_variable settled;
};

// With the entry's mutex held: some setting's file is still to be made as memory says, so the
// entry cannot be given to another device yet.
inline bool has_pending(const entry_t &entry) {
    for (const setting_t &setting : entry.settings) {
        if (setting.queued || setting.writing || setting.failed) {
            return true;
        }
    }
    return false;
}

// Counts of wakes asked for and of wakes the writer has served, so that a flush waits for the
// writes that were asked before it and no later ones.
struct writer_t {
    std::mutex mutex;
    std::condition_variable wake;   // the writer waits here for work
    std::condition_variable served; // flushes wait here for the writer's passes
    std::thread thread;
    uint64_t requested = 0;
    uint64_t served_count = 0;
    bool stopping = false;
    // Some file failed at the last pass and waits for the retry timer (or any earlier pass).
    bool retrying = false;
    // Writes are failing: said once when they start failing and once when they work again.
    bool failing = false;
};

struct store_t {
    std::mutex table;
    std::string base; // guarded by table; "" = none (nothing stored), otherwise ends with "/"
    std::array<entry_t, SETMAN_MAX_DEVICES> entries;
    writer_t writer;
    // A device directory could not be opened at an open: said once, until one opens again, so a
    // refusing disk is one line however many trackers arrive meanwhile. Guarded by table.
    bool directory_failing = false;
    // Settings the last stop left unstored (see `setman_unstored_at_stop`).
    std::atomic<uint32_t> unstored_at_stop{0};
    std::mutex log_mutex;
    platmod_log_func_t log = nullptr;
    void *log_user = nullptr;

    ~store_t(); // writes what is pending, then ends the writer
};

store_t &the_store();

__attribute__((format(printf, 3, 4))) void store_log(store_t &store, platmod_log_level_t level,
                                                      const char *format, ...);

// Runs `step` on the entry's device directory (made first when `create`, and the storage
// directory with it when that is gone), with the entry's disk lock held by the caller: the errno
// value of the failure, or what `step` returned.
template <typename Step> int in_device_directory(const entry_t &entry, bool create, Step step) {
    int base = setman_open_base_directory(entry.base, create);
    if (base < 0) {
        return errno;
    }
    int directory = setman_open_device_directory(base, entry.name, create);
    int error = directory < 0 ? errno : step(directory);
    if (directory >= 0) {
        close(directory);
    }
    close(base);
    return error;
}

// Wakes the writer for a setting the caller just queued (with no lock of the store held),
// starting it when it does not run.
void writer_wake(store_t &store);
// Returns once every write asked before the call has landed or failed (a failed one is tried
// again later all the same).
void writer_flush(store_t &store);
// Flushes (a file that failed before is tried once more), then ends the writer thread; a later
// wake starts it again.
void writer_stop(store_t &store);

} // namespace setman_internal

#endif
