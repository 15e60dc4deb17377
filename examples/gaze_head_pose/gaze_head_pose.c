/* gaze_head_pose: what an application's loop sees of one device over a stretch of time, gaze
 * and head pose together. It opens the device, subscribes to gaze points and, once the device
 * offers it (an older tracker's head pose comes from the lumora service, which processing may take
 * after the open), to head pose; then it waits and processes for the given seconds and says:
 * gaze rows a second (the range over the seconds after the first), the longest step between gaze
 * stamps (the step across each reconnect apart), the processing calls' 99th percentile and
 * longest, the head poses received, and how many lines of each level the log hook was told
 * (warnings and errors printed as they come). It can reconnect the device every few seconds, and
 * ask the device for its display information every few seconds: a request is how a lumora
 * service that stopped answering is found. The requests run on a thread of their own, as an
 * application's would that must not hold its processing (a request may wait 3 s for the service,
 * longer than the device's ring of gaze rows lasts).
 *
 * It can also do what the header allows and a library must withstand: a thread calling the device
 * (its name, a local call) every few milliseconds, more threads processing the same device, one
 * retrieval of the device's logs on a thread of its own, and a log hook that is slow. It always
 * says the gaze rows' age on arrival, the rows missing by their stamps, the memory the library
 * holds through the program's counting allocator, and the process's processor time.
 *
 *     gaze_head_pose <device url> [--seconds N] [--reconnect-every S] [--request-every S]
 *                    [--call-every MS] [--processors N] [--retrieve-logs-at S] [--slow-hook MS]
 *                    [--rate HZ]
 *
 * Plain C99 and POSIX threads against the public header and the library only. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qivra/qivra.h"

enum { lost_retry_us = 500000, offer_check_us = 100000, max_reconnects = 4096 };

typedef struct watch_t {
    qivra_api_t *api;
    int64_t start_us;
    /* gaze */
    long *rows_each_second;
    int seconds;
    long rows;
    int64_t last_stamp_us;
    int64_t longest_step_us; /* steps that span no reconnect */
    int64_t period_us;       /* the tracker's row period, for the rows missing between stamps */
    long missing;            /* rows missing by the stamps, reconnects aside */
    long backwards;          /* stamps earlier than the one before */
    int64_t *ages_us;        /* each row's age on arrival */
    long age_count, age_room;
    /* processing threads beside the loop's call the callbacks too */
    pthread_mutex_t gaze_mutex;
    /* the reconnects' start times, and the step between gaze stamps that spans each */
    int64_t reconnect_at_us[max_reconnects];
    int64_t reconnect_step_us[max_reconnects];
    int reconnects;
    int reconnects_spanned;
    /* head pose */
    long head_poses;
    /* the log hook, which the requests' thread calls too */
    pthread_mutex_t log_mutex;
    long lines[QIVRA_LOG_LEVEL_TRACE + 1];
    long slow_hook_us; /* the hook's own time a line, as a synchronous write on a busy disk */
} watch_t;

/* The library's memory: the program's allocator counts what the library holds. */
typedef struct counted_t {
    pthread_mutex_t mutex;
    long long outstanding, peak;
} counted_t;

static counted_t counted = {PTHREAD_MUTEX_INITIALIZER, 0, 0};

enum { block_header = 16 }; /* keeps the block as aligned as malloc's */

static void *counted_malloc(void *context, size_t size) {
    counted_t *count = (counted_t *)context;
    unsigned char *block = (unsigned char *)malloc(size + block_header);
    if (!block)
        return NULL;
    memcpy(block, &size, sizeof size);
    pthread_mutex_lock(&count->mutex);
    count->outstanding += (long long)size;
    count->peak = count->outstanding > count->peak ? count->outstanding : count->peak;
    pthread_mutex_unlock(&count->mutex);
    return block + block_header;
}

static void counted_free(void *context, void *pointer) {
    counted_t *count = (counted_t *)context;
    size_t size = 0;
    if (!pointer)
        return;
    memcpy(&size, (unsigned char *)pointer - block_header, sizeof size);
    pthread_mutex_lock(&count->mutex);
    count->outstanding -= (long long)size;
    pthread_mutex_unlock(&count->mutex);
    free((unsigned char *)pointer - block_header);
}

static long long outstanding_bytes(long long *peak) {
    long long now;
    pthread_mutex_lock(&counted.mutex);
    now = counted.outstanding;
    if (peak)
        *peak = counted.peak;
    pthread_mutex_unlock(&counted.mutex);
    return now;
}

static void sleep_us(long us) {
    struct timespec pause;
    pause.tv_sec = us / 1000000;
    pause.tv_nsec = (us % 1000000) * 1000L;
    nanosleep(&pause, NULL);
}

static int64_t now_us(const watch_t *watch) {
    int64_t now = 0;
    qivra_system_clock(watch->api, &now);
    return now;
}

static int append_us(int64_t **values, long *count, long *room, int64_t value);

static void on_gaze_point(const qivra_gaze_point_t *gaze_point, void *user_data) {
    watch_t *watch = (watch_t *)user_data;
    const int64_t stamp = gaze_point->timestamp_us;
    const int64_t now = now_us(watch);
    const long second = (long)((now - watch->start_us) / 1000000);
    pthread_mutex_lock(&watch->gaze_mutex);
    if (second >= 0 && second < watch->seconds)
        watch->rows_each_second[second]++;
    (void)append_us(&watch->ages_us, &watch->age_count, &watch->age_room, now - stamp);
    if (watch->rows++ > 0) {
        const int64_t step = stamp - watch->last_stamp_us;
        int spans_reconnect = 0;
        /* A reconnect's step is the one from the last row stamped before its start to the first
         * stamped after (the rows are in stamp order). */
        while (watch->reconnects_spanned < watch->reconnects &&
               watch->reconnect_at_us[watch->reconnects_spanned] < stamp) {
            watch->reconnect_step_us[watch->reconnects_spanned++] = step;
            spans_reconnect = 1;
        }
        if (!spans_reconnect && step > watch->longest_step_us)
            watch->longest_step_us = step;
        if (step < 0)
            watch->backwards++;
        else if (!spans_reconnect && watch->period_us > 0)
            watch->missing += (long)((step + watch->period_us / 2) / watch->period_us) - 1;
    }
    watch->last_stamp_us = stamp;
    pthread_mutex_unlock(&watch->gaze_mutex);
}

static void on_head_pose(const qivra_head_pose_t *head_pose, void *user_data) {
    (void)head_pose;
    ((watch_t *)user_data)->head_poses++;
}

static void on_log(void *context, qivra_log_level_t level, const char *text) {
    watch_t *watch = (watch_t *)context;
    pthread_mutex_lock(&watch->log_mutex);
    if ((int)level >= 0 && level <= QIVRA_LOG_LEVEL_TRACE)
        watch->lines[level]++;
    if (level <= QIVRA_LOG_LEVEL_WARNING)
        printf("%.3f s: %s: %s\n", (double)(now_us(watch) - watch->start_us) / 1e6,
               level == QIVRA_LOG_LEVEL_ERROR ? "error" : "warning", text);
    pthread_mutex_unlock(&watch->log_mutex);
    if (watch->slow_hook_us > 0)
        sleep_us(watch->slow_hook_us);
}

/* A thread that calls the device every `every_us` (its name: a call the header lists as local),
 * one that processes the device beside the loop, or one that retrieves its logs once. */
typedef struct helper_t {
    qivra_device_t *device;
    watch_t *watch;
    int64_t every_us;
    volatile int stop; /* set once by main and looked at between calls: seen late, it costs one call more */
    long calls, failed;
    int64_t longest_us;
    long long log_bytes, outstanding_after, peak;
    int logs_error;
    pthread_t thread;
} helper_t;

static void *call_device(void *context) {
    helper_t *helper = (helper_t *)context;
    while (!helper->stop) {
        qivra_device_name_t name;
        const int64_t before = now_us(helper->watch);
        helper->failed += qivra_get_device_name(helper->device, &name) != QIVRA_ERROR_NO_ERROR;
        const int64_t took = now_us(helper->watch) - before;
        helper->longest_us = took > helper->longest_us ? took : helper->longest_us;
        helper->calls++;
        sleep_us((long)helper->every_us);
    }
    return NULL;
}

static void *process_device(void *context) {
    helper_t *helper = (helper_t *)context;
    while (!helper->stop) {
        const qivra_error_t error = qivra_device_process_callbacks(helper->device);
        helper->calls++;
        helper->failed += error != QIVRA_ERROR_NO_ERROR;
        sleep_us(1000);
    }
    return NULL;
}

static void on_log_file(const qivra_log_file_entry_t *entry, void *user_data) {
    ((helper_t *)user_data)->log_bytes += entry->size;
}

static void *retrieve_logs(void *context) {
    helper_t *helper = (helper_t *)context;
    sleep_us((long)helper->every_us);
    const int64_t before = now_us(helper->watch);
    helper->logs_error = (int)qivra_logs_retrieve(helper->device, on_log_file, helper);
    helper->longest_us = now_us(helper->watch) - before;
    /* What the library keeps once the answer is consumed, the device still open. */
    helper->outstanding_after = outstanding_bytes(&helper->peak);
    helper->calls = 1;
    return NULL;
}

/* The requests' thread: qivra_get_display_info every `every_us` until told to stop. */
typedef struct requests_t {
    qivra_device_t *device;
    int64_t every_us;
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    int stop;
    long asked, failed;
    double longest_ms;
} requests_t;

static double seconds_now(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *ask(void *context) {
    requests_t *requests = (requests_t *)context;
    pthread_mutex_lock(&requests->mutex);
    while (!requests->stop) {
        const double until = seconds_now(CLOCK_REALTIME) + (double)requests->every_us / 1e6;
        struct timespec deadline;
        deadline.tv_sec = (time_t)until;
        deadline.tv_nsec = (long)((until - (double)deadline.tv_sec) * 1e9);
        while (!requests->stop && pthread_cond_timedwait(&requests->wake, &requests->mutex, &deadline) == 0) {
        }
        if (requests->stop)
            break;
        pthread_mutex_unlock(&requests->mutex);
        qivra_display_info_t info;
        const double before = seconds_now(CLOCK_MONOTONIC);
        const int failed = qivra_get_display_info(requests->device, &info) != QIVRA_ERROR_NO_ERROR;
        const double took_ms = (seconds_now(CLOCK_MONOTONIC) - before) * 1000.0;
        pthread_mutex_lock(&requests->mutex);
        requests->asked++;
        requests->failed += failed;
        requests->longest_ms = took_ms > requests->longest_ms ? took_ms : requests->longest_ms;
    }
    pthread_mutex_unlock(&requests->mutex);
    return NULL;
}

static int compare_us(const void *a, const void *b) {
    const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

/* Appends to a growing array; gives 0 where memory ran out. */
static int append_us(int64_t **values, long *count, long *room, int64_t value) {
    if (*count == *room) {
        const long more = *room ? *room * 2 : 65536;
        int64_t *grown = (int64_t *)realloc(*values, (size_t)more * sizeof **values);
        if (!grown)
            return 0;
        *values = grown;
        *room = more;
    }
    (*values)[(*count)++] = value;
    return 1;
}

static int parse_number(const char *text, double lowest, double *value) {
    char *end = NULL;
    *value = strtod(text, &end);
    return end != text && *end == '\0' && *value >= lowest;
}

static void usage(FILE *out, const char *program) {
    fprintf(out,
            "usage: %s <device url> [--seconds N] [--reconnect-every S] [--request-every S]\n"
            "       [--call-every MS] [--processors N] [--retrieve-logs-at S] [--slow-hook MS] [--rate HZ]\n"
            "  Subscribes to gaze points and, once the device offers it, head pose; waits and\n"
            "  processes for N seconds (default 60) and prints gaze rows a second (the range over the\n"
            "  seconds after the first), the longest step between gaze stamps, the processing calls'\n"
            "  99th percentile and longest (and the waits' longest), the head poses received and the log\n"
            "  hook's lines by level (warnings and errors printed as they come); the gaze rows' age on\n"
            "  arrival (mean, p99, longest), the rows missing by their stamps, the bytes the library\n"
            "  holds (through the program's counting allocator) and the process's processor time.\n"
            "  --reconnect-every S  calls qivra_device_reconnect every S seconds; the step between gaze\n"
            "                       stamps across each reconnect is said apart (median and range)\n"
            "  --request-every S    calls qivra_get_display_info every S seconds on a thread of its own\n"
            "                       (a lumora service that stopped answering is found at the device's\n"
            "                       next request of it)\n"
            "  --call-every MS      calls qivra_get_device_name every MS milliseconds on a thread of its own\n"
            "  --processors N       N more threads call qivra_device_process_callbacks every millisecond\n"
            "  --retrieve-logs-at S calls qivra_logs_retrieve once, S seconds after the open, on a thread\n"
            "                       of its own, and says what the library holds after it\n"
            "  --slow-hook MS       the log hook takes MS milliseconds a line (after counting it)\n"
            "  --rate HZ            the tracker's gaze rate, for the rows missing by the stamps (default 1200)\n"
            "  A lost connection is reconnected every 0.5 s until it is back.\n",
            program);
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout, argv[0]);
        return argc < 2 ? 2 : 0;
    }
    const char *url = argv[1];
    double seconds = 60, reconnect_every = 0, request_every = 0, call_every = 0, processors = 0, logs_at = -1,
           slow_hook = 0, rate = 1200;
    const struct {
        const char *name;
        double lowest, highest;
        double *value;
    } options[] = {{"--seconds", 1, 1e9, &seconds},
                   {"--reconnect-every", 0.001, 1e9, &reconnect_every},
                   {"--request-every", 0.001, 1e9, &request_every},
                   {"--call-every", 0.001, 1e9, &call_every},
                   {"--processors", 0, 16, &processors},
                   {"--retrieve-logs-at", 0, 1e9, &logs_at},
                   {"--slow-hook", 0, 1e9, &slow_hook},
                   {"--rate", 1, 1e9, &rate}};
    for (int i = 2; i < argc; i++) {
        const size_t count = sizeof options / sizeof options[0];
        size_t o = 0;
        while (o < count && strcmp(argv[i], options[o].name) != 0)
            o++;
        const int ok = o < count && i + 1 < argc && parse_number(argv[++i], options[o].lowest, options[o].value) &&
                       *options[o].value <= options[o].highest;
        if (!ok) {
            usage(stderr, argv[0]);
            return 2;
        }
    }

    static watch_t watch; /* the reconnect arrays are too large for some threads' stacks */
    watch.seconds = (int)seconds;
    pthread_mutex_init(&watch.log_mutex, NULL);
    pthread_mutex_init(&watch.gaze_mutex, NULL);
    watch.period_us = (int64_t)(1e6 / rate);
    watch.slow_hook_us = (long)(slow_hook * 1000);
    watch.rows_each_second = (long *)calloc((size_t)watch.seconds + 1, sizeof(long));
    if (!watch.rows_each_second)
        return 1;
    qivra_custom_log_t log = {&watch, on_log};
    qivra_custom_alloc_t alloc = {&counted, counted_malloc, counted_free};
    const double cpu_start = seconds_now(CLOCK_PROCESS_CPUTIME_ID);
    qivra_error_t error = qivra_api_create(&watch.api, &alloc, &log);
    if (error != QIVRA_ERROR_NO_ERROR) {
        fprintf(stderr, "qivra_api_create: %s\n", qivra_error_message(error));
        return 1;
    }
    watch.start_us = now_us(&watch);
    qivra_device_t *device = NULL;
    error = qivra_device_create(watch.api, url, &device);
    if (error == QIVRA_ERROR_NO_ERROR)
        error = qivra_gaze_point_subscribe(device, on_gaze_point, &watch);
    if (error != QIVRA_ERROR_NO_ERROR) {
        fprintf(stderr, "%s: %s\n", url, qivra_error_message(error));
        if (device)
            qivra_device_destroy(device);
        qivra_api_destroy(watch.api);
        return 1;
    }

    int64_t *calls = NULL;
    long call_count = 0, call_room = 0;
    int64_t head_pose_at = -1, last_offer_check = 0, longest_reconnect = 0, last_lost_try = 0;
    long lost = 0, waits = 0, waits_failed = 0;
    int64_t longest_wait = 0;
    int connected = 1;
    const int64_t end = watch.start_us + (int64_t)(seconds * 1e6);
    const int64_t reconnect_step = (int64_t)(reconnect_every * 1e6);
    int64_t next_reconnect = watch.start_us + reconnect_step;
    requests_t requests = {device, (int64_t)(request_every * 1e6), PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                           0, 0, 0, 0.0};
    pthread_t requester;
    if (requests.every_us > 0 && pthread_create(&requester, NULL, ask, &requests) != 0) {
        fprintf(stderr, "no thread for the requests\n");
        return 1;
    }
    const long long open_bytes = outstanding_bytes(NULL);
    helper_t helpers[18];
    int helper_count = 0, logs_helper = -1;
    memset(helpers, 0, sizeof helpers);
    for (int i = 0; i < 2 + (int)processors; i++) {
        void *(*body)(void *) = NULL;
        int64_t every = 0;
        if (i == 0 && call_every > 0) {
            body = call_device;
            every = (int64_t)(call_every * 1000);
        } else if (i == 1 && logs_at >= 0) {
            body = retrieve_logs;
            every = (int64_t)(logs_at * 1e6);
            logs_helper = helper_count;
        } else if (i >= 2) {
            body = process_device;
        }
        if (!body)
            continue;
        helper_t *helper = &helpers[helper_count];
        helper->device = device;
        helper->watch = &watch;
        helper->every_us = every;
        if (pthread_create(&helper->thread, NULL, body, helper) != 0) {
            fprintf(stderr, "no thread for a helper\n");
            return 1;
        }
        helper_count++;
    }
    for (int64_t now = watch.start_us; now < end; now = now_us(&watch)) {
        if (head_pose_at < 0 && connected && now - last_offer_check >= offer_check_us) {
            last_offer_check = now;
            qivra_supported_t offered = QIVRA_NOT_SUPPORTED;
            if (qivra_stream_supported(device, QIVRA_STREAM_HEAD_POSE, &offered) == QIVRA_ERROR_NO_ERROR &&
                offered == QIVRA_SUPPORTED &&
                qivra_head_pose_subscribe(device, on_head_pose, &watch) == QIVRA_ERROR_NO_ERROR)
                head_pose_at = now;
        }
        const int64_t wait_start = now_us(&watch);
        error = qivra_wait_for_callbacks(1, &device);
        const int64_t waited = now_us(&watch) - wait_start;
        longest_wait = waited > longest_wait ? waited : longest_wait;
        waits++;
        waits_failed += error != QIVRA_ERROR_NO_ERROR && error != QIVRA_ERROR_TIMED_OUT;
        if (error == QIVRA_ERROR_NO_ERROR || error == QIVRA_ERROR_TIMED_OUT) {
            const int64_t before = now_us(&watch);
            error = qivra_device_process_callbacks(device);
            now = now_us(&watch);
            if (!append_us(&calls, &call_count, &call_room, now - before)) {
                fprintf(stderr, "out of memory\n");
                return 1;
            }
        }
        if (error == QIVRA_ERROR_CONNECTION_FAILED || error == QIVRA_ERROR_CONNECTION_FAILED_DRIVER) {
            if (connected)
                lost++;
            connected = 0;
        }
        if (!connected && now - last_lost_try >= lost_retry_us) {
            last_lost_try = now;
            connected = qivra_device_reconnect(device) == QIVRA_ERROR_NO_ERROR;
        }
        if (reconnect_step > 0 && now >= next_reconnect) {
            next_reconnect += reconnect_step;
            if (watch.reconnects < max_reconnects)
                watch.reconnect_at_us[watch.reconnects++] = now;
            connected = qivra_device_reconnect(device) == QIVRA_ERROR_NO_ERROR;
            const int64_t took = now_us(&watch) - now;
            longest_reconnect = took > longest_reconnect ? took : longest_reconnect;
        }
    }
    if (requests.every_us > 0) {
        pthread_mutex_lock(&requests.mutex);
        requests.stop = 1;
        pthread_cond_signal(&requests.wake);
        pthread_mutex_unlock(&requests.mutex);
        pthread_join(requester, NULL);
    }
    for (int i = 0; i < helper_count; i++) {
        helpers[i].stop = 1;
        pthread_join(helpers[i].thread, NULL);
    }
    const double cpu_seconds = seconds_now(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;

    long fewest = -1, most = 0;
    for (int second = 1; second < watch.seconds; second++) {
        const long rows = watch.rows_each_second[second];
        fewest = fewest < 0 || rows < fewest ? rows : fewest;
        most = rows > most ? rows : most;
    }
    printf("gaze rows a second (seconds 2-%d): %ld-%ld, %ld rows in all\n", watch.seconds, fewest < 0 ? 0 : fewest,
           most, watch.rows);
    printf("longest step between gaze stamps%s: %.1f ms\n", watch.reconnects ? " (reconnects aside)" : "",
           (double)watch.longest_step_us / 1000.0);
    if (watch.reconnects_spanned > 0) {
        qsort(watch.reconnect_step_us, (size_t)watch.reconnects_spanned, sizeof(int64_t), compare_us);
        printf("across a reconnect (%d, each call %.1f ms at most): median %.1f ms, %.1f-%.1f ms\n",
               watch.reconnects_spanned, (double)longest_reconnect / 1000.0,
               (double)watch.reconnect_step_us[watch.reconnects_spanned / 2] / 1000.0,
               (double)watch.reconnect_step_us[0] / 1000.0,
               (double)watch.reconnect_step_us[watch.reconnects_spanned - 1] / 1000.0);
    }
    if (call_count > 0) {
        qsort(calls, (size_t)call_count, sizeof(int64_t), compare_us);
        printf("processing calls: %ld, p99 %.2f ms, longest %.1f ms\n", call_count,
               (double)calls[call_count * 99 / 100] / 1000.0, (double)calls[call_count - 1] / 1000.0);
    }
    printf("waits: %ld, %ld failed, the longest %.1f ms\n", waits, waits_failed, (double)longest_wait / 1000.0);
    printf("gaze rows missing by their stamps: %ld; stamps going backwards: %ld\n", watch.missing, watch.backwards);
    if (watch.age_count > 0) {
        double sum = 0;
        for (long i = 0; i < watch.age_count; i++)
            sum += (double)watch.ages_us[i];
        qsort(watch.ages_us, (size_t)watch.age_count, sizeof(int64_t), compare_us);
        printf("gaze age on arrival: mean %.2f ms, p99 %.2f ms, longest %.1f ms\n",
               sum / (double)watch.age_count / 1000.0, (double)watch.ages_us[watch.age_count * 99 / 100] / 1000.0,
               (double)watch.ages_us[watch.age_count - 1] / 1000.0);
    }
    for (int i = 0; i < helper_count; i++) {
        const helper_t *helper = &helpers[i];
        if (i == logs_helper)
            printf("logs retrieved: %s, %lld bytes in %.1f ms; the library held %lld bytes after it (peak %lld, "
                   "%lld after the open)\n",
                   qivra_error_message((qivra_error_t)helper->logs_error), helper->log_bytes,
                   (double)helper->longest_us / 1000.0, helper->outstanding_after, helper->peak, open_bytes);
        else if (helper->every_us > 0)
            printf("device name asked %ld times, %ld failed, the longest %.1f ms\n", helper->calls, helper->failed,
                   (double)helper->longest_us / 1000.0);
        else
            printf("another processing thread: %ld calls, %ld failed\n", helper->calls, helper->failed);
    }
    {
        long long peak = 0;
        const long long held = outstanding_bytes(&peak);
        printf("library memory: %lld bytes held at the end, the device open (peak %lld)\n", held, peak);
    }
    printf("processor time: %.2f s in %.0f s\n", cpu_seconds, seconds);
    if (head_pose_at >= 0)
        printf("head poses: %ld (subscribed %.1f s after the open)\n", watch.head_poses,
               (double)(head_pose_at - watch.start_us) / 1e6);
    else
        printf("head poses: none (never offered)\n");
    if (requests.asked > 0)
        printf("display information asked %ld times, %ld failed, the longest %.1f ms\n", requests.asked,
               requests.failed, requests.longest_ms);
    if (lost > 0)
        printf("connection lost %ld times\n", lost);
    printf("log lines: %ld error, %ld warning, %ld info, %ld debug, %ld trace\n", watch.lines[QIVRA_LOG_LEVEL_ERROR],
           watch.lines[QIVRA_LOG_LEVEL_WARNING], watch.lines[QIVRA_LOG_LEVEL_INFO], watch.lines[QIVRA_LOG_LEVEL_DEBUG],
           watch.lines[QIVRA_LOG_LEVEL_TRACE]);
    free(calls);
    free(watch.ages_us);
    free(watch.rows_each_second);
    qivra_device_destroy(device);
    qivra_api_destroy(watch.api);
    return 0;
}
