/* Simulated tracker: the device side of the zvp tracker protocol, independent of any transport.
 *
 * Conventions
 * - Functions return sim_error_t (0 = success) unless stated; outputs come last.
 * - Pointer arguments may not be null unless a comment says so.
 * - A tracker lives in a block the caller provides (at least sim_tracker_size() bytes, aligned for
 *   any type, e.g. from malloc); the block must stay valid until sim_tracker_destroy returns.
 * - Bytes handed to a callback are valid only during the call; the callback copies what it keeps.
 *
 * Threads and locking
 * - Every tracker runs one thread of its own, the tracker thread. It makes the stream rows,
 *   releases delayed and held output, and it is the ONLY thread that calls output callbacks and
 *   the event callback. sim_tracker_input runs the request on the calling thread and only queues
 *   the answer; the answer reaches the output callback on the tracker thread shortly after.
 * - Callbacks run without any lock of the simulator held, one at a time, so one connection's
 *   callback is never entered twice at once and sees its bytes in order. A callback may call any
 *   sim_tracker_* function of the same tracker except sim_tracker_destroy.
 * - After sim_tracker_close returns on a thread other than the tracker thread, that connection's
 *   callback is not called again (close waits for a callback that is running).
 * - Every other function may be called from any thread.
 */
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_TRACKER_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_TRACKER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum sim_error {
    SIM_ERROR_NONE = 0,
    SIM_ERROR_INVALID_PARAMETER = 1, /* null pointer, value outside its range */
    SIM_ERROR_BUFFER_TOO_SMALL = 2,  /* the caller's block is smaller than sim_tracker_size() */
    SIM_ERROR_NOT_FOUND = 3,         /* no open connection or fault with that id */
    SIM_ERROR_UNPLUGGED = 4,         /* the tracker is unplugged */
    SIM_ERROR_TOO_MANY = 5,          /* connection or fault table full */
    SIM_ERROR_SYSTEM = 6,            /* a thread or socket could not be made */
} sim_error_t;

/* Name of an error value ("SIM_ERROR_..."), "unknown sim error" for other values. */
const char *sim_error_name(int error);

/* ---- Device profile -------------------------------------------------------------------------- */

typedef enum sim_form {
    SIM_FORM_SCREEN_BASED = 0,
    SIM_FORM_HEAD_MOUNTED = 1, /* integration type "HMD": lens configuration, wearable streams */
} sim_form_t;

typedef struct sim_point3 {
    float x, y, z;
} sim_point3_t;

/* One entry of the frequency list: output frequency and the frequency paired with it (Hz). */
typedef struct sim_frequency_pair {
    uint32_t output;
    uint32_t paired;
} sim_frequency_pair_t;

#define SIM_MAX_FREQUENCIES 8
#define SIM_MAX_MODES 8
#define SIM_MODE_TEXT 32
#define SIM_CAPABILITY_COUNT 12

/* Stream type numbers (as the stream start operations name them) for sim_profile_t.stream_types:
 * bit n set = stream type n is offered. */
#define SIM_STREAM_GAZE 1u
#define SIM_STREAM_IMAGE 2u
#define SIM_STREAM_CLEAN_IR 3u
#define SIM_STREAM_PRESENCE 5u
#define SIM_STREAM_WEARABLE 6u
#define SIM_STREAM_CUSTOM 8u
#define SIM_STREAM_DIAGNOSTICS_IMAGE 9u
#define SIM_STREAM_SYNCPORT 10u
#define SIM_STREAM_IMAGE_COLLECTION 11u
#define SIM_STREAM_WEARABLE_FOVEATED 12u
#define SIM_STREAM_WEARABLE_LIMITED_IMAGE 13u
#define SIM_STREAM_BIT(type) (1u << (type))

/* Everything a simulated tracker is; sim_profile_default fills a complete, consistent one. */
typedef struct sim_profile {
    /* identity (operation 1420) and device name (1700) */
    char serial[128];
    char model[64];
    char generation[64];
    char firmware[128];
    char name[64];
    sim_form_t form;
    /* device properties (1330); integration_type is "HMD" for a head-mounted device */
    char integration_type[64];
    char platform_type[64];
    char sub_platform_type[64];
    char lot_id[65];
    char integration_id[65];
    char calibration_version[64];
    char calibration_date[64];
    uint32_t power_save_supported;
    uint32_t remote_wake_supported;
    /* protocol: the highest offered version within [version_min, version_max] is chosen; no
     * such version refuses the upgrade. require_upgrade: other requests before a successful
     * upgrade are refused with the legacy "missing upgrade" status. */
    uint32_t version_min;
    uint32_t version_max;
    uint32_t require_upgrade;
    uint32_t status_supported;   /* 0: the status request (1490) is an unsupported operation */
    uint32_t capabilities[SIM_CAPABILITY_COUNT]; /* flags 0-11 as the host reads them */
    uint32_t stream_types;       /* SIM_STREAM_BIT(type) set for every offered stream type */
    uint32_t gaze_extra_columns; /* 1: gaze rows also carry columns 14-28 and 100-107 */
    /* geometry */
    sim_point3_t track_box[8];
    sim_point3_t display_area[3];
    uint32_t display_area_writable;
    sim_point3_t lens[2];
    uint32_t lens_writable;
    uint32_t mounting_first;
    float mounting_second;
    float mounting_angle;
    sim_point3_t mounting_offset_before;
    sim_point3_t mounting_offset_after;
    uint32_t camera_count; /* hardware configuration (2120): 0 to 2 camera mappings */
    /* frequencies: the gaze stream runs at the current output frequency */
    uint32_t frequency_count;
    sim_frequency_pair_t frequencies[SIM_MAX_FREQUENCIES];
    uint32_t frequency_index; /* current entry */
    /* modes */
    uint32_t illumination_mode_count;
    char illumination_modes[SIM_MAX_MODES][SIM_MODE_TEXT];
    uint32_t illumination_index;
    uint32_t face_type_count;
    char face_types[SIM_MAX_MODES][SIM_MODE_TEXT];
    uint32_t face_type_index;
    uint32_t low_blink_mode;
    uint32_t enabled_eye; /* 1 left, 2 right, 3 both */
    /* streams other than gaze */
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_bits;     /* bits per pixel: 8 or 16 */
    uint32_t image_rate_hz;  /* image, clean IR, image collection, limited image */
    uint32_t slow_rate_hz;   /* presence, sync port, custom stream, diagnostics image */
    uint32_t wearable_rate_hz;
    /* misc */
    uint32_t min_calibration_points; /* compute refuses fewer points */
    uint32_t bundle_layout;          /* 1 or 2: layout of the diagnostics file bundles */
    uint32_t bundle_seed;            /* layout 2 seed; 0 = the shared fallback seed is used */
    uint64_t clock_start_us;         /* device clock at creation */
    /* this many more stream types are listed (stream data ids 1300 and up, which the host does not
     * know), to try a host's limit on the list */
    uint32_t extra_stream_types;
} sim_profile_t;

/* Fills a complete default profile of the given form (screen-based: gaze up to 1200 Hz, presence,
 * images; head-mounted: wearable streams, lens configuration). */
void sim_profile_default(sim_profile_t *out, sim_form_t form);

/* ---- Tracker --------------------------------------------------------------------------------- */

typedef struct sim_tracker sim_tracker_t;

typedef enum sim_event {
    SIM_EVENT_UNPLUGGED = 1, /* by sim_tracker_unplug or an unplug fault */
    SIM_EVENT_REPLUGGED = 2, /* by sim_tracker_replug */
} sim_event_t;

/* Tracker-wide events; called on the tracker thread. */
typedef void (*sim_event_fn)(void *user, sim_event_t event);

size_t sim_tracker_size(void);

/* Creates a tracker in `memory` from a copy of `profile` and starts its thread. `on_event` may be
 * null. */
sim_error_t sim_tracker_create(void *memory, size_t size, const sim_profile_t *profile,
                               sim_event_fn on_event, void *event_user, sim_tracker_t **out);

/* Stops the thread and forgets every connection without calling callbacks. Not from a callback. */
void sim_tracker_destroy(sim_tracker_t *tracker);

/* A copy of the profile as created (device state changes are not written back). */
sim_error_t sim_tracker_get_profile(const sim_tracker_t *tracker, sim_profile_t *out);
/* The firmware the tracker runs from now on, as an upgrade leaves it (the profile's firmware);
 * SIM_ERROR_INVALID_PARAMETER when it does not fit the profile's text. */
sim_error_t sim_tracker_set_firmware(sim_tracker_t *tracker, const char *version);

/* Device clock in microseconds: monotonic, starting at profile.clock_start_us. Stream rows and
 * timesync answers carry it. Any thread, also from callbacks. */
uint64_t sim_tracker_clock_us(const sim_tracker_t *tracker);

/* The most a stream row was behind its time stamp when the tracker's thread built it, since the
 * last call (which this one restarts); 0 when every row was on time. A machine that holds the
 * thread back makes it catch up in a burst, which a host with a bounded buffer may not absorb:
 * tests that judge a host's losses ask this to tell such a burst from the host's own fault. */
uint64_t sim_tracker_take_longest_row_delay_us(sim_tracker_t *tracker);

/* Called for every stream row as the tracker's thread queues it for output, before the row can
 * reach a connection, with the tracker's mutex held (keep it short; call nothing of the tracker).
 * A benchmark learns from it when each row left the device, apart from the time stamp it
 * carries: a thread held back builds its rows late, and that lateness is the device's own. */
typedef void (*sim_row_observer_fn)(void *user, uint32_t stream_type, uint64_t timestamp_us);
sim_error_t sim_tracker_set_row_observer(sim_tracker_t *tracker, sim_row_observer_fn fn, void *user);

/* ---- Connections: one zvp byte stream each --------------------------------------------------- */

typedef enum sim_output_kind {
    SIM_OUTPUT_DATA = 0,   /* device -> host bytes */
    SIM_OUTPUT_CLOSED = 1, /* the device closed the connection (fault or unplug); last call */
    /* Device -> host bytes that are exactly one stream row (as the fault switches left it): a
     * front end that, like a device's FIFO, keeps a bounded backlog for a host that does not
     * read may drop them whole, image rows before the others. Otherwise they are data. */
    SIM_OUTPUT_ROW = 2,
    SIM_OUTPUT_IMAGE_ROW = 3,
} sim_output_kind_t;

/* Device -> host output of one connection; runs on the tracker thread. For SIM_OUTPUT_CLOSED
 * data is null and size 0; the id is gone by then (sim_tracker_close is not needed). */
typedef void (*sim_output_fn)(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size);

/* Opens a connection; ids start at 1 and are never reused by one tracker. */
sim_error_t sim_tracker_open(sim_tracker_t *tracker, sim_output_fn output, void *user,
                             uint32_t *connection);

/* Host -> device bytes, any split; complete requests are answered at once (queued for output). */
sim_error_t sim_tracker_input(sim_tracker_t *tracker, uint32_t connection, const void *data,
                              size_t size);

/* Host side closes: subscriptions end, queued output is discarded. */
sim_error_t sim_tracker_close(sim_tracker_t *tracker, uint32_t connection);

/* Pulls the plug: every connection gets SIM_OUTPUT_CLOSED, the event callback gets
 * SIM_EVENT_UNPLUGGED, and sim_tracker_open answers SIM_ERROR_UNPLUGGED until sim_tracker_replug.
 * Device state (files, calibration, settings) survives, as on real hardware. */
sim_error_t sim_tracker_unplug(sim_tracker_t *tracker);
sim_error_t sim_tracker_replug(sim_tracker_t *tracker);
int sim_tracker_is_plugged(const sim_tracker_t *tracker);

/* Answers one timesync packet (18 bytes, host byte order: kind 1 time stamp or 2 version,
 * sequence, two values, u16 0) into `reply`. Anything else: SIM_ERROR_INVALID_PARAMETER. */
sim_error_t sim_tracker_timesync_answer(sim_tracker_t *tracker, const void *request, size_t size,
                                        uint8_t reply[18]);

/* ---- Fault switches -------------------------------------------------------------------------- */

typedef enum sim_fault_kind {
    SIM_FAULT_DELAY = 1,             /* value: delay in microseconds before the message goes out */
    SIM_FAULT_REFUSE = 2,            /* value: status word; the response carries no fields */
    SIM_FAULT_DROP = 3,              /* the message is never sent */
    SIM_FAULT_WRONG_TRANSACTION = 4, /* value added to the transaction id (0 counts as 1) */
    SIM_FAULT_MALFORMED = 5,         /* value: SIM_MALFORMED_* */
    SIM_FAULT_TRUNCATE = 6,          /* value: bytes cut from the end (0 counts as 1); the header
                                        still announces the full length */
    SIM_FAULT_SPLIT = 7,             /* value: piece size in bytes; 0 = pseudo-random points */
    SIM_FAULT_COALESCE = 8,          /* held and sent in one piece with the next message of the
                                        connection, or alone after value microseconds (0: 50 ms) */
    SIM_FAULT_CLOSE = 9,             /* the connection is closed instead of sending */
    SIM_FAULT_UNPLUG = 10,           /* the tracker is unplugged instead of sending */
} sim_fault_kind_t;

typedef enum sim_malformation {
    SIM_MALFORMED_PREFIX = 0,      /* payload prefix not 0 */
    SIM_MALFORMED_FIELD_TAG = 1,   /* first field carries an undefined tag */
    SIM_MALFORMED_KIND = 2,        /* header kind letter 'X' */
    SIM_MALFORMED_SHORT_FIELD = 3, /* last field's length word larger than its bytes */
} sim_malformation_t;

/* Message classes a fault applies to (sim_fault_t.messages). */
#define SIM_MESSAGE_RESPONSE 1u
#define SIM_MESSAGE_NOTIFICATION 2u
#define SIM_MESSAGE_STREAM 4u

typedef struct sim_fault {
    sim_fault_kind_t kind;
    uint32_t id;         /* operation, notification or stream id of the outgoing message; 0 any */
    uint32_t connection; /* 0 any */
    uint32_t messages;   /* SIM_MESSAGE_* mask; 0 = responses only */
    uint32_t count;      /* fires this many times, then removes itself; 0 = until removed */
    uint64_t value;      /* meaning by kind, see sim_fault_kind_t */
} sim_fault_t;

/* Adds a fault; every matching fault applies, in the order added. `fault_id` may be null. */
sim_error_t sim_tracker_add_fault(sim_tracker_t *tracker, const sim_fault_t *fault,
                                  uint32_t *fault_id);
sim_error_t sim_tracker_remove_fault(sim_tracker_t *tracker, uint32_t fault_id);
void sim_tracker_clear_faults(sim_tracker_t *tracker);

/* ---- Test controls and observation ----------------------------------------------------------- */

/* Sends a fault (3200) or warning (3210) text notification to every connection. */
sim_error_t sim_tracker_notify_text(sim_tracker_t *tracker, uint32_t notification_id,
                                    const char *text);
/* Exclusive mode on/off (notifications 1271/1272, status key 2). */
sim_error_t sim_tracker_set_exclusive_mode(sim_tracker_t *tracker, int on);
/* New track box (notification 1410). */
sim_error_t sim_tracker_set_track_box(sim_tracker_t *tracker, const sim_point3_t box[8]);

/* Custom command handler (operation 5000): fills `reply` (capacity bytes) and returns the reply
 * length, or -1 to refuse with "operation failed". Called on the thread of sim_tracker_input.
 * Without a handler the command bytes are echoed. */
typedef long (*sim_custom_command_fn)(void *user, const uint8_t *data, size_t size, uint8_t *reply,
                                      size_t capacity);
sim_error_t sim_tracker_set_custom_command(sim_tracker_t *tracker, sim_custom_command_fn fn,
                                           void *user);

typedef struct sim_state {
    uint32_t protocol_version;   /* last negotiated, 0 before any upgrade */
    uint32_t calibrating;
    uint32_t calibration_points;
    uint32_t calibration_id;     /* 0: no calibration applied */
    uint32_t paused;
    uint32_t power_save;
    uint32_t remote_wake;
    uint32_t exclusive_mode;
    uint32_t enabled_eye;
    uint32_t output_frequency;
    uint32_t open_connections;
    uint32_t file_count;
    uint64_t rows_sent;          /* stream rows handed to output callbacks */
} sim_state_t;

sim_error_t sim_tracker_get_state(const sim_tracker_t *tracker, sim_state_t *out);

/* Every request the tracker read, in order: connection, transaction id, operation and the raw
 * bytes (header, payload prefix and payload as sent). */
typedef struct sim_request_record {
    uint32_t connection;
    uint32_t transaction;
    uint32_t operation;
    uint32_t size; /* raw bytes of the whole request */
} sim_request_record_t;

size_t sim_tracker_request_log_count(const sim_tracker_t *tracker);
/* Entry `index` and up to `capacity` of its raw bytes (`bytes` may be null with capacity 0).
 * An index past the end: SIM_ERROR_NOT_FOUND. */
sim_error_t sim_tracker_request_log_entry(const sim_tracker_t *tracker, size_t index, sim_request_record_t *out,
                                          uint8_t *bytes, size_t capacity);

/* Queues raw bytes (any message kind, stream, transaction id, even malformed) for one
 * connection, or for every connection when `connection` is 0, with no fault applied. With
 * `with_next` they are held and written in one piece together with the next message of that
 * connection (or alone after 1 s). */
sim_error_t sim_tracker_inject(sim_tracker_t *tracker, uint32_t connection, const void *bytes, size_t size,
                               int with_next);

/* Answers later requests of `operation` with this status word and these raw payload bytes (the
 * etp fields after the prefix; none when size is 0) instead of the tracker's own answer, with no
 * fault applied and no device state changed; `count` times, or until replaced when 0. A size of
 * 0 with status 0 and count 0 (and no flags) removes the answer. */
#define SIM_ANSWER_OLD_TID_FIRST 1u /* the same answer with the previous transaction id goes first, in the same write */
sim_error_t sim_tracker_set_answer(sim_tracker_t *tracker, uint32_t operation, uint32_t status, const void *fields,
                                   size_t size, uint32_t flags, uint32_t count);

/* One stream-data message of `stream_type` (1 to 13) as the tracker streams it, row number
 * `index`, stamped with the device clock now. Returns its size; the bytes are written only when
 * `capacity` holds them (`out` may be null with capacity 0). 0 for an unknown stream type. */
size_t sim_tracker_build_row(sim_tracker_t *tracker, uint32_t stream_type, uint64_t index, uint8_t *out,
                             size_t capacity);

/* Number of requests with this operation id the tracker has answered or dropped. */
uint64_t sim_tracker_request_count(const sim_tracker_t *tracker, uint32_t operation);

#ifdef __cplusplus
}
#endif

#endif
