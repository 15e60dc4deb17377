/* gaze_rates: what an application sees of the tracker. Opens a device, subscribes to gaze
 * points, and prints once a second how many records arrived and how old they were on arrival
 * (the application's clock minus the record's timestamp). A lost connection is reported once and
 * reconnected twice a second until the tracker is back, which is reported once too: the
 * library's own lines about that event (the connection lost, the calls and clock exchanges that
 * failed with it, the reconnects that did not succeed yet) are folded into those two lines. At the end it says how long the tracker
 * was gone, how many waits and reconnects that took, the median age and the records stamped
 * earlier than the one before, every gap in the records' timestamps
 * longer than one and a half periods of the device's output frequency, as the device tells it
 * through the API (an unplug shows as one gap, and rows lost anywhere else as more; 5 ms where the
 * device cannot tell its frequency), and the time the timestamps span, which at the tracker's
 * rate says how many rows it made. A tracker that never came back is said as such, its outage
 * to the end of the run one more gap, and the program then ends with status 1. A clock update
 * (once a second) may move the timestamps a little, by as much as the library's mapping of the
 * tracker's clock onto ours is corrected; so the span is measured in stretches between clock
 * updates, each on its own, and the step across an update is no gap.
 *
 * The clock exchanges run on a thread of their own: an exchange waits for the tracker's answer
 * (up to a second), and on the thread that processes the callbacks a slow tracker would hold
 * every row back that long. The library starts no threads; an application that keeps its
 * tracker's clock in step does it like this.
 *
 *     gaze_rates qivra-prp://<name> [seconds]
 *
 * Plain C99 and POSIX threads against the public header and the library only. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qivra/qivra.h"

enum { reconnect_interval_ms = 500, unknown_rate_gap_us = 5000 };

/* The library's lines (warnings and errors) are held for a second before they are printed: a
 * lost connection shows in the calls of this loop and of the clock thread in any order, and the
 * lines it makes belong to the one line that says the tracker is gone. While it is gone, the
 * library's lines (reconnects refused, clock exchanges failed) are that event too. */
enum { held_lines = 16, held_line_size = 512, hold_us = 1000000 };
typedef struct log_hold_t {
    pthread_mutex_t mutex;
    int gone;
    int count;
    int64_t at_us[held_lines];
    char lines[held_lines][held_line_size];
} log_hold_t;

static int64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Prints the held lines older than `older_us` (all of them for 0); the caller holds the mutex. */
static void print_held(log_hold_t *hold, int64_t older_us) {
    const int64_t now = monotonic_us();
    int kept = 0;
    for (int i = 0; i < hold->count; ++i) {
        if (older_us == 0 || now - hold->at_us[i] >= older_us) {
            fprintf(stderr, "log: %s\n", hold->lines[i]);
        } else {
            if (kept != i) {
                hold->at_us[kept] = hold->at_us[i];
                memcpy(hold->lines[kept], hold->lines[i], held_line_size);
            }
            kept++;
        }
    }
    hold->count = kept;
}

static void release_held(log_hold_t *hold, int64_t older_us) {
    pthread_mutex_lock(&hold->mutex);
    print_held(hold, older_us);
    pthread_mutex_unlock(&hold->mutex);
}

/* The tracker is gone (1) or back (0). Going, the held lines are the event's: the first says
 * why, into `why` (empty when there was none), and the others go with it. */
static void set_gone(log_hold_t *hold, int gone, char *why, size_t size) {
    pthread_mutex_lock(&hold->mutex);
    if (gone && why) {
        snprintf(why, size, "%s", hold->count > 0 ? hold->lines[0] : "");
        hold->count = 0;
    }
    hold->gone = gone;
    pthread_mutex_unlock(&hold->mutex);
}

typedef struct rates_t {
    qivra_api_t *api;
    long records;
    long valid;
    double age_sum_us;
    long total;
    int64_t first_timestamp_us; /* of the current stretch */
    int64_t last_timestamp_us;
    int64_t earlier_stretches_us; /* the span of the stretches before the current one */
    long stretches;
    int clock_updated; /* since the last record */
    int64_t gap_us; /* a step longer than this is a gap */
    long gaps;
    int64_t longest_gap_us;
    struct clock_keeper_t *keeper;
    long updates_seen; /* the keeper's exchanges when the last record came */
    int64_t *ages_us; /* every record's age, for the median at the end */
    long ages_count;
    long ages_room;
    long earlier; /* records stamped earlier than the one before */
} rates_t;

/* The thread that keeps the clock in step: one exchange a second while the device is connected,
 * until told to stop. `updates` counts the exchanges made, for the stretches above. */
typedef struct clock_keeper_t {
    qivra_device_t *device;
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    int stop;
    int connected;
    long updates;
} clock_keeper_t;

static long clock_updates(clock_keeper_t *keeper) {
    pthread_mutex_lock(&keeper->mutex);
    const long updates = keeper->updates;
    pthread_mutex_unlock(&keeper->mutex);
    return updates;
}

static void set_connected(clock_keeper_t *keeper, int connected) {
    pthread_mutex_lock(&keeper->mutex);
    keeper->connected = connected;
    pthread_mutex_unlock(&keeper->mutex);
}

static void *keep_clock(void *user) {
    clock_keeper_t *keeper = (clock_keeper_t *)user;
    pthread_mutex_lock(&keeper->mutex);
    while (!keeper->stop) {
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        next.tv_sec += 1;
        if (keeper->connected) {
            pthread_mutex_unlock(&keeper->mutex);
            /* A slow tracker answers late (TIMED_OUT: nothing refined) or not at all
             * (CONNECTION_FAILED); either way the library keeps its stamps bounded by the rows. */
            (void)qivra_update_timesync(keeper->device);
            pthread_mutex_lock(&keeper->mutex);
            keeper->updates++;
        }
        while (!keeper->stop && pthread_cond_timedwait(&keeper->wake, &keeper->mutex, &next) == 0) {
        }
    }
    pthread_mutex_unlock(&keeper->mutex);
    return NULL;
}

static void on_gaze_point(const qivra_gaze_point_t *gaze_point, void *user_data) {
    rates_t *rates = (rates_t *)user_data;
    if (rates->keeper) {
        const long updates = clock_updates(rates->keeper);
        rates->clock_updated |= updates != rates->updates_seen;
        rates->updates_seen = updates;
    }
    int64_t now = 0;
    qivra_system_clock(rates->api, &now);
    rates->records++;
    if (gaze_point->validity == QIVRA_VALIDITY_VALID)
        rates->valid++;
    rates->age_sum_us += (double)(now - gaze_point->timestamp_us);
    if (rates->ages_count == rates->ages_room) {
        const long room = rates->ages_room ? 2 * rates->ages_room : 4096;
        int64_t *grown = (int64_t *)realloc(rates->ages_us, (size_t)room * sizeof *grown);
        if (grown) {
            rates->ages_us = grown;
            rates->ages_room = room;
        }
    }
    if (rates->ages_count < rates->ages_room)
        rates->ages_us[rates->ages_count++] = now - gaze_point->timestamp_us;
    if (rates->total > 0 && gaze_point->timestamp_us < rates->last_timestamp_us)
        rates->earlier++;
    const int64_t step = gaze_point->timestamp_us - rates->last_timestamp_us;
    if (rates->total == 0 || rates->clock_updated) {
        if (rates->total > 0)
            rates->earlier_stretches_us += rates->last_timestamp_us - rates->first_timestamp_us;
        rates->first_timestamp_us = gaze_point->timestamp_us;
        rates->stretches++;
        rates->clock_updated = 0;
    } else if (step > rates->gap_us) {
        rates->gaps++;
        if (step > rates->longest_gap_us)
            rates->longest_gap_us = step;
    }
    rates->total++;
    rates->last_timestamp_us = gaze_point->timestamp_us;
}

static int compare_ages(const void *a, const void *b) {
    const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

static void on_log(void *context, qivra_log_level_t level, const char *text) {
    log_hold_t *hold = (log_hold_t *)context;
    if (level > QIVRA_LOG_LEVEL_WARNING)
        return;
    pthread_mutex_lock(&hold->mutex);
    if (!hold->gone) {
        if (hold->count == held_lines)
            print_held(hold, 0); /* a burst: what came first goes out now */
        hold->at_us[hold->count] = monotonic_us();
        snprintf(hold->lines[hold->count], held_line_size, "%s", text);
        hold->count++;
    }
    pthread_mutex_unlock(&hold->mutex);
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        printf("usage: %s <device url> [seconds]\n"
               "Subscribes to gaze points and prints records per second and their mean age; at the end\n"
               "the median age and how many records were stamped earlier than the one before.\n"
               "Exit status: 0, or 1 when the device could not be used or was gone at the end (never came back).\n",
               argv[0]);
        return argc < 2 ? 2 : 0;
    }
    const char *url = argv[1];
    int seconds = argc > 2 ? atoi(argv[2]) : 10;

    rates_t rates = {0};
    static log_hold_t hold = {PTHREAD_MUTEX_INITIALIZER, 0, 0, {0}, {{0}}};
    qivra_custom_log_t log = {&hold, on_log};
    qivra_error_t error = qivra_api_create(&rates.api, NULL, &log);
    if (error != QIVRA_ERROR_NO_ERROR) {
        release_held(&hold, 0);
        fprintf(stderr, "qivra_api_create: %s\n", qivra_error_message(error));
        return 1;
    }
    qivra_device_t *device = NULL;
    error = qivra_device_create(rates.api, url, &device);
    if (error != QIVRA_ERROR_NO_ERROR) {
        release_held(&hold, 0);
        fprintf(stderr, "qivra_device_create(%s): %s\n", url, qivra_error_message(error));
        qivra_api_destroy(rates.api);
        return 1;
    }
    /* A row is missing where the step to the next is longer than one and a half periods: the
     * tracker's own clock stamps its rows a period apart, whatever delayed their way here. */
    float frequency = 0.0f;
    char gap_basis[128];
    error = qivra_get_output_frequency(device, &frequency);
    if (error == QIVRA_ERROR_NO_ERROR && frequency > 0.0f) {
        rates.gap_us = (int64_t)(1.5e6 / frequency);
        snprintf(gap_basis, sizeof gap_basis,
                 "1.5 periods of the device's output frequency, %g Hz, read through the API", (double)frequency);
    } else {
        rates.gap_us = unknown_rate_gap_us;
        snprintf(gap_basis, sizeof gap_basis, "the device's output frequency is unknown: %s",
                 error == QIVRA_ERROR_NO_ERROR ? "it gave none" : qivra_error_message(error));
    }
    error = qivra_gaze_point_subscribe(device, on_gaze_point, &rates);
    if (error != QIVRA_ERROR_NO_ERROR) {
        release_held(&hold, 0);
        fprintf(stderr, "qivra_gaze_point_subscribe: %s\n", qivra_error_message(error));
        qivra_device_destroy(device);
        qivra_api_destroy(rates.api);
        return 1;
    }

    clock_keeper_t keeper;
    memset(&keeper, 0, sizeof keeper);
    keeper.device = device;
    keeper.connected = 1;
    pthread_condattr_t wake_attributes;
    pthread_t clock_thread;
    if (pthread_mutex_init(&keeper.mutex, NULL) != 0 || pthread_condattr_init(&wake_attributes) != 0 ||
        pthread_condattr_setclock(&wake_attributes, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&keeper.wake, &wake_attributes) != 0 ||
        pthread_create(&clock_thread, NULL, keep_clock, &keeper) != 0) {
        fprintf(stderr, "cannot start the clock thread\n");
        qivra_device_destroy(device);
        qivra_api_destroy(rates.api);
        release_held(&hold, 0);
        return 1;
    }
    rates.keeper = &keeper;

    int64_t start = 0, now = 0, last_report = 0, last_attempt = 0, gone_at = 0, gone_us = 0;
    long waits_while_gone = 0, reconnects = 0;
    qivra_system_clock(rates.api, &start);
    last_report = start;
    int reports = 0;
    int connected = 1;
    while (reports < seconds) {
        /* While the tracker is gone the wait takes its 100 ms and processing fails at once, so
         * the loop idles; a reconnect is tried twice a second until one succeeds. */
        error = qivra_wait_for_callbacks(1, &device);
        waits_while_gone += !connected;
        if (error == QIVRA_ERROR_NO_ERROR || error == QIVRA_ERROR_TIMED_OUT)
            error = qivra_device_process_callbacks(device);
        qivra_system_clock(rates.api, &now);
        if (error == QIVRA_ERROR_CONNECTION_FAILED || error == QIVRA_ERROR_CONNECTION_FAILED_DRIVER) {
            if (connected) {
                char why[held_line_size];
                set_gone(&hold, 1, why, sizeof why);
                printf("tracker gone: %s; reconnecting every %d ms\n", why[0] ? why : qivra_error_message(error),
                       reconnect_interval_ms);
                fflush(stdout);
                connected = 0;
                set_connected(&keeper, 0);
                rates.clock_updated = 0; /* the step across the unplug is its gap */
                rates.updates_seen = clock_updates(&keeper);
                gone_at = now;
                last_attempt = now - reconnect_interval_ms * 1000;
            }
            if (now - last_attempt >= reconnect_interval_ms * 1000) {
                last_attempt = now;
                reconnects++;
                if (qivra_device_reconnect(device) == QIVRA_ERROR_NO_ERROR) {
                    set_gone(&hold, 0, NULL, 0);
                    gone_us += now - gone_at;
                    printf("tracker back after %.1f s\n", (double)(now - gone_at) / 1e6);
                    fflush(stdout);
                    connected = 1;
                    set_connected(&keeper, 1);
                }
            }
        }
        release_held(&hold, hold_us);
        if (now - last_report >= 1000000) {
            double mean_age_ms = rates.records ? rates.age_sum_us / (double)rates.records / 1000.0 : 0.0;
            printf("%ld records/s (%ld valid), mean age %.3f ms\n", rates.records, rates.valid, mean_age_ms);
            fflush(stdout);
            rates.records = rates.valid = 0;
            rates.age_sum_us = 0;
            last_report = now;
            reports++;
        }
    }
    /* A tracker that never came back is gone until the end, and its outage is a gap like any
     * other: the rows it would have made never came. The run did not see what it was asked to. */
    const int never_back = !connected;
    if (never_back) {
        gone_us += now - gone_at;
        rates.gaps++;
        if (now - gone_at > rates.longest_gap_us)
            rates.longest_gap_us = now - gone_at;
        printf("tracker never came back: gone for the last %.1f s of the run\n", (double)(now - gone_at) / 1e6);
        fflush(stdout);
    }
    pthread_mutex_lock(&keeper.mutex);
    keeper.stop = 1;
    pthread_cond_signal(&keeper.wake);
    pthread_mutex_unlock(&keeper.mutex);
    pthread_join(clock_thread, NULL);
    release_held(&hold, 0);
    pthread_cond_destroy(&keeper.wake);
    pthread_condattr_destroy(&wake_attributes);
    pthread_mutex_destroy(&keeper.mutex);
    printf("%ld records; tracker gone for %.1f s, meanwhile %ld waits and %ld reconnects; gaps over %.1f ms (%s) in "
           "the records' timestamps: %ld, the longest %.1f ms; timestamps span %.3f ms in %ld stretches between "
           "clock updates\n",
           rates.total, (double)gone_us / 1e6, waits_while_gone, reconnects, (double)rates.gap_us / 1000.0, gap_basis,
           rates.gaps,
           (double)rates.longest_gap_us / 1000.0,
           (double)(rates.earlier_stretches_us + rates.last_timestamp_us - rates.first_timestamp_us) / 1000.0,
           rates.stretches);
    if (rates.ages_count > 0)
        qsort(rates.ages_us, (size_t)rates.ages_count, sizeof *rates.ages_us, compare_ages);
    printf("median age %.3f ms of %ld records; records stamped earlier than the one before: %ld\n",
           rates.ages_count ? (double)rates.ages_us[rates.ages_count / 2] / 1000.0 : 0.0, rates.ages_count,
           rates.earlier);
    free(rates.ages_us);
    qivra_gaze_point_unsubscribe(device);
    qivra_device_destroy(device);
    qivra_api_destroy(rates.api);
    release_held(&hold, 0);
    return never_back ? 1 : 0;
}
