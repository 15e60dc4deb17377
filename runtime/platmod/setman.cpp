// Settings store: the entries, their value slots and the operations on them.
#include "runtime/platmod/setman_file.h"
#include "runtime/runtime_storage.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// One setting of one device: the committed value, which fetch hands out, and the pending one a
// store writes and a commit turns into the committed one.
struct setting_t {
    std::array<setman_value_t, 2> slots{};
    uint32_t committed = 0;
    bool valid = false;
    bool dirty = false;

    setman_value_t &committed_value() { return slots[committed]; }
    setman_value_t &pending_value() { return slots[1 - committed]; }
};

struct entry_t {
    bool open = false;
    char name[SETMAN_DEVICE_NAME_MAX + 1] = {};
    std::array<setting_t, SETMAN_HANDLER_COUNT> settings{};
};

struct store_t {
    std::mutex mutex; // guards everything below; every operation holds it throughout
    std::string base; // "" = the current directory; otherwise ends with "/"
    std::array<entry_t, SETMAN_MAX_DEVICES> entries{};
    platmod_log_func_t log = nullptr;
    void *log_user = nullptr;
};

store_t &the_store() {
    static store_t store;
    return store;
}

__attribute__((format(printf, 3, 4))) void store_log(const store_t &store,
                                                      platmod_log_level_t level,
                                                      const char *format, ...) {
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

void clear_entry(entry_t &entry) {
    for (setting_t &setting : entry.settings) {
        for (setman_value_t &value : setting.slots) {
            setman_value_free(&value);
        }
    }
    entry = entry_t{};
    for (size_t id = 0; id < entry.settings.size(); ++id) {
        for (setman_value_t &value : entry.settings[id].slots) {
            value.handler_id = static_cast<setman_handler_id_t>(id);
        }
    }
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

entry_t *open_entry(store_t &store, int32_t handle) {
    if (handle < 0 || handle >= SETMAN_MAX_DEVICES || !store.entries[handle].open) {
        return nullptr;
    }
    return &store.entries[handle];
}

// Runs `step` on the device's directory (made first when `create`): the errno value of the
// failure, or what `step` returned.
template <typename Step>
int in_device_directory(const store_t &store, const entry_t &entry, bool create, Step step) {
    int base = setman_open_base_directory(store.base);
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
        break;
    case setman_load_t::missing: break;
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

void load_settings(store_t &store, entry_t &entry) {
    int error = in_device_directory(store, entry, true, [&](int directory) {
        for (setting_t &setting : entry.settings) {
            load_setting(store, entry, directory, setting);
        }
        return 0;
    });
    if (error != 0) {
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "Settings directory of device %s could not be opened: %s", entry.name,
                  std::strerror(error));
    }
}

// Resolves the handle and the handler of an operation, or gives the error to return.
struct target_t {
    entry_t *entry = nullptr;
    setting_t *setting = nullptr;
    const setman_handler_t *handler = nullptr;
    setman_error_t error = SETMAN_ERROR_NO_ERROR;
};

target_t find_target(store_t &store, int32_t handle, setman_handler_id_t handler_id) {
    target_t target;
    target.entry = open_entry(store, handle);
    target.handler = setman_handler(handler_id);
    if (target.entry == nullptr) {
        target.error = SETMAN_ERROR_NOT_OPEN;
    } else if (target.handler == nullptr) {
        target.error = SETMAN_ERROR_INVALID_ARGUMENT;
    } else {
        target.setting = &target.entry->settings[handler_id];
    }
    return target;
}

// Runs `operation` on the setting a handle and handler id name, with the store mutex held; the
// handle's or handler's error when they name none.
template <typename Operation>
setman_error_t on_target(int32_t handle, setman_handler_id_t handler_id, Operation operation) {
    store_t &store = the_store();
    std::lock_guard lock(store.mutex);
    target_t target = find_target(store, handle, handler_id);
    if (target.error != SETMAN_ERROR_NO_ERROR) {
        return target.error;
    }
    return operation(store, target);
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
    std::lock_guard lock(store.mutex);
    store.log = log;
    store.log_user = user;
}

extern "C" setman_error_t setman_init(const char *base) {
    store_t &store = the_store();
    std::lock_guard lock(store.mutex);
    for (entry_t &entry : store.entries) {
        clear_entry(entry);
    }
    store.base.clear();
    // No base and an empty one alike mean the current directory: it is where the runtime's
    // storage falls back to when nothing else can be made, and trackers are served there too.
    if (base == nullptr || base[0] == '\0') {
        return SETMAN_ERROR_NO_ERROR;
    }
    if (!ensure_directory(base)) {
        return SETMAN_ERROR_DIRECTORY;
    }
    std::string_view text(base);
    if (text.size() >= SETMAN_BASE_PATH_MAX) {
        return SETMAN_ERROR_NO_ERROR;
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
    std::lock_guard lock(store.mutex);
    std::string_view full(name);
    if (!is_plain_name(full)) {
        store_log(store, PLATMOD_LOG_LEVEL_WARNING,
                  "Device name \"%s\" is not a plain name: the device runs without stored settings",
                  printable(full).c_str());
        return SETMAN_ERROR_INVALID_ARGUMENT;
    }
    std::string_view cut = full.substr(0, SETMAN_DEVICE_NAME_MAX);
    entry_t *free_entry = nullptr;
    for (entry_t &entry : store.entries) {
        if (entry.open && cut == entry.name) {
            *handle = static_cast<int32_t>(&entry - store.entries.data());
            return SETMAN_ERROR_NO_ERROR;
        }
        if (!entry.open && free_entry == nullptr) {
            free_entry = &entry;
        }
    }
    if (free_entry == nullptr) {
        store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                  "No free settings entry for device %s: all %d are taken",
                  std::string(cut).c_str(), SETMAN_MAX_DEVICES);
        return SETMAN_ERROR_NO_FREE_ENTRY;
    }
    clear_entry(*free_entry);
    cut.copy(free_entry->name, cut.size());
    free_entry->open = true;
    load_settings(store, *free_entry);
    *handle = static_cast<int32_t>(free_entry - store.entries.data());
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
    return on_target(handle, handler_id, [&](store_t &store, target_t &target) {
        setting_t &setting = *target.setting;
        if (!setting.dirty) {
            return SETMAN_ERROR_NO_ERROR;
        }
        setman_file_pieces_t file = setman_file_encode(*target.handler, setting.pending_value());
        int error = in_device_directory(store, *target.entry, true, [&](int directory) {
            return setman_write_file(directory, *target.handler, file);
        });
        // Committed in memory whatever the disk said: the tracker holds this value now, and a
        // re-attach in this process must restore it.
        setting.committed = 1 - setting.committed;
        setting.valid = true;
        setting.dirty = false;
        if (error != 0) {
            store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                      "Settings file %s of device %s could not be written: %s",
                      target.handler->file_name, target.entry->name, std::strerror(error));
            return SETMAN_ERROR_WRITE_FAILED;
        }
        return SETMAN_ERROR_NO_ERROR;
    });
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
    return on_target(handle, handler_id, [&](store_t &store, target_t &target) {
        target.setting->valid = false;
        int error = in_device_directory(store, *target.entry, false, [&](int directory) {
            return setman_remove_file(directory, *target.handler);
        });
        if (error == ENOENT) {
            error = 0; // no device directory, so no file either
        }
        if (error != 0) {
            store_log(store, PLATMOD_LOG_LEVEL_ERROR,
                      "Settings file %s of device %s could not be removed: %s",
                      target.handler->file_name, target.entry->name, std::strerror(error));
            return SETMAN_ERROR_WRITE_FAILED;
        }
        return SETMAN_ERROR_NO_ERROR;
    });
}

extern "C" bool has_saved_nonzero_calibration_id(int32_t handle) {
    store_t &store = the_store();
    std::lock_guard lock(store.mutex);
    target_t target = find_target(store, handle, SETMAN_HANDLER_CALIBRATION);
    return target.error == SETMAN_ERROR_NO_ERROR && target.setting->valid &&
           target.setting->committed_value().u.calibration.id != 0;
}
