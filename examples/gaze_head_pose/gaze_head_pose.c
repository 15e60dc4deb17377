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
 *     gaze_head_pose <device url> [--seconds N] [--reconnect-every S] [--request-every S]
 *
 * Plain C99 and POSIX threads against the public header and the library only. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
} watch_t;

static int64_t now_us(const watch_t *watch) {
    int64_t now = 0;
    qivra_system_clock(watch->api, &now);
    return now;
}

static void on_gaze_point(const qivra_gaze_point_t *gaze_point, void *user_data) {
    watch_t *watch = (watch_t *)user_data;
    const int64_t stamp = gaze_point->timestamp_us;
    const long second = (long)((now_us(watch) - watch->start_us) / 1000000);
    if (second >= 0 && second < watch->seconds)
        watch->rows_each_second[second]++;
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
    }
    watch->last_stamp_us = stamp;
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
            "  Subscribes to gaze points and, once the device offers it, head pose; waits and\n"
            "  processes for N seconds (default 60) and prints gaze rows a second (the range over the\n"
            "  seconds after the first), the longest step between gaze stamps, the processing calls'\n"
            "  99th percentile and longest, the head poses received and the log hook's lines by level\n"
            "  (warnings and errors printed as they come).\n"
            "  --reconnect-every S  calls qivra_device_reconnect every S seconds; the step between gaze\n"
            "                       stamps across each reconnect is said apart (median and range)\n"
            "  --request-every S    calls qivra_get_display_info every S seconds on a thread of its own\n"
            "                       (a lumora service that stopped answering is found at the device's\n"
            "                       next request of it)\n"
            "  A lost connection is reconnected every 0.5 s until it is back.\n",
            program);
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout, argv[0]);
        return argc < 2 ? 2 : 0;
    }
    const char *url = argv[1];
    double seconds = 60, reconnect_every = 0, request_every = 0;
    for (int i = 2; i < argc; i++) {
        int ok = i + 1 < argc;
        if (ok && strcmp(argv[i], "--seconds") == 0)
            ok = parse_number(argv[++i], 1, &seconds);
        else if (ok && strcmp(argv[i], "--reconnect-every") == 0)
            ok = parse_number(argv[++i], 0.001, &reconnect_every);
        else if (ok && strcmp(argv[i], "--request-every") == 0)
            ok = parse_number(argv[++i], 0.001, &request_every);
        else
            ok = 0;
        if (!ok) {
            usage(stderr, argv[0]);
            return 2;
        }
    }

    static watch_t watch; /* the reconnect arrays are too large for some threads' stacks */
    watch.seconds = (int)seconds;
    pthread_mutex_init(&watch.log_mutex, NULL);
    watch.rows_each_second = (long *)calloc((size_t)watch.seconds + 1, sizeof(long));
    if (!watch.rows_each_second)
        return 1;
    qivra_custom_log_t log = {&watch, on_log};
    qivra_error_t error = qivra_api_create(&watch.api, NULL, &log);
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
    long lost = 0;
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
    for (int64_t now = watch.start_us; now < end; now = now_us(&watch)) {
        if (head_pose_at < 0 && connected && now - last_offer_check >= offer_check_us) {
            last_offer_check = now;
            qivra_supported_t offered = QIVRA_NOT_SUPPORTED;
            if (qivra_stream_supported(device, QIVRA_STREAM_HEAD_POSE, &offered) == QIVRA_ERROR_NO_ERROR &&
                offered == QIVRA_SUPPORTED &&
                qivra_head_pose_subscribe(device, on_head_pose, &watch) == QIVRA_ERROR_NO_ERROR)
                head_pose_at = now;
        }
        error = qivra_wait_for_callbacks(1, &device);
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
    free(watch.rows_each_second);
    qivra_device_destroy(device);
    qivra_api_destroy(watch.api);
    return 0;
}
