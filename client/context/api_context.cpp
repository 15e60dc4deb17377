// The API context: allocator and log hooks, the clock, the callback-in-progress key.
#include "client/context/api_context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void *default_malloc(void *, size_t size) { return std::malloc(size); }
void default_free(void *, void *pointer) { std::free(pointer); }
void noop_log(void *, qivra_log_level_t, const char *) {}

// Any non-null value marks the thread; the key has no destructor, since nothing is owned.
void *const in_progress_mark = reinterpret_cast<void *>(uintptr_t{1});

constexpr size_t short_line_size = 256;

// The hooks running on this thread, innermost first. A hook may call into another context,
// whose hook may log into the first: one frame per hook on the stack finds every such loop.
struct running_hook {
    const qivra_api_t *api;
    const running_hook *outer;
};
thread_local const running_hook *innermost_hook = nullptr;

bool hook_running_here(const qivra_api_t *api) {
    for (const running_hook *hook = innermost_hook; hook; hook = hook->outer)
        if (hook->api == api)
            return true;
    return false;
}

// Hands the line to `say` with `note` (a count) behind it, in a block of the application's, or
// cut to a short line (the note kept) when none can be had.
template <class Say>
void with_note(const qivra_api_t *api, const char *text, const char *note, Say &&say) {
    const size_t length = std::strlen(text) + std::strlen(note);
    auto *line = static_cast<char *>(internal_api_alloc(api, length + 1));
    if (line) {
        std::snprintf(line, length + 1, "%s%s", text, note);
        say(line);
        internal_api_free(api, line);
        return;
    }
    char cut[short_line_size];
    std::snprintf(cut, sizeof cut, "%.*s%s", static_cast<int>(sizeof cut - 1 - std::strlen(note)), text, note);
    say(cut);
}

// The line with the count of those dropped before it.
void log_with_dropped(const qivra_api_t *api, qivra_log_level_t level, const char *text, uint32_t dropped) {
    char note[64];
    std::snprintf(note, sizeof note, " (lines logged inside the log hook and dropped: %u)", dropped);
    with_note(api, text, note, [&](const char *line) { api->log_func(api->log_context, level, line); });
}

// The gate of call site `kind`: its entry, a free one (or one whose site was quiet for an
// interval) near its hash, or the gate the sites that find none share.
rate_gate_t &line_gate(qivra_api_t *api, uintptr_t kind, uint64_t now_us) {
    constexpr int probes = 8;
    qivra_line_gate_t *free = nullptr;
    const uint64_t hash = uint64_t(kind) * 0x9e3779b97f4a7c15ull;
    for (int probe = 0; probe < probes; ++probe) {
        qivra_line_gate_t &entry = api->line_gates[((hash >> 32) + uint64_t(probe)) % QIVRA_API_LINE_GATES];
        if (entry.kind == kind) return entry.gate;
        if (free == nullptr && (entry.kind == 0 || rate_gate_open(entry.gate, now_us, QIVRA_API_LINE_INTERVAL_US)))
            free = &entry;
    }
    if (free == nullptr) return api->other_lines;
    free->kind = kind;
    free->gate.said_us.store(0, std::memory_order_relaxed);
    free->gate.held.store(0, std::memory_order_relaxed);
    return free->gate;
}

} // namespace

qivra_error_t internal_api_context_create(qivra_api_t **out, const qivra_custom_alloc_t *alloc,
                                          const qivra_custom_log_t *log) {
    *out = nullptr;
    void *mem_context = alloc ? alloc->mem_context : nullptr;
    qivra_malloc_func_t malloc_func = alloc ? alloc->malloc_func : default_malloc;
    qivra_free_func_t free_func = alloc ? alloc->free_func : default_free;
    void *block = malloc_func(mem_context, sizeof(qivra_api_t));
    if (!block)
        return QIVRA_ERROR_ALLOCATION_FAILED;
    auto *api = new (block) qivra_api_t{};
    api->mem_context = mem_context;
    api->malloc_func = malloc_func;
    api->free_func = free_func;
    api->log_context = log ? log->log_context : nullptr;
    api->log_func = log ? log->log_func : noop_log;
    api->sif = sif_context_create(0, 0, 0, api->sif_storage, sizeof api->sif_storage);
    if (!api->sif || pthread_key_create(&api->callback_in_progress_key, nullptr) != 0) {
        if (api->sif)
            sif_context_destroy(api->sif);
        free_func(mem_context, block);
        return QIVRA_ERROR_INTERNAL;
    }
    *out = api;
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t internal_api_context_destroy(qivra_api_t *api) {
    // A device still open reads the context's allocator, log hook and key when destroyed.
    if (!api || api->open_devices.load(std::memory_order_acquire) != 0)
        return QIVRA_ERROR_INVALID_PARAMETER;
    sif_context_destroy(api->sif);
    pthread_key_delete(api->callback_in_progress_key);
    internal_api_free(api, api->wait_room.load(std::memory_order_acquire));
    qivra_free_func_t free_func = api->free_func;
    void *mem_context = api->mem_context;
    free_func(mem_context, api);
    return QIVRA_ERROR_NO_ERROR;
}

// The application's allocator may hand out blocks aligned for less than the library's records
// need (8 bytes where a record asks for 16): every block is taken a little larger, the library's
// part starts at the next boundary, and the application's own pointer sits just before it, for
// the free.
void *internal_api_alloc(const qivra_api_t *api, size_t size) {
    constexpr size_t slack = QIVRA_API_BLOCK_ALIGNMENT + sizeof(void *);
    if (size > SIZE_MAX - slack)
        return nullptr;
    auto *given = static_cast<uint8_t *>(api->malloc_func(api->mem_context, size + slack));
    if (!given)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(given) + sizeof(void *);
    uint8_t *block = given + (sizeof(void *) + (QIVRA_API_BLOCK_ALIGNMENT - start % QIVRA_API_BLOCK_ALIGNMENT) %
                                                   QIVRA_API_BLOCK_ALIGNMENT);
    std::memcpy(block - sizeof(void *), &given, sizeof given);
    return block;
}

void internal_api_free(const qivra_api_t *api, void *pointer) {
    void *given = nullptr;
    if (pointer)
        std::memcpy(&given, static_cast<uint8_t *>(pointer) - sizeof(void *), sizeof given);
    api->free_func(api->mem_context, given);
}

void internal_api_log(const qivra_api_t *api, qivra_log_level_t level, const char *text) {
    // The refusal of a call the hook makes is logged too: handed back to the hook, a hook that
    // calls on every line would recurse until the stack is gone.
    if (hook_running_here(api)) {
        api->dropped_lines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const running_hook frame{api, innermost_hook};
    innermost_hook = &frame;
    // The hook runs as a callback does: a line may come while the library holds a device's locks,
    // so an API call from the hook is refused rather than left to deadlock on them.
    const bool outer = is_callback_in_progress(api);
    if (!outer)
        set_callback_in_progress(api, true);
    const uint32_t dropped = api->dropped_lines.exchange(0, std::memory_order_relaxed);
    if (dropped != 0)
        log_with_dropped(api, level, text, dropped);
    else
        api->log_func(api->log_context, level, text);
    if (!outer)
        set_callback_in_progress(api, false);
    innermost_hook = frame.outer;
}

void internal_api_log_site(const qivra_api_t *api, qivra_log_level_t level, uintptr_t kind, const char *text) {
    if (kind == 0) {
        internal_api_log(api, level, text);
        return;
    }
    // The gates are the context's own bookkeeping, as the dropped count is: not the application's.
    auto *gates = const_cast<qivra_api_t *>(api);
    const uint64_t now = sif_get_timestamp_us(api->sif);
    uint64_t held = 0;
    {
        const std::lock_guard lock(gates->line_gates_mutex);
        if (!rate_gate_pass(line_gate(gates, kind, now), now, QIVRA_API_LINE_INTERVAL_US, &held))
            return;
    }
    if (held == 0) {
        internal_api_log(api, level, text);
        return;
    }
    char note[64];
    std::snprintf(note, sizeof note, " (%llu more like it held back)", static_cast<unsigned long long>(held));
    with_note(api, text, note, [&](const char *line) { internal_api_log(api, level, line); });
}

void internal_logf(const qivra_api_t *api, qivra_log_level_t level, const char *format, ...) {
    if (!api)
        return;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= static_cast<int>(short_line_size) - 1) {
        auto *line = static_cast<char *>(internal_api_alloc(api, static_cast<size_t>(length) + 1));
        if (line) {
            std::vsnprintf(line, static_cast<size_t>(length) + 1, format, args);
            va_end(args);
            internal_api_log(api, level, line);
            internal_api_free(api, line);
            return;
        }
    }
    // Short lines, and long ones whose block could not be had: cut rather than lost.
    char line[short_line_size];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    internal_api_log(api, level, line);
}

void internal_system_clock(const qivra_api_t *api, int64_t *out) {
    *out = static_cast<int64_t>(sif_get_timestamp_us(api->sif));
}

bool is_callback_in_progress(const qivra_api_t *api) {
    return pthread_getspecific(api->callback_in_progress_key) != nullptr;
}

void set_callback_in_progress(const qivra_api_t *api, bool in_progress) {
    pthread_setspecific(api->callback_in_progress_key, in_progress ? in_progress_mark : nullptr);
}

void terminated_string_copy(char *destination, const char *source, size_t size) {
    if (size == 0)
        return;
    std::strncpy(destination, source, size);
    destination[size - 1] = '\0';
}
