// Settings store: the entries, their value slots and the operations on them. Values reach the
// disk through the writer (setman_writer.cpp); the locks and their order are in setman_store.h.
#include "runtime/platmod/setman_store.h"
#include "runtime/runtime_storage.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace setman_internal {

store_t &the_store() {
    static store_t store;
    return store;
}

void store_log(store_t &store, platmod_log_level_t level, const char *format, ...) {
    std::lock_guard lock(store.log_mutex);
    if (store.log == nullptr) {
        return;
    }
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    store.log(level, text, store.log_user);
}

} // namespace setman_internal

namespace {

using namespace setman_internal;

// With the entry's disk lock and mutex held.
void clear_entry(entry_t &entry) {
    for (setting_t &setting : entry.settings) {
        for (setman_value_t &value : setting.slots) {
            setman_value_free(&value);
        }
        setting = setting_t{};
    }
    for (size_t id = 0; id < entry.settings.size(); ++id) {
        for (setman_value_t &value : entry.settings[id].slots) {
            value.handler_id = static_cast<setman_handler_id_t>(id);
        }
    }
    entry.open = false;
    entry.holders = 0;
    entry.stored = false;
    entry.read = false;
    std::memset(entry.name, 0, sizeof entry.name);
    entry.base.clear();
}

// Letters, digits, '.', '_', '-'; not empty, not "." or "..": a name that can only ever be one
// directory directly below the base.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// A refused name is outside input: it reaches the log only with its unprintable bytes replaced.
std::string printable(std::string_view text) {
    std::string out(text.substr(0, 64));
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            c = '?';
        }
    }
    return out;
}

entry_t *entry_of(store_t &store, int32_t handle) {
    return handle < 0 || handle >= SETMAN_MAX_DEVICES ? nullptr : &store.entries[handle];
}

// With the entry's disk lock and mutex held: a file is on disk exactly when it was loaded.
void load_setting(store_t &store, entry_t &entry, int directory, setting_t &setting) {
    const setman_handler_t &handler =
        *setman_handler(static_cast<setman_handler_id_t>(&setting - entry.settings.data()));
    setman_remove_temporary_file(directory, handler);
    setman_value_t loaded{};
    switch (setman_load_file(directory, handler, loaded)) {
    case setman_load_t::loaded:
        setman_value_free(&setting.committed_value());
        setting.committed_value() = loaded;
        setting.valid = true;
        setting.on_disk = true;
        break;
    case setman_load_t::missing: setting.on_disk = true; break;
    case setman_load_t::invalid:
        store_log(store, PLATMOD_LOG_LEVEL_WARNING,
                  "Settings file %s of device %s is not valid and was ignored", handler.file_name,
                  entry.name);
        break;
    case setman_load_t::no_memory:
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "Settings file %s of device %s could not be loaded: out of memory",
                  handler.file_name, entry.name);
        break;
    }
}

bool load_settings(store_t &store, entry_t &entry) {
    int error = in_device_directory(entry, true, [&](int directory) {
        for (setting_t &setting : entry.settings) {
            load_setting(store, entry, directory, setting);
        }
        return 0;
    });
    // A disk that refuses is one event however many trackers arrive while it lasts: said once,
    // and again only after some device's directory opened.
    if (error == 0) {
        store.directory_failing = false;
    } else if (!store.directory_failing) {
        store.directory_failing = true;
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "Settings directory of device %s could not be opened: %s (said once for every "
                  "device that arrives until one opens)",
                  entry.name, std::strerror(error));
    }
    return error == 0;
}

// The bytes a file of either value would hold are the same: the ids, sizes and data, or the
// nine floats bit for bit (so -0.0 and 0.0 differ, as their files do).
bool same_value(const setman_value_t &a, const setman_value_t &b) {
    if (a.handler_id != b.handler_id) {
        return false;
    }
    if (a.handler_id == SETMAN_HANDLER_SCREEN_PLANE) {
        return std::memcmp(a.u.screen_plane, b.u.screen_plane, sizeof a.u.screen_plane) == 0;
    }
    const setman_calibration_t &x = a.u.calibration;
    const setman_calibration_t &y = b.u.calibration;
    return x.id == y.id && x.size == y.size &&
           (x.size == 0 || std::memcmp(x.data, y.data, x.size) == 0);
}

// Resolves the handle and the handler of an operation, or gives the error to return.
struct target_t {
    std::unique_lock<std::mutex> *lock = nullptr; // the entry's mutex, held
    entry_t *entry = nullptr;
    setting_t *setting = nullptr;
    const setman_handler_t *handler = nullptr;
    setman_error_t error = SETMAN_ERROR_NO_ERROR;
};

// With the entry's mutex held (when there is an entry).
target_t find_target(entry_t *entry, setman_handler_id_t handler_id) {
    target_t target;
    target.entry = entry;
    target.handler = setman_handler(handler_id);
    if (entry == nullptr || !entry->open || entry->holders == 0) {
        target.error = SETMAN_ERROR_NOT_OPEN;
    } else if (target.handler == nullptr) {
        target.error = SETMAN_ERROR_INVALID_ARGUMENT;
    } else {
        target.setting = &entry->settings[handler_id];
    }
    return target;
}

// Runs `operation` on the setting a handle and handler id name, with that entry's mutex held
// and no other lock; the handle's or handler's error when they name none.
template <typename Operation>
setman_error_t on_target(int32_t handle, setman_handler_id_t handler_id, Operation operation) {
    store_t &store = the_store();
    entry_t *entry = entry_of(store, handle);
    if (entry == nullptr) {
        return SETMAN_ERROR_NOT_OPEN;
    }
    std::unique_lock lock(entry->mutex);
    target_t target = find_target(entry, handler_id);
    if (target.error != SETMAN_ERROR_NO_ERROR) {
        return target.error;
    }
    target.lock = &lock;
    return operation(store, target);
}

// What an open finds for a name, with the store's table held: the entry it takes one more hold
// on (the name's, held or with writes pending, whose memory is newer than its files, or kept
// in memory only without storage), or else
// the entry to fill from the disk (the name's own when it was given back, one never used, or one
// given back by another name), or neither when every entry is held or still writing.
struct choice_t {
    entry_t *taken = nullptr;
    entry_t *free = nullptr;
};

choice_t choose_entry(store_t &store, std::string_view cut) {
    choice_t choice;
    entry_t *unused = nullptr;
    entry_t *given_back = nullptr;
    for (entry_t &entry : store.entries) {
        if (!entry.open) {
            unused = unused != nullptr ? unused : &entry;
            continue;
        }
        std::lock_guard lock(entry.mutex);
        const bool given_back_clean = entry.holders == 0 && !has_pending(entry);
        if (cut == entry.name) {
            // Without storage the entry's memory is the only copy of what the tracker was told:
            // a tracker back from a replug takes it as it is, never emptied and read from nowhere.
            if (given_back_clean && entry.stored) {
                choice.free = &entry;
            } else {
                ++entry.holders;
                choice.taken = &entry;
            }
            return choice;
        }
        if (given_back_clean && given_back == nullptr) {
            given_back = &entry;
        }
    }
    choice.free = unused != nullptr ? unused : given_back;
    return choice;
}

} // namespace

extern "C" const char *setman_error_name(setman_error_t error) {
    switch (error) {
    case SETMAN_ERROR_NO_ERROR: return "SETMAN_ERROR_NO_ERROR";
    case SETMAN_ERROR_DIRECTORY: return "SETMAN_ERROR_DIRECTORY";
    case SETMAN_ERROR_NOT_OPEN: return "SETMAN_ERROR_NOT_OPEN";
    case SETMAN_ERROR_WRITE_FAILED: return "SETMAN_ERROR_WRITE_FAILED";
    case SETMAN_ERROR_NO_FREE_ENTRY: return "SETMAN_ERROR_NO_FREE_ENTRY";
    case SETMAN_ERROR_NOT_VALID: return "SETMAN_ERROR_NOT_VALID";
    case SETMAN_ERROR_NO_MEMORY: return "SETMAN_ERROR_NO_MEMORY";
    case SETMAN_ERROR_INVALID_ARGUMENT: return "SETMAN_ERROR_INVALID_ARGUMENT";
    }
    return "SETMAN_ERROR_UNKNOWN";
}

extern "C" void setman_set_log(platmod_log_func_t log, void *user) {
    store_t &store = the_store();
    std::lock_guard lock(store.log_mutex);
    store.log = log;
    store.log_user = user;
}

extern "C" setman_error_t setman_init(const char *base) {
    store_t &store = the_store();
    // What the old entries have pending lands under the old base before they are emptied.
    writer_stop(store);
    std::lock_guard table(store.table);
    for (entry_t &entry : store.entries) {
        std::scoped_lock lock(entry.disk, entry.mutex);
        clear_entry(entry);
        entry.settled.notify_all();
    }
    store.base.clear();
    store.directory_failing = false;
    // No base: trackers are served with their settings in memory only. Nothing is ever written
    // anywhere else, least of all in the current directory.
    if (base == nullptr || base[0] == '\0') {
        return SETMAN_ERROR_NO_ERROR;
    }
    std::string_view text(base);
    if (text.size() >= SETMAN_BASE_PATH_MAX || !ensure_directory(base)) {
        return SETMAN_ERROR_DIRECTORY;
    }
    store.base = text;
    if (store.base.back() != '/') {
        store.base += '/';
    }
    return SETMAN_ERROR_NO_ERROR;
}

extern "C" setman_error_t setman_open(const char *name, int32_t *handle) {
    if (handle != nullptr) {
        *handle = SETMAN_INVALID_HANDLE;
    }
    if (name == nullptr || handle == nullptr) {
        return SETMAN_ERROR_INVALID_ARGUMENT;
    }
    store_t &store = the_store();
    std::lock_guard table(store.table);
    std::string_view full(name);
    if (!is_plain_name(full)) {
        store_log(store, PLATMOD_LOG_LEVEL_WARNING,
                  "Device name \"%s\" is not a plain name: the device runs without stored settings",
                  printable(full).c_str());
        return SETMAN_ERROR_INVALID_ARGUMENT;
    }
    std::string_view cut = full.substr(0, SETMAN_DEVICE_NAME_MAX);
    choice_t choice = choose_entry(store, cut);
    if (choice.taken == nullptr && choice.free == nullptr) {
        // Entries of devices gone may only wait for writes on their way: once those landed,
        // the entries are free. The writer never takes the table, so it is held meanwhile.
        writer_flush(store);
        choice = choose_entry(store, cut);
    }
    if (choice.taken != nullptr) {
        *handle = static_cast<int32_t>(choice.taken - store.entries.data());
        return SETMAN_ERROR_NO_ERROR;
    }
    entry_t *free_entry = choice.free;
    if (free_entry == nullptr) {
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "No free settings entry for device %s: all %d are taken by trackers present or "
                  "by settings not yet on disk",
                  std::string(cut).c_str(), SETMAN_MAX_DEVICES);
        return SETMAN_ERROR_NO_FREE_ENTRY;
    }
    // No operation reaches an entry without holders and the writer has nothing of it to write,
    // so its locks are free but for a glance; holding them keeps the entry whole for whoever
    // finds it open.
    std::scoped_lock lock(free_entry->disk, free_entry->mutex);
    clear_entry(*free_entry);
    cut.copy(free_entry->name, cut.size());
    free_entry->base = store.base;
    free_entry->stored = !store.base.empty();
    if (free_entry->stored) {
        free_entry->read = load_settings(store, *free_entry);
    }
    free_entry->open = true;
    free_entry->holders = 1;
    *handle = static_cast<int32_t>(free_entry - store.entries.data());
    return SETMAN_ERROR_NO_ERROR;
}

extern "C" setman_error_t setman_close(int32_t handle) {
    store_t &store = the_store();
    entry_t *entry = entry_of(store, handle);
    if (entry == nullptr) {
        return SETMAN_ERROR_NOT_OPEN;
    }
    std::lock_guard table(store.table);
    std::lock_guard lock(entry->mutex);
    if (!entry->open || entry->holders == 0) {
        return SETMAN_ERROR_NOT_OPEN;
    }
    // What is pending keeps the entry, and the writer keeps making it, until it lands.
    --entry->holders;
    return SETMAN_ERROR_NO_ERROR;
}

extern "C" setman_error_t setman_store(int32_t handle, setman_handler_id_t handler_id,
                                       const setman_value_t *value) {
    return on_target(handle, handler_id, [&](store_t &, target_t &target) {
        if (value == nullptr || value->handler_id != handler_id ||
            (handler_id == SETMAN_HANDLER_CALIBRATION &&
             (value->u.calibration.size > SETMAN_MAX_CALIBRATION_BYTES ||
              (value->u.calibration.size > 0 && value->u.calibration.data == nullptr)))) {
            return SETMAN_ERROR_INVALID_ARGUMENT;
        }
        if (!setman_value_assign(target.setting->pending_value(), *value)) {
            return SETMAN_ERROR_NO_MEMORY;
        }
        target.setting->dirty = true;
        return SETMAN_ERROR_NO_ERROR;
    });
}

extern "C" setman_error_t setman_commit(int32_t handle, setman_handler_id_t handler_id) {
    bool wake = false;
    setman_error_t error = on_target(handle, handler_id, [&](store_t &, target_t &target) {
        setting_t &setting = *target.setting;
        if (!setting.dirty) {
            return SETMAN_ERROR_NO_ERROR;
        }
        setting.dirty = false;
        if (!target.entry->stored) {
            // Memory is all there is: the value is committed, and nothing waits for a disk.
            setting.committed = 1 - setting.committed;
            setting.valid = true;
            return SETMAN_ERROR_NO_ERROR;
        }
        if (setting.valid && same_value(setting.pending_value(), setting.committed_value())) {
            // What is stored already: the file holds it, or is about to. Only a file whose last
            // write failed is written again.
            wake = !setting.on_disk && !setting.queued && !setting.writing;
        } else {
            setting.committed = 1 - setting.committed;
            setting.valid = true;
            setting.on_disk = false;
            wake = !setting.queued;
        }
        setting.queued = setting.queued || wake;
        return SETMAN_ERROR_NO_ERROR;
    });
    if (wake) {
        writer_wake(the_store());
    }
    return error;
}

extern "C" setman_error_t setman_fetch(int32_t handle, setman_handler_id_t handler_id,
                                       setman_value_t *out) {
    if (out == nullptr) {
        return SETMAN_ERROR_INVALID_ARGUMENT;
    }
    return on_target(handle, handler_id, [&](store_t &, target_t &target) {
        if (!target.setting->valid) {
            return SETMAN_ERROR_NOT_VALID;
        }
        return setman_value_copy(target.setting->committed_value(), *out) ? SETMAN_ERROR_NO_ERROR
                                                                          : SETMAN_ERROR_NO_MEMORY;
    });
}

extern "C" setman_error_t setman_remove(int32_t handle, setman_handler_id_t handler_id) {
    bool wake = false;
    setman_error_t error = on_target(handle, handler_id, [&](store_t &, target_t &target) {
        setting_t &setting = *target.setting;
        // Nothing stored and no file: nothing to remove.
        if (!setting.valid && setting.on_disk && !setting.queued && !setting.writing) {
            return SETMAN_ERROR_NO_ERROR;
        }
        setting.valid = false;
        if (!target.entry->stored) {
            return SETMAN_ERROR_NO_ERROR;
        }
        setting.on_disk = false;
        wake = !setting.queued;
        setting.queued = true;
        return SETMAN_ERROR_NO_ERROR;
    });
    if (wake) {
        writer_wake(the_store());
    }
    return error;
}

extern "C" setman_error_t setman_flush(void) {
    store_t &store = the_store();
    writer_flush(store);
    for (entry_t &entry : store.entries) {
        std::lock_guard lock(entry.mutex);
        for (const setting_t &setting : entry.settings) {
            if (entry.open && setting.failed && !setting.queued) {
                return SETMAN_ERROR_WRITE_FAILED;
            }
        }
    }
    return SETMAN_ERROR_NO_ERROR;
}

extern "C" setman_error_t setman_wait_stored(int32_t handle, setman_handler_id_t handler_id,
                                             uint32_t timeout_ms) {
    return on_target(handle, handler_id, [&](store_t &, target_t &target) {
        entry_t &entry = *target.entry;
        const setting_t &setting = *target.setting;
        const auto tried = [&] {
            return !entry.open || entry.holders == 0 || !entry.stored ||
                   (!setting.queued && !setting.writing);
        };
        if (!entry.settled.wait_for(*target.lock, std::chrono::milliseconds(timeout_ms), tried)) {
            return SETMAN_ERROR_WRITE_FAILED;
        }
        if (!entry.open || entry.holders == 0) {
            return SETMAN_ERROR_NOT_OPEN;
        }
        return !entry.stored || setting.on_disk ? SETMAN_ERROR_NO_ERROR : SETMAN_ERROR_WRITE_FAILED;
    });
}

extern "C" void setman_stop(void) { writer_stop(the_store()); }

extern "C" uint32_t setman_unstored_at_stop(void) { return the_store().unstored_at_stop.load(); }

extern "C" bool setman_read_from_disk(int32_t handle) {
    store_t &store = the_store();
    entry_t *entry = entry_of(store, handle);
    if (entry == nullptr) {
        return false;
    }
    std::lock_guard lock(entry->mutex);
    return entry->read;
}

extern "C" bool has_saved_nonzero_calibration_id(int32_t handle) {
    store_t &store = the_store();
    entry_t *entry = entry_of(store, handle);
    if (entry == nullptr) {
        return false;
    }
    std::lock_guard lock(entry->mutex);
    target_t target = find_target(entry, SETMAN_HANDLER_CALIBRATION);
    return target.error == SETMAN_ERROR_NO_ERROR && target.setting->valid &&
           target.setting->committed_value().u.calibration.id != 0;
}
