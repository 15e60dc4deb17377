// Start-up and shut-down of the runtime: storage, log, platform module and IPC server.
#include "runtime/runtime.h"
#include "runtime/runtime_instance.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_storage.h"
#include "runtime/platmod/setman.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

void log_start_line() {
    const char *directory = runtime_storage_directory();
    char message[256];
    std::snprintf(message, sizeof message,
                  "Starting %s platform runtime with pids: (%s), version: %s, storage directory: %s",
                  RUNTIME_MODEL_NAME, RUNTIME_USB_PRODUCT_IDS_TEXT, RUNTIME_VERSION,
                  directory[0] != '\0' ? directory : "none");
    runtime_log_line(ZOZO_LOG_LEVEL_INFO, message);
    // Said once: no file is ever made elsewhere, least of all in the working directory.
    if (directory[0] == '\0') {
        char warning[RUNTIME_STORAGE_DIRECTORY_SIZE + 384];
        std::snprintf(warning, sizeof warning,
                      "Nothing will be stored (%s): tracker settings are kept in memory only and "
                      "log lines go to standard output only",
                      runtime_storage_problem());
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, warning);
    }
}

platmod_t *create_platform_module() {
    platmod_create_config_t *config = nullptr;
    runtime_create_platform_config(&config, runtime_storage_directory());
    platmod_t *module = nullptr;
    platmod_error_t result = platmod_create(&module, config);
    runtime_free_platform_config(&config);
    if (result != PLATMOD_ERROR_NO_ERROR) {
        runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_ERROR, "Error creating platmod");
        // A module whose settings store failed exists already; it must not leak.
        if (module != nullptr) {
            platmod_destroy(module);
        }
        return nullptr;
    }
    return module;
}

// Three channels of 1,024 clients per tracker need far more descriptors than the usual soft
// limit; the hard limit is what the system allows this process.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Large blocks go back to the system when they are freed. A client may make the IPC server hold
// megabytes for it (its received requests, the answers it does not read), freed when it leaves;
// but glibc raises its mapping threshold to the size of each large block freed, up to 32 MiB, so
// the next client's buffers come from the heap, whose free space the daemon would then keep for
// good. A fixed threshold (glibc's own starting value) turns that adjustment off.
void return_large_blocks_to_the_system() {
#ifdef __GLIBC__
    constexpr int large_block_bytes = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, large_block_bytes);
#endif
}

} // namespace

extern "C" runtime_t runtime_start(const char *storage_base) {
    return_large_blocks_to_the_system();
    runtime_select_storage_directory(storage_base);
    runtime_log_init();
    log_start_line();
    if (const char *note = runtime_instance_note(); note[0] != '\0') {
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, note);
    }
    runtime_instance_keep_claiming();
    warn_if_usb_service_running();

    raise_descriptor_limit();
    runtime_t runtime{nullptr, nullptr};
    runtime.platmod = create_platform_module();
    if (runtime.platmod == nullptr) {
        return runtime;
    }
    zozo_log_t log{runtime_log_callback, runtime_log_retrieve, nullptr};
    zozo_error_t result = zozo_create(&runtime.zozo, runtime.platmod, log, nullptr);
    if (result != ZOZO_ERROR_NO_ERROR) {
        runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_ERROR, zozo_error_name(result));
        runtime.zozo = nullptr;
        return runtime;
    }
    if (zozo_start(runtime.zozo) != ZOZO_ERROR_NO_ERROR) {
        // A failed start has destroyed the server already.
        runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_ERROR, "Error starting IPC service");
        runtime.zozo = nullptr;
    }
    return runtime;
}

extern "C" int runtime_stop(runtime_t runtime) {
    if (runtime.zozo != nullptr) {
        zozo_stop(runtime.zozo);
        zozo_destroy(runtime.zozo);
    }
    // The module's stop writes what is pending and names what the disk still refuses.
    uint32_t unstored = 0;
    if (runtime.platmod != nullptr) {
        platmod_destroy(runtime.platmod);
        unstored = setman_unstored_at_stop();
    }
    runtime_instance_stop_claiming();
    runtime_log_shutdown();
    return unstored == 0 ? 0 : RUNTIME_EXIT_UNSTORED;
}
