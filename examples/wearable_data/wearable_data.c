/* wearable_data: what an application sees of a head-mounted tracker. Opens a device, subscribes
 * to its wearable data, and prints once a second how many records came, how many of them had a
 * valid combined gaze, and the latest record: each eye's gaze origin and direction, pupil
 * diameter, eye openness and position guide, the combined gaze with its convergence distance,
 * and the tracking improvements the device asks for. At the end it says how many records came
 * and how many frames the frame counter says went missing between them.
 *
 * A screen-based tracker offers no wearable data: the subscription's answer is said as it is
 * (the tracker does not offer it), and the program ends with status 1, as it does when no record
 * came at all.
 *
 *     wearable_data qivra-prp://<name> [seconds]
 *
 * Plain C99 against the public header and the library only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qivra/qivra.h"

typedef struct tally_t {
    long records;       /* in all */
    long this_second;   /* since the last report */
    long valid_combined; /* since the last report, with a valid combined gaze direction */
    long missed_frames; /* by the frame counter's steps */
    int have_last;
    qivra_wearable_data_t last;
} tally_t;

static void on_wearable_data(const qivra_wearable_data_t *data, void *user_data) {
    tally_t *tally = (tally_t *)user_data;
    if (tally->have_last && data->frame_counter > tally->last.frame_counter + 1)
        tally->missed_frames += (long)(data->frame_counter - tally->last.frame_counter - 1);
    tally->records++;
    tally->this_second++;
    tally->valid_combined += data->combined.gaze_direction_validity == QIVRA_VALIDITY_VALID;
    tally->last = *data;
    tally->have_last = 1;
}

/* "x y z" of a vector, or "invalid". */
static const char *vector3(char *text, size_t size, int32_t validity, const float *v) {
    if (validity != QIVRA_VALIDITY_VALID)
        snprintf(text, size, "invalid");
    else
        snprintf(text, size, "%.2f %.2f %.2f", (double)v[0], (double)v[1], (double)v[2]);
    return text;
}

static void print_eye(const char *side, const qivra_wearable_eye_t *eye) {
    char origin[64], direction[64];
    printf("  %s eye: origin %s mm, direction %s", side,
           vector3(origin, sizeof origin, eye->gaze_origin_validity, eye->gaze_origin_mm_xyz),
           vector3(direction, sizeof direction, eye->gaze_direction_validity, eye->gaze_direction_normalized_xyz));
    if (eye->pupil_diameter_validity == QIVRA_VALIDITY_VALID)
        printf(", pupil %.2f mm", (double)eye->pupil_diameter_mm);
    if (eye->eye_openness_validity == QIVRA_VALIDITY_VALID)
        printf(", openness %.2f", (double)eye->eye_openness);
    if (eye->position_guide_validity == QIVRA_VALIDITY_VALID)
        printf(", position guide %.2f %.2f", (double)eye->position_guide_xy[0], (double)eye->position_guide_xy[1]);
    printf("\n");
}

static void print_record(const qivra_wearable_data_t *data) {
    char origin[64], direction[64];
    printf("  latest: frame %lu, tracker time %lld us, system time %lld us, LED mode %lu\n",
           (unsigned long)data->frame_counter, (long long)data->tracker_timestamp_us,
           (long long)data->system_timestamp_us, (unsigned long)data->led_mode);
    print_eye("left", &data->left);
    print_eye("right", &data->right);
    printf("  combined: origin %s mm, direction %s",
           vector3(origin, sizeof origin, data->combined.gaze_origin_validity, data->combined.gaze_origin_mm_xyz),
           vector3(direction, sizeof direction, data->combined.gaze_direction_validity,
                   data->combined.gaze_direction_normalized_xyz));
    if (data->combined.convergence_distance_validity == QIVRA_VALIDITY_VALID)
        printf(", convergence distance %.1f mm", (double)data->combined.convergence_distance_mm);
    printf("\n  tracking improvements asked for: %lu\n", (unsigned long)data->tracking_improvements.count);
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printf("usage: %s <device url> [seconds]\n"
               "Subscribes to a head-mounted tracker's wearable data and prints once a second the records\n"
               "that came, those with a valid combined gaze, and the latest record; at the end the records\n"
               "in all and the frames the frame counter says went missing (default 10 seconds).\n"
               "Exit status: 0 when records came, 1 when none did or the device or its wearable data could\n"
               "not be had, 2 for a usage error.\n",
               argc > 0 ? argv[0] : "wearable_data");
        return argc < 2 ? 2 : 0;
    }
    const char *url = argv[1];
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    if (seconds < 1) {
        fprintf(stderr, "wearable_data: seconds must be a whole number from 1 on\n");
        return 2;
    }

    qivra_api_t *api = NULL;
    qivra_error_t error = qivra_api_create(&api, NULL, NULL);
    if (error != QIVRA_ERROR_NO_ERROR) {
        fprintf(stderr, "qivra_api_create: %s\n", qivra_error_message(error));
        return 1;
    }
    qivra_device_t *device = NULL;
    error = qivra_device_create(api, url, &device);
    if (error != QIVRA_ERROR_NO_ERROR) {
        fprintf(stderr, "qivra_device_create(%s): %s\n", url, qivra_error_message(error));
        qivra_api_destroy(api);
        return 1;
    }
    static tally_t tally;
    error = qivra_wearable_data_subscribe(device, on_wearable_data, &tally);
    if (error != QIVRA_ERROR_NO_ERROR) {
        fprintf(stderr, "qivra_wearable_data_subscribe: %s%s\n", qivra_error_message(error),
                error == QIVRA_ERROR_NOT_SUPPORTED ? " (the tracker offers no wearable data: no head-mounted one?)"
                                                   : "");
        qivra_device_destroy(device);
        qivra_api_destroy(api);
        return 1;
    }

    int64_t start = 0, now = 0, last_report = 0;
    qivra_system_clock(api, &start);
    last_report = start;
    int reports = 0;
    while (reports < seconds) {
        error = qivra_wait_for_callbacks(1, &device);
        if (error == QIVRA_ERROR_NO_ERROR || error == QIVRA_ERROR_TIMED_OUT)
            error = qivra_device_process_callbacks(device);
        if (error == QIVRA_ERROR_CONNECTION_FAILED || error == QIVRA_ERROR_CONNECTION_FAILED_DRIVER) {
            printf("the connection was lost: %s\n", qivra_error_message(error));
            break;
        }
        qivra_system_clock(api, &now);
        if (now - last_report >= 1000000) {
            printf("%ld records/s, %ld with a valid combined gaze\n", tally.this_second, tally.valid_combined);
            if (tally.this_second > 0)
                print_record(&tally.last);
            fflush(stdout);
            tally.this_second = tally.valid_combined = 0;
            last_report = now;
            reports++;
        }
    }
    printf("%ld wearable records; frames missed by the frame counter: %ld\n", tally.records, tally.missed_frames);
    qivra_wearable_data_unsubscribe(device);
    qivra_device_destroy(device);
    qivra_api_destroy(api);
    return tally.records > 0 && reports == seconds ? 0 : 1;
}
