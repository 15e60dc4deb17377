/* qivra: the client library's public interface (libqivra_lumora.so).
 *
 * Conventions:
 * - Every function returns a qivra_error_t; outputs come last. A null device or context gives
 *   QIVRA_ERROR_INVALID_PARAMETER without a log line. Other refusals and failures are logged
 *   through the context's log hook, one line at QIVRA_LOG_LEVEL_ERROR naming the function, the
 *   code and, where it is known, the cause after ": " (the layers below log what they saw at
 *   debug level only), except: qivra_wait_for_callbacks logs none of its results but
 *   CONFLICTING_API_INSTANCES, CALLBACK_IN_PROGRESS and a call over too many devices; and the
 *   calls on a device whose connection is known lost log as "A lost connection" below says.
 *   A runtime answers for the tracker it serves: the cause of its refusal reads "the runtime
 *   could not get it from the tracker" (or start it on, or have the tracker do it), and that of
 *   a tracker that did not answer the runtime in time "the tracker did not answer".
 * - Results every call on a device may give beyond those its own description names:
 *   INVALID_PARAMETER (an argument), CALLBACK_IN_PROGRESS (see below), NOT_SUPPORTED (the device
 *   does not offer it), CONNECTION_FAILED (the connection is lost, or no answer came in time) and
 *   ALLOCATION_FAILED; every round trip (see "Round trips and time-outs") also OPERATION_FAILED
 *   (the tracker refused it), and on a runtime device:
 *   - NOT_AVAILABLE: the runtime could not get it from the tracker, or have the tracker do it, at
 *     that moment (the tracker busy with the requests of many threads or clients, a retrieval
 *     refused while a user has four waiting, the runtime's settings store full). It says nothing
 *     of the connection; the same call may succeed when tried again. A subscribe refused so,
 *     qivra_notifications_subscribe among them, keeps nothing.
 *   - CONNECTION_FAILED_DRIVER: the tracker did not answer the runtime, or went away during the
 *     call (unplugged, restarting). The connection to the runtime held: the device is not lost
 *     by it, and a tracker unplugged for good is then found by processing, which gives
 *     CONNECTION_FAILED; a tracker that stays answers again later.
 *   INTERNAL is a fault of the library or the runtime.
 * - Handles are opaque. The application owns the context from qivra_api_create to
 *   qivra_api_destroy and each device from qivra_device_create to qivra_device_destroy; devices
 *   are destroyed before their context. Memory comes from the application's allocator.
 * - The library starts no threads. Stream records, notifications and presence reach the
 *   application only inside qivra_device_process_callbacks, on the thread that calls it.
 *   Receivers handed to enumerations and retrievals run inside the call that takes them.
 *   Records and byte blocks given to a callback or receiver are valid only during that call.
 * - A callback or receiver that the library marks as running inside a callback (stream
 *   callbacks, notifications, log and calibration retrieval, URL enumeration of older trackers,
 *   and the log hook) gets QIVRA_ERROR_CALLBACK_IN_PROGRESS, on the same thread, from every call
 *   on a device of the same context and from qivra_device_create, qivra_wait_for_callbacks,
 *   qivra_calibration_parse and qivra_api_destroy of that context. Calls that touch no device
 *   (qivra_system_clock, qivra_error_message, qivra_get_api_version, the URL enumerations, and
 *   qivra_api_create of a new context) run as anywhere else; other threads proceed. A receiver
 *   that a call on a device runs (enumerations, property lists) gets CALLBACK_IN_PROGRESS from
 *   calls on that same device.
 * - Timestamps are signed microseconds. A record's `timestamp_us` (and `system_timestamp_us`)
 *   is on the application's clock, the monotonic clock that qivra_system_clock reads;
 *   `tracker_timestamp_us` is the device's own clock, unchanged.
 * - Texts written into caller arrays are always terminated; the sizes stated below include the
 *   terminator, and a longer text from the device is cut to fit. Record fields have fixed
 *   widths; `int` in the descriptions means int32_t.
 *
 * Logging:
 * - The log hook gets every line the library writes, at all five levels from
 *   QIVRA_LOG_LEVEL_ERROR to QIVRA_LOG_LEVEL_TRACE; the library filters nothing, so the hook
 *   chooses what to keep. It runs on the thread whose call logs, as inside a callback (see
 *   above: an API call from it is refused), and may run while the library holds a device's locks
 *   or its own: it must return without waiting for another thread's API call.
 * - The hook is never re-entered: a line logged while it runs on this thread (the refusal of an
 *   API call it made, among others) is not handed to it; it is dropped and counted, and the next
 *   line the hook gets ends with " (lines logged inside the log hook and dropped: <count>)".
 *
 * Whom the library trusts:
 * - A runtime, and the lumora service, are accepted only when their process runs as root, as the
 *   application's own user, or as the service user the runtime's unit runs as (`qivra`, unless
 *   the library was built with another; its uid is looked up by name at each connect). A server
 *   of any other user listening on the name is told nothing, not even this process's id: a
 *   runtime's connect gives CONNECTION_FAILED and logs "the server belongs to another user", and
 *   such a lumora service counts as absent: a device says so once at warning level, with the
 *   holder's uid, and its later tries at debug level.
 *
 * The lumora service (trackers served in-process only):
 * - Head pose, display information and statistics of an older tracker come from the lumora
 *   service, a separate process. It is optional: a device opens, processes and reconnects its
 *   tracker whether or not the service runs, and its absence at open logs no error. While it is
 *   away head pose is not offered (qivra_head_pose_subscribe gives NOT_SUPPORTED) and
 *   qivra_get_display_info and qivra_send_statistics give NOT_AVAILABLE with a line saying the
 *   service is not reachable. Its loss is logged once at warning level and its return once; the
 *   device's processing looks for it again about once a second, and a head pose subscription
 *   held when it went away is delivered again when it is back, without a reconnect. Processing
 *   never waits for the service: a connect to it is taken a step at a time, and a service that
 *   takes the connection but does not answer (stopped, in a debugger) is given up after 1 s (3 s
 *   for an answer) and tried again like an absent one. Opening a device gives the service at most
 *   about 150 ms and leaves the rest of its connect to processing.
 * - The service may send no head pose for as long as it likes (it has none while it sees no
 *   head), so a silent head pose stream is no loss. A service that stops answering once it has
 *   the device (stopped, deadlocked) is therefore found only at the next request the device makes
 *   of it: qivra_get_display_info or qivra_send_statistics (which then wait 3 s for the answer and
 *   give NOT_AVAILABLE), or a stream subscribe or unsubscribe, which tells the service the
 *   streams in use (processing finds that answer missing 3 s later). Its loss is said then, once,
 *   and head pose is delivered again when it is back. Those 3 s are spent on the calling thread:
 *   made between processing calls on the thread that processes, a request of a stopped service
 *   holds the device's rows that long, longer than its callback buffers hold at high output
 *   frequencies (a few hundred milliseconds at 1,200 Hz), so an application that must lose no row
 *   makes these requests on another thread.
 *
 * Signals:
 * - The library never raises SIGPIPE: writing to a connection whose other end has gone gives
 *   CONNECTION_FAILED, so an application need not ignore the signal.
 *
 * Round trips and time-outs:
 * - Every call on a device is a round trip (one request, and a wait on the calling thread for its
 *   answer) except these local ones: qivra_wait_for_callbacks, qivra_device_process_callbacks,
 *   qivra_device_clear_callback_buffers, qivra_get_device_info, qivra_get_device_info_internal,
 *   qivra_get_firmware_upgrade_state, qivra_get_geometry_mounting, qivra_stream_supported,
 *   qivra_internal_stream_supported, qivra_capability_supported and
 *   qivra_internal_capability_supported (answered from what the device announced at its last
 *   connect). Calls without a device are local too, except the URL enumerations (which probe
 *   this machine's sockets). A local call on a device still takes the device's call lock (see
 *   Threads): beside another thread's round trip on the same device it waits until that call
 *   returns, up to 1 s beside a clock exchange and up to a request's whole wait beside any other.
 * - A runtime device ("qivra-prp://"): sending a request may take 1 s and its answer 30 s; past
 *   either the call gives CONNECTION_FAILED. A clock exchange waits 100 ms to send and 1 s for
 *   its answer.
 * - A tracker served in-process answers inside the call: most requests wait up to 3 s for the
 *   tracker; a custom command and a calibration point up to 15 s (a 3D point 10 s), computing or
 *   applying a calibration 30 s and 15 s, retrieving one 45 s; the two diagnostics functions
 *   wait without a deadline until the tracker answers or its connection ends. A tracker that
 *   does not answer in time gives CONNECTION_FAILED.
 *
 * A lost connection (the runtime ends, the tracker is unplugged or the socket closes):
 * - Records that arrived before the end are still delivered: the processing call that reads them
 *   may give NO_ERROR, and the first qivra_device_process_callbacks that finds the connection
 *   closed gives CONNECTION_FAILED (or CONNECTION_FAILED_DRIVER), with its failure line at error
 *   level naming the cause and, once, at warning level, "Connection to \"<url>\" lost: <cause>". From then on,
 *   until a reconnect succeeds, processing gives CONNECTION_FAILED at once without reading (its
 *   line at debug level), and the device gives qivra_wait_for_callbacks nothing to wait on: a
 *   wait on such devices only takes its 100 ms and gives TIMED_OUT. Requests that need the device,
 *   qivra_update_timesync and qivra_timesync among them, give CONNECTION_FAILED (a tracker served
 *   in-process too) with their failure line at error level. Subscribing succeeds and unsubscribing never fails for the lost
 *   connection; every subscription is kept.
 * - To retry, call qivra_device_reconnect at the application's own pace (for example every
 *   500 ms) until it gives NO_ERROR; it subscribes again to everything subscribed (image
 *   streams, of which a tracker runs one at a time, in the order they were subscribed). Its first
 *   failure logs "Could not reconnect to \"<url>\": <cause>" at warning level; retries that fail
 *   for the same cause log at debug level only, and a failed reconnect's failure line is at debug
 *   level, the first one's too. Success logs "Connection to \"<url>\" is back" at info level. A
 *   reconnect whose connection came back gives NO_ERROR: a subscription the device then refuses
 *   to start again stays subscribed but not started, said once at warning level ("The
 *   subscription to <what> of \"<url>\" stays subscribed but not started: the device refused to
 *   start it again (<reason>)"), and the next reconnect tries it again; it keeps none of the
 *   others from starting. A reconnect whose connection fails on the way gives CONNECTION_FAILED.
 *   The device needs no destroy and create.
 * - Nothing calls the application when a tracker or a runtime comes back: the first
 *   qivra_device_reconnect that gives NO_ERROR is how the application learns it (the log hook
 *   also gets the "is back" line). This holds for a runtime that was restarted, for a
 *   tracker plugged in again behind a running runtime, and for an older tracker served
 *   in-process. A runtime that is up lists its devices in qivra_enumerate_local_device_urls.
 *
 * Threads:
 * - Calls on different devices, and of different contexts, run independently.
 * - qivra_wait_for_callbacks and qivra_device_process_callbacks take no device lock: one thread
 *   may wait and process while others make any other call on the same device. The other calls
 *   on one device run one at a time; a second waits for the first to return.
 * - A device's connection is read by one thread at a time: while one thread processes a device's
 *   callbacks or waits on it, a qivra_device_process_callbacks of that device on another thread
 *   reads nothing from the connection and gives NO_ERROR (it may still deliver what was received
 *   earlier), and a wait on another thread has nothing of that device to wait on. Process and
 *   wait on one thread per device, or take turns.
 * - Callbacks run with the device's callback lock held: a subscribe or unsubscribe on another
 *   thread waits until the callback returns.
 * - qivra_device_destroy may run beside a qivra_wait_for_callbacks on the same device (the wait is
 *   woken) but beside no other call on that device. qivra_api_destroy runs beside no call of its
 *   context; its devices are destroyed first.
 *
 * Coordinates:
 * - The library passes measured values on as the device reports them and converts only their
 *   timestamps, except where a record below says otherwise. The tracker's coordinates are those
 *   of its display area and track box, in millimetres; the device fixes their origin and axes.
 * - Display coordinates (trackers served in-process, where a record says so): the tracker's
 *   coordinates rotated about the x axis by the tilt of the display area's left edge, then moved
 *   by minus the display area's centre (the midpoint of its bottom-left and top-right corners);
 *   millimetres. For a display area whose left edge is upright the origin is its centre. */
#ifndef QIVRA_INCLUDE_QIVRA_QIVRA_H
#define QIVRA_INCLUDE_QIVRA_QIVRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Errors, version, context                                                                   */
/* ------------------------------------------------------------------------------------------ */

typedef enum qivra_error_t {
    QIVRA_ERROR_NO_ERROR = 0,
    QIVRA_ERROR_INTERNAL = 1,
    QIVRA_ERROR_NOT_SUPPORTED = 3,
    QIVRA_ERROR_NOT_AVAILABLE = 4,
    QIVRA_ERROR_CONNECTION_FAILED = 5,
    QIVRA_ERROR_TIMED_OUT = 6,
    QIVRA_ERROR_ALLOCATION_FAILED = 7,
    QIVRA_ERROR_INVALID_PARAMETER = 8,
    QIVRA_ERROR_CALIBRATION_ALREADY_STARTED = 9,
    QIVRA_ERROR_CALIBRATION_NOT_STARTED = 10,
    QIVRA_ERROR_ALREADY_SUBSCRIBED = 11,
    QIVRA_ERROR_NOT_SUBSCRIBED = 12,
    QIVRA_ERROR_OPERATION_FAILED = 13,
    QIVRA_ERROR_CONFLICTING_API_INSTANCES = 14,
    QIVRA_ERROR_CALIBRATION_BUSY = 15,
    QIVRA_ERROR_CALLBACK_IN_PROGRESS = 16,
    QIVRA_ERROR_TOO_MANY_SUBSCRIBERS = 17,
    QIVRA_ERROR_CONNECTION_FAILED_DRIVER = 18
} qivra_error_t;

/* The error's text. Codes outside the table give "Undefined error (0x..). Please contact
 * support.", written into a buffer of the calling thread that stays valid until its next such
 * call. Never null. */
const char *qivra_error_message(qivra_error_t error);

typedef struct qivra_version_t {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
} qivra_version_t;

/* The version of this interface. The library reports its own through qivra_get_api_version,
 * and its file carries it too: libqivra_lumora.so.MAJOR (the soname, which changes only when the
 * interface breaks) links to libqivra_lumora.so.MAJOR.MINOR.PATCH. */
#define QIVRA_API_VERSION_MAJOR 3
#define QIVRA_API_VERSION_MINOR 2
#define QIVRA_API_VERSION_PATCH 0
#define QIVRA_API_VERSION_BUILD 8784

/* The library's version: QIVRA_API_VERSION_MAJOR, _MINOR, _PATCH (as `revision`) and _BUILD,
 * that is 3.2.0.8784. */
qivra_error_t qivra_get_api_version(qivra_version_t *version);

typedef struct qivra_api_t qivra_api_t;
typedef struct qivra_device_t qivra_device_t;

typedef enum qivra_log_level_t {
    QIVRA_LOG_LEVEL_ERROR = 0,
    QIVRA_LOG_LEVEL_WARNING = 1,
    QIVRA_LOG_LEVEL_INFO = 2,
    QIVRA_LOG_LEVEL_DEBUG = 3,
    QIVRA_LOG_LEVEL_TRACE = 4
} qivra_log_level_t;

typedef void *(*qivra_malloc_func_t)(void *mem_context, size_t size);
typedef void (*qivra_free_func_t)(void *mem_context, void *ptr);
typedef void (*qivra_log_func_t)(void *log_context, qivra_log_level_t level, const char *text);

/* Copied into the context. Both functions must be set; they may be called from any thread
 * that calls the API. `malloc_func` returns a block of at least `size` bytes, or null; a block
 * aligned for 8 bytes serves (the library aligns inside its blocks what needs more, asking a
 * few bytes more than it uses). `free_func` gets null or a block `malloc_func` returned. */
typedef struct qivra_custom_alloc_t {
    void *mem_context;
    qivra_malloc_func_t malloc_func;
    qivra_free_func_t free_func;
} qivra_custom_alloc_t;

/* Copied into the context. `text` is valid only during the call; the function runs on the
 * thread whose API call logs. */
typedef struct qivra_custom_log_t {
    void *log_context;
    qivra_log_func_t log_func;
} qivra_custom_log_t;

/* Both hooks may be null (libc malloc and free; no logging). */
qivra_error_t qivra_api_create(qivra_api_t **api, const qivra_custom_alloc_t *custom_alloc,
                               const qivra_custom_log_t *custom_log);
/* With devices of the context still open: INVALID_PARAMETER (logged), and nothing is freed. */
qivra_error_t qivra_api_destroy(qivra_api_t *api);

/* Microseconds of the monotonic clock: the clock of every record's timestamp. */
qivra_error_t qivra_system_clock(qivra_api_t *api, int64_t *time_stamp_us);

/* ------------------------------------------------------------------------------------------ */
/* Device URLs and lifecycle                                                                  */
/* ------------------------------------------------------------------------------------------ */

#define QIVRA_URL_MAX_LENGTH 255 /* characters, terminator not counted */

/* Called once per URL found; `url` is valid only during the call. */
typedef void (*qivra_device_url_receiver_t)(const char *url, void *user_data);

/* Flags of qivra_enumerate_local_device_urls_ex; other bits are ignored. */
#define QIVRA_DEVICE_URL_FLAG_PRIVATE_NETWORK 2u /* probe the tracker TCP port on a private address */
#define QIVRA_DEVICE_URL_FLAG_LOOPBACK 4u        /* probe the tracker TCP port on 127.0.0.1 */
#define QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS 8u   /* trackers listening on local sockets */

/* Lists older trackers found as the flags ask, then every platform runtime's URL
 * ("qivra-prp://<name>"), which is listed whatever the flags. The list is read from the names
 * that are listened on, without connecting: a name held by a process of a user the library does
 * not accept (neither root, nor this process's user, nor the runtime's service user) is listed
 * too, and qivra_device_create on it gives CONNECTION_FAILED with a line ending "the server
 * belongs to another user". An older tracker that a runtime
 * serves under the same name is listed once, as the runtime's URL. A TCP probe flag costs 200 ms.
 * The receiver runs on the calling thread; while it gets older trackers' URLs it counts as inside
 * a callback (a qivra_device_create there gives CALLBACK_IN_PROGRESS), for runtime URLs not.
 * qivra_enumerate_local_device_urls uses QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS and
 * QIVRA_DEVICE_URL_FLAG_LOOPBACK (no private-network probe); flags 0 give INVALID_PARAMETER. */
qivra_error_t qivra_enumerate_local_device_urls(qivra_api_t *api, qivra_device_url_receiver_t receiver,
                                                void *user_data);
qivra_error_t qivra_enumerate_local_device_urls_ex(qivra_api_t *api, qivra_device_url_receiver_t receiver,
                                                   void *user_data, uint32_t device_url_flags);

/* `url` has at most QIVRA_URL_MAX_LENGTH characters. "qivra-prp://" URLs reach the platform
 * runtime; other URLs an older tracker served in-process. A round trip: the connect (each of its
 * two channels opens within 1 s, its answer within 30 s), then up to four clock exchanges. A
 * connect that fails ends its failure line with "Could not connect to \"<url>\": <cause>", naming
 * what was found ("no runtime serves that name", "the server belongs to another user", ...); a
 * URL refused with INVALID_PARAMETER ends it with what is wrong ("the URL is empty", "the URL is
 * longer than 255 characters"). An application that retries the create (started before the
 * runtime, say) gets that line at error level once: a create that fails as the last failed
 * create of the context did (same URL, code and cause) says it at debug level, until a create
 * succeeds or fails otherwise. */
qivra_error_t qivra_device_create(qivra_api_t *api, const char *url, qivra_device_t **device);
/* A qivra_wait_for_callbacks on the device in another thread is woken (NO_ERROR) and the
 * device freed once that wait has returned. */
qivra_error_t qivra_device_destroy(qivra_device_t *device);

/* Waits up to 100 ms until one of the devices has something for a callback: NO_ERROR, or
 * TIMED_OUT. From a runtime, what no callback takes (a package of a stream just unsubscribed) is
 * dropped by the wait, which waits on; a package a wait read for a callback, and a value a
 * subscribe's answer buffered, end each thread's wait once, not again before a processing call
 * read the channel or another value came (a thread that only waits leaves the channel to the
 * thread that processes meanwhile); a tracker served
 * in-process wakes it whenever the tracker sent something other than the answer to another
 * thread's call (each of up to 64 threads' waits on it at once; a 65th may sleep out its time
 * beside what came: a thread's first wait, on whichever devices, makes a pipe of its own for
 * it, closed when the thread ends), and its lumora service only with a head pose while head pose is subscribed (what
 * else the service sends, processing reads and drops). A thread is told once of what such a
 * tracker has for it: until more comes in from the tracker or its service (whichever thread reads
 * it: a processing call, or another thread's call that takes the tracker's rows in with its
 * answer), the device does not end this thread's later waits again, whatever other threads call,
 * and rows it was told of as they arrived are not told again once another thread's call buffers
 * them. While a thread that waits on the device and processes it in turn is at it (in its wait,
 * or stepping from one to the other), what the tracker sends and the rows a call buffers are that
 * thread's to read and take, as the rows its own processing reads are: a thread that only waits
 * beside it is not told of them (its waits end at their time). Once that thread has left both
 * for 10 ms, such a wait is told of what came within another 10 ms.
 * So a thread that only waits, beside one that processes and another that calls the device,
 * does not spin. All devices belong to one context (else CONFLICTING_API_INSTANCES); at most 128 devices. A device
 * whose connection is lost adds nothing to wait on, so a wait on such devices alone takes its
 * 100 ms and gives TIMED_OUT. A wait over up to 8 devices keeps what it works with on the
 * calling thread's stack (under 2 KiB; it runs on a thread of a 32 KiB stack); one over more
 * works in room the context made when its ninth device was created, so a wait allocates nothing,
 * save a second wait over more than 8 devices beside another, which takes its room from the
 * context's allocator for the call (ALLOCATION_FAILED when there is none). A device that cannot
 * keep what the wait read from it (the application's allocator refused) is lost: the wait gives
 * CONNECTION_FAILED, as its processing does until qivra_device_reconnect. */
qivra_error_t qivra_wait_for_callbacks(int device_count, qivra_device_t *const *devices);
/* Delivers everything received, calling the subscribed callbacks on this thread; no round trip.
 * For a tracker served in-process one call delivers all that the tracker sent since the last
 * call; rows beyond what its ring holds (about 210 ms of gaze at 1,200 Hz) are lost, and their
 * number is logged once per stall, at warning level, by the call that has caught up (every 5 s
 * while processing never catches up), naming the device's URL; so are records its in-process
 * server had no room for, said as the application's processing falling behind. From a
 * runtime, what this call has not taken waits in the connection's socket; an application that
 * falls about 1,400 gaze records behind (1.2 s at 1,200 Hz, 12 s at 120 Hz) is dropped by the
 * runtime, which logs it at warning. A lost connection gives CONNECTION_FAILED
 * (see the top of this file); the subscriptions stay and qivra_device_reconnect brings them
 * back. */
qivra_error_t qivra_device_process_callbacks(qivra_device_t *device);
/* Drops everything received so far; subscriptions stay. */
qivra_error_t qivra_device_clear_callback_buffers(qivra_device_t *device);
/* Connects again and subscribes again to every stream and notification that was subscribed;
 * time-outs as for qivra_device_create. The way back after a lost connection (see the top of
 * this file); it also serves a connected device. It waits until every other running call on
 * the device has returned. */
qivra_error_t qivra_device_reconnect(qivra_device_t *device);
/* One clock exchange with the device (a round trip: 100 ms to send, 1 s for the answer; a tracker
 * served in-process is given 3 s, a second for each of three sends); later timestamps use the
 * refined offset. An exchange that cannot be made (the connection is lost, or no answer comes in
 * time) gives CONNECTION_FAILED and leaves the offset as it was; one that got no answer in time,
 * from a runtime or from a tracker served in-process alike, says so in its failure line ("the
 * clock exchange got no answer in time"), the device is not lost by it, and its late answer is
 * dropped, never taken for a later exchange's; a failure line says a connection was lost only
 * where one was. An exchange answered with a round trip above 6 ms is not kept and gives TIMED_OUT,
 * its line at debug level only: it changes the offset only while no exchange is kept, and then
 * only by narrowing its bound (the offset is not above its answer's time minus the tracker time).
 * What the offset (tracker time to the application's clock) is made of, and its bound:
 * - kept exchanges (round trip 6 ms or less): the best of the last 10 of the last 30 s (the
 *   shortest round trip, an older one counting as longer); its midpoint is off by 3 ms at most;
 * - the rows: no row arrives before it was made, so the smallest (arrival - tracker time) over
 *   the rows of the last 2 to 4 s is an upper bound, within the quickest row's transport delay of
 *   the truth; it rises no faster than 0.5 ms a second (more than two clocks drift apart), so
 *   rows that all come late for a while do not move the stamps on by their lateness. While no
 *   exchange is kept the offset is that bound (after a reconnect, see below); a kept one above
 *   it is lowered to it. A stamp is thus never later than its row's arrival, and a stream's stamps never go
 *   back (a stamp is held at the one before it while the offset shrinks).
 * Create and reconnect make up to four exchanges; when none is kept they say once, at warning
 * level, "The clock of \"<url>\" could not be synchronised: <cause>; ...", and the stamps are as
 * good as the rows' arrival. A reconnect keeps the offset it had (within the bounds of the slow
 * exchanges since) until a kept exchange says more: rows that arrive later than it would stamp
 * them leave it as it is, so their stamps take no step of their transport delay, and a row that
 * arrives earlier proves it too late and takes it down to that row's bound, which the offset
 * follows from then on. Between exchanges the offset stays while the two clocks drift apart: call this
 * regularly, for example once a second. An exchange waits for the device's answer: call it on a
 * thread of its own, not on the one that processes the callbacks, where a slow device would hold
 * the rows back. */
qivra_error_t qivra_update_timesync(qivra_device_t *device);

/* ------------------------------------------------------------------------------------------ */
/* Device queries                                                                             */
/* ------------------------------------------------------------------------------------------ */

typedef struct qivra_device_info_t {
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char integration_id[128];
    char calibration_version[128];
    char calibration_date[128];
    char lot_id[128];
    char integration_type[256];
    char runtime_build_version[256];
} qivra_device_info_t;

qivra_error_t qivra_get_device_info(qivra_device_t *device, qivra_device_info_t *device_info);

typedef struct qivra_point3d_t {
    float x;
    float y;
    float z;
} qivra_point3d_t;

/* The eight corners of the volume in which the tracker sees the user, in the tracker's
 * coordinates, in millimetres. */
typedef struct qivra_track_box_t {
    qivra_point3d_t front_upper_right;
    qivra_point3d_t front_upper_left;
    qivra_point3d_t front_lower_left;
    qivra_point3d_t front_lower_right;
    qivra_point3d_t back_upper_right;
    qivra_point3d_t back_upper_left;
    qivra_point3d_t back_lower_left;
    qivra_point3d_t back_lower_right;
} qivra_track_box_t;

/* A tracker served in-process only: a runtime device gives NOT_SUPPORTED. Every failure after the
 * argument checks leaves `*track_box` all zero. */
qivra_error_t qivra_get_track_box(qivra_device_t *device, qivra_track_box_t *track_box);

typedef enum qivra_state_t {
    QIVRA_STATE_POWER_SAVE_ACTIVE = 0,
    QIVRA_STATE_REMOTE_WAKE_ACTIVE = 1,
    QIVRA_STATE_DEVICE_PAUSED = 2,
    QIVRA_STATE_EXCLUSIVE_MODE = 3,
    QIVRA_STATE_FAULT = 4,
    QIVRA_STATE_WARNING = 5,
    QIVRA_STATE_CALIBRATION_ID = 6,
    QIVRA_STATE_CALIBRATION_ACTIVE = 7
} qivra_state_t;

#define QIVRA_STATE_STRING_SIZE 512 /* the output of qivra_get_state_string */

/* Each state has one getter; another state gives INVALID_PARAMETER with its line:
 * - qivra_get_state_bool (0 or 1): POWER_SAVE_ACTIVE, REMOTE_WAKE_ACTIVE, DEVICE_PAUSED,
 *   EXCLUSIVE_MODE, CALIBRATION_ACTIVE;
 * - qivra_get_state_uint32: CALIBRATION_ID (0: no calibration applied);
 * - qivra_get_state_string: FAULT and WARNING, the tracker's texts, from a tracker served
 *   in-process only (a runtime device gives NOT_SUPPORTED).
 * On a device whose connection is known lost (see "A lost connection" at the top of this file)
 * qivra_get_state_bool and qivra_get_state_uint32 give CONNECTION_FAILED on both roads, never a
 * value kept from before. */
qivra_error_t qivra_get_state_bool(qivra_device_t *device, qivra_state_t state, int32_t *value);
qivra_error_t qivra_get_state_uint32(qivra_device_t *device, qivra_state_t state, uint32_t *value);
/* `value` has room for QIVRA_STATE_STRING_SIZE characters. */
qivra_error_t qivra_get_state_string(qivra_device_t *device, qivra_state_t state, char *value);

typedef enum qivra_supported_t {
    QIVRA_NOT_SUPPORTED = 0,
    QIVRA_SUPPORTED = 1
} qivra_supported_t;

typedef enum qivra_capability_t {
    QIVRA_CAPABILITY_DISPLAY_AREA_WRITABLE = 0,
    QIVRA_CAPABILITY_CALIBRATION_2D = 1,
    QIVRA_CAPABILITY_CALIBRATION_3D = 2,
    QIVRA_CAPABILITY_PERSISTENT_STORAGE = 3, /* reserved: never supported */
    QIVRA_CAPABILITY_CALIBRATION_PER_EYE = 4,
    QIVRA_CAPABILITY_COMBINED_GAZE_VR = 5,
    QIVRA_CAPABILITY_FACE_TYPE = 6,
    QIVRA_CAPABILITY_COMPOUND_STREAM_USER_POSITION_GUIDE_XY = 7,
    QIVRA_CAPABILITY_COMPOUND_STREAM_USER_POSITION_GUIDE_Z = 8,
    QIVRA_CAPABILITY_WEARABLE_LIMITED_IMAGE = 9,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_DIAMETER = 10,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_POSITION = 11,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_EYE_OPENNESS = 12,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_3D_GAZE_PER_EYE = 13,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_USER_POSITION_GUIDE_XY = 14,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_TRACKING_IMPROVEMENTS = 15,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_CONVERGENCE_DISTANCE = 16,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD = 17,
    QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_INCREASE_EYE_RELIEF = 18
} qivra_capability_t;

/* Writes QIVRA_SUPPORTED or QIVRA_NOT_SUPPORTED. Every function named *_supported answers a value
 * its enumeration does not name alike: one past its last (as a newer header may name) is answered
 * QIVRA_NOT_SUPPORTED with NO_ERROR; a negative one, which no header names, and a null `supported`
 * are INVALID_PARAMETER. */
qivra_error_t qivra_capability_supported(qivra_device_t *device, qivra_capability_t capability,
                                         qivra_supported_t *supported);

typedef enum qivra_stream_t {
    QIVRA_STREAM_GAZE_POINT = 0,
    QIVRA_STREAM_GAZE_ORIGIN = 1,
    QIVRA_STREAM_EYE_POSITION_NORMALIZED = 2,
    QIVRA_STREAM_USER_PRESENCE = 3,
    QIVRA_STREAM_HEAD_POSE = 4,
    QIVRA_STREAM_WEARABLE = 5,
    QIVRA_STREAM_GAZE_DATA = 6,
    QIVRA_STREAM_DIGITAL_SYNCPORT = 7,
    QIVRA_STREAM_DIAGNOSTICS_IMAGE = 8,
    QIVRA_STREAM_USER_POSITION_GUIDE = 9,
    QIVRA_STREAM_WEARABLE_FOVEATED_GAZE = 10
} qivra_stream_t;

/* Whether the device offers the stream. A value past the enumeration's last is answered
 * QIVRA_NOT_SUPPORTED with NO_ERROR; a negative one and a null `supported` are INVALID_PARAMETER. */
qivra_error_t qivra_stream_supported(qivra_device_t *device, qivra_stream_t stream, qivra_supported_t *supported);

/* 1 while the device's firmware is being upgraded, else 0. */
qivra_error_t qivra_get_firmware_upgrade_state(qivra_device_t *device, int32_t *state);

/* ------------------------------------------------------------------------------------------ */
/* Streams                                                                                    */
/* ------------------------------------------------------------------------------------------ */

typedef enum qivra_validity_t {
    QIVRA_VALIDITY_INVALID = 0,
    QIVRA_VALIDITY_VALID = 1
} qivra_validity_t;

/* Validities below are int32_t holding a qivra_validity_t. */

/* `position_xy`: the point looked at, normalized over the display area as the device reports it
 * (its origin and directions are the device's; 0 to 1 spans the display). A tracker served
 * in-process gives the mean of the two eyes' points, smoothed. */
typedef struct qivra_gaze_point_t {
    int64_t timestamp_us;
    int32_t validity;
    float position_xy[2]; /* normalized on the display area */
} qivra_gaze_point_t;

/* Each eye's gaze origin in millimetres: a runtime device gives the tracker's coordinates; a
 * tracker served in-process gives display coordinates, averaged over the last 50 ms. */
typedef struct qivra_gaze_origin_t {
    int64_t timestamp_us;
    int32_t left_validity;
    float left_xyz[3];
    int32_t right_validity;
    float right_xyz[3];
} qivra_gaze_origin_t;

/* Each eye's position in the track box, normalized to the box (0 to 1 inside it), as the device
 * reports it; a tracker served in-process averages it over the last 50 ms. */
typedef struct qivra_eye_position_normalized_t {
    int64_t timestamp_us;
    int32_t left_validity;
    float left_xyz[3];
    int32_t right_validity;
    float right_xyz[3];
} qivra_eye_position_normalized_t;

/* Each eye's position in the track box, normalized, every coordinate held to 0 to 1. */
typedef struct qivra_user_position_guide_t {
    int64_t timestamp_us;
    int32_t left_validity;
    float left_xyz[3];
    int32_t right_validity;
    float right_xyz[3];
} qivra_user_position_guide_t;

/* Position and each rotation axis carry meaning only when their validity is 1. Both are the
 * device's values; a tracker served in-process gives the position in display coordinates.
 * `timestamp_us` is on `qivra_system_clock`, as every record's: for a tracker served in-process
 * the lumora service stamps head poses on that same monotonic clock of this machine, and they
 * arrive with the service's time unchanged. */
typedef struct qivra_head_pose_t {
    int64_t timestamp_us;
    int32_t position_validity;
    float position_xyz[3];
    int32_t rotation_validity_xyz[3];
    float rotation_xyz[3];
} qivra_head_pose_t;

typedef struct qivra_secondary_camera_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t row_stride;
    const void *data;
    uint32_t data_size;
} qivra_secondary_camera_image_t;

typedef enum qivra_user_presence_status_t {
    QIVRA_USER_PRESENCE_STATUS_UNKNOWN = 0,
    QIVRA_USER_PRESENCE_STATUS_AWAY = 1,
    QIVRA_USER_PRESENCE_STATUS_PRESENT = 2
} qivra_user_presence_status_t;

typedef enum qivra_notification_type_t {
    QIVRA_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED = 0,
    QIVRA_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED = 1,
    QIVRA_NOTIFICATION_TYPE_CALIBRATION_CHANGED = 2,
    QIVRA_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED = 3,
    QIVRA_NOTIFICATION_TYPE_FRAMERATE_CHANGED = 4,
    QIVRA_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED = 5,
    QIVRA_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED = 6,
    QIVRA_NOTIFICATION_TYPE_CALIBRATION_ENABLED_EYE_CHANGED = 7,
    QIVRA_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED = 8,
    QIVRA_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED = 9,
    QIVRA_NOTIFICATION_TYPE_FAULTS_CHANGED = 10,
    QIVRA_NOTIFICATION_TYPE_WARNINGS_CHANGED = 11,
    QIVRA_NOTIFICATION_TYPE_FACE_TYPE_CHANGED = 12
} qivra_notification_type_t;

typedef enum qivra_notification_value_type_t {
    QIVRA_NOTIFICATION_VALUE_TYPE_NO_VALUE = 0,
    QIVRA_NOTIFICATION_VALUE_TYPE_FLOAT = 1,
    QIVRA_NOTIFICATION_VALUE_TYPE_STATE = 2,
    QIVRA_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA = 3,
    QIVRA_NOTIFICATION_VALUE_TYPE_UINT = 4,
    QIVRA_NOTIFICATION_VALUE_TYPE_ENABLED_EYE = 5,
    QIVRA_NOTIFICATION_VALUE_TYPE_STRING = 6
} qivra_notification_value_type_t;

/* Three corners of the display in the tracker's coordinates, in millimetres. */
typedef struct qivra_display_area_t {
    float top_left_x, top_left_y, top_left_z;
    float top_right_x, top_right_y, top_right_z;
    float bottom_left_x, bottom_left_y, bottom_left_z;
} qivra_display_area_t;

typedef enum qivra_enabled_eye_t {
    QIVRA_ENABLED_EYE_LEFT = 0,
    QIVRA_ENABLED_EYE_RIGHT = 1,
    QIVRA_ENABLED_EYE_BOTH = 2
} qivra_enabled_eye_t;

/* `value_type` selects the member of `value`. */
typedef union qivra_notification_value_t {
    float float_value;              /* FLOAT */
    int32_t state;                  /* STATE: 0 or 1 */
    qivra_display_area_t display_area; /* DISPLAY_AREA */
    uint32_t uint_value;            /* UINT */
    int32_t enabled_eye;            /* ENABLED_EYE: a qivra_enabled_eye_t */
    char string_value[512];         /* STRING, terminated */
} qivra_notification_value_t;

typedef struct qivra_notification_t {
    int32_t type;       /* qivra_notification_type_t */
    int32_t value_type; /* qivra_notification_value_type_t */
    qivra_notification_value_t value;
} qivra_notification_t;

typedef void (*qivra_gaze_point_callback_t)(const qivra_gaze_point_t *gaze_point, void *user_data);
typedef void (*qivra_gaze_origin_callback_t)(const qivra_gaze_origin_t *gaze_origin, void *user_data);
typedef void (*qivra_eye_position_normalized_callback_t)(const qivra_eye_position_normalized_t *eye_position,
                                                         void *user_data);
typedef void (*qivra_head_pose_callback_t)(const qivra_head_pose_t *head_pose, void *user_data);
typedef void (*qivra_user_position_guide_callback_t)(const qivra_user_position_guide_t *user_position_guide,
                                                     void *user_data);
typedef void (*qivra_secondary_camera_image_callback_t)(const qivra_secondary_camera_image_t *image,
                                                        void *user_data);
typedef void (*qivra_user_presence_callback_t)(qivra_user_presence_status_t status, int64_t timestamp_us,
                                               void *user_data);
typedef void (*qivra_notifications_callback_t)(const qivra_notification_t *notification, void *user_data);

/* Subscribing twice gives ALREADY_SUBSCRIBED; unsubscribing what is not subscribed gives
 * NOT_SUBSCRIBED. A subscription made while the connection is down succeeds and is started by
 * the next qivra_device_reconnect (the notifications too, on both roads); one the device did not
 * offer when last connected is refused then as it is when connected. Unsubscribing never fails
 * for a lost connection. No subscribe
 * function in this file takes a null callback: each gives INVALID_PARAMETER with its line and
 * starts nothing (to stop a stream, unsubscribe). */
qivra_error_t qivra_gaze_point_subscribe(qivra_device_t *device, qivra_gaze_point_callback_t callback,
                                         void *user_data);
qivra_error_t qivra_gaze_point_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_gaze_origin_subscribe(qivra_device_t *device, qivra_gaze_origin_callback_t callback,
                                          void *user_data);
qivra_error_t qivra_gaze_origin_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_eye_position_normalized_subscribe(qivra_device_t *device,
                                                      qivra_eye_position_normalized_callback_t callback,
                                                      void *user_data);
qivra_error_t qivra_eye_position_normalized_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_head_pose_subscribe(qivra_device_t *device, qivra_head_pose_callback_t callback, void *user_data);
qivra_error_t qivra_head_pose_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_user_position_guide_subscribe(qivra_device_t *device,
                                                  qivra_user_position_guide_callback_t callback, void *user_data);
qivra_error_t qivra_user_position_guide_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_secondary_camera_image_subscribe(qivra_device_t *device,
                                                     qivra_secondary_camera_image_callback_t callback,
                                                     void *user_data);
qivra_error_t qivra_secondary_camera_image_unsubscribe(qivra_device_t *device);
/* The current presence is delivered once at the next processing call. That first record
 * carries the time of the last presence the device reported; when it has reported none yet (the
 * status is then UNKNOWN), the time of the subscribe, or of the qivra_device_reconnect that
 * started presence again, on qivra_system_clock. Then a runtime device delivers every presence
 * record the tracker sends, at the tracker's pace (about 10 a second), whether or not the status
 * changed; a tracker served in-process delivers only changes. */
qivra_error_t qivra_user_presence_subscribe(qivra_device_t *device, qivra_user_presence_callback_t callback,
                                            void *user_data);
qivra_error_t qivra_user_presence_unsubscribe(qivra_device_t *device);
/* Notifications of the device's state. A runtime device sends CALIBRATION_STATE_CHANGED,
 * EXCLUSIVE_MODE_STATE_CHANGED, POWER_SAVE_STATE_CHANGED, DEVICE_PAUSED_STATE_CHANGED,
 * DISPLAY_AREA_CHANGED and CALIBRATION_ID_CHANGED, of those the device offers; the subscriber
 * first gets the current value of each, at the next processing call, then every later value. A
 * runtime device sends no FRAMERATE_CHANGED (the runtime follows no output-frequency change): read
 * qivra_get_output_frequency instead. A tracker served in-process sends its own notifications,
 * FRAMERATE_CHANGED among them, as they happen, and no current values at subscribe. */
qivra_error_t qivra_notifications_subscribe(qivra_device_t *device, qivra_notifications_callback_t callback,
                                            void *user_data);
qivra_error_t qivra_notifications_unsubscribe(qivra_device_t *device);

/* ------------------------------------------------------------------------------------------ */
/* Advanced                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/* One eye as the device reports it, unchanged also for a tracker served in-process: gaze origin,
 * gaze point and eyeball centre in millimetres in the tracker's coordinates; the eye's position
 * normalized to the track box; the gaze point normalized over the display area as in
 * qivra_gaze_point_t; the pupil's diameter in millimetres. */
typedef struct qivra_gaze_data_eye_t {
    int32_t gaze_origin_validity;
    float gaze_origin_mm_xyz[3];
    float eye_position_in_track_box_normalized_xyz[3];
    int32_t gaze_point_validity;
    float gaze_point_mm_xyz[3];
    float gaze_point_on_display_normalized_xy[2];
    int32_t eyeball_center_validity;
    float eyeball_center_mm_xyz[3];
    int32_t pupil_validity;
    float pupil_diameter_mm;
} qivra_gaze_data_eye_t;

typedef struct qivra_gaze_data_t {
    int64_t tracker_timestamp_us;
    int64_t system_timestamp_us;
    qivra_gaze_data_eye_t left;
    qivra_gaze_data_eye_t right;
} qivra_gaze_data_t;

typedef void (*qivra_gaze_data_callback_t)(const qivra_gaze_data_t *gaze_data, void *user_data);
qivra_error_t qivra_gaze_data_subscribe(qivra_device_t *device, qivra_gaze_data_callback_t callback,
                                        void *user_data);
qivra_error_t qivra_gaze_data_unsubscribe(qivra_device_t *device);

typedef void (*qivra_digital_syncport_callback_t)(uint32_t signal, int64_t tracker_timestamp_us,
                                                  int64_t system_timestamp_us, void *user_data);
qivra_error_t qivra_digital_syncport_subscribe(qivra_device_t *device, qivra_digital_syncport_callback_t callback,
                                               void *user_data);
qivra_error_t qivra_digital_syncport_unsubscribe(qivra_device_t *device);

typedef struct qivra_timesync_data_t {
    int64_t system_request_time_us;
    int64_t system_response_time_us;
    int64_t tracker_time_us;
} qivra_timesync_data_t;

/* One clock exchange, as qivra_update_timesync (CONNECTION_FAILED when it cannot be made,
 * TIMED_OUT when it was answered too slowly to be kept); `timesync` receives its raw
 * values on NO_ERROR and on TIMED_OUT. */
qivra_error_t qivra_timesync(qivra_device_t *device, qivra_timesync_data_t *timesync);

/* Illumination modes, face types, extension, display and stream type names. A getter writes at
 * most QIVRA_NAME_SIZE - 1 characters and the terminator, cutting a longer name the device holds;
 * receivers get each name whole. A setter passes its name on whole, whatever its length; the
 * device decides whether it knows it. */
#define QIVRA_NAME_SIZE 64

typedef void (*qivra_name_receiver_t)(const char *name, void *user_data);
qivra_error_t qivra_enumerate_illumination_modes(qivra_device_t *device, qivra_name_receiver_t receiver,
                                                 void *user_data);
qivra_error_t qivra_set_illumination_mode(qivra_device_t *device, const char *illumination_mode);
/* `illumination_mode` has room for QIVRA_NAME_SIZE characters. */
qivra_error_t qivra_get_illumination_mode(qivra_device_t *device, char *illumination_mode);
qivra_error_t qivra_enumerate_face_types(qivra_device_t *device, qivra_name_receiver_t receiver, void *user_data);
qivra_error_t qivra_set_face_type(qivra_device_t *device, const char *face_type);
qivra_error_t qivra_get_face_type(qivra_device_t *device, char face_type[QIVRA_NAME_SIZE]);

/* ------------------------------------------------------------------------------------------ */
/* Calibration                                                                                */
/* ------------------------------------------------------------------------------------------ */

/* A 2D point is on the display area, normalized as qivra_gaze_point_t's `position_xy` (0 to 1
 * spans the display); a 3D point is in the tracker's coordinates, in millimetres. Neither the
 * library nor the runtime checks a point: each coordinate travels as a fixed-point number with
 * 22 integer bits, so a value beyond 2,097,152 (or below its negative) arrives held at that limit
 * and NaN arrives as 0; the tracker decides what it takes. Compute fails (OPERATION_FAILED, its line saying so) when the
 * tracker has no point, or too few, to compute from.
 *
 * A session is this device object's from a qivra_calibration_start answered NO_ERROR to its
 * qivra_calibration_stop; while it lasts, another client's start answers CALIBRATION_BUSY. It
 * also ends:
 * - on the library's side, at a reconnect (qivra_device_reconnect) or a lost connection: this
 *   object's later collect, discard, clear, compute and stop answer CALIBRATION_NOT_STARTED at
 *   once (start again);
 * - on a runtime's side, when its client leaves (a reconnect among them), when the runtime stops,
 *   and, for a session no client of a runtime opened (the runtime that served it was killed),
 *   when a runtime starts serving the tracker: each leaves what a stop leaves, and a new session
 *   can start at once.
 * A stop from an object that started no session is refused with CALIBRATION_NOT_STARTED unless
 * the device says a calibration is running (CALIBRATION_ACTIVE 1): then it goes to the device,
 * which answers it.
 * What is in force after a session:
 * - after a compute answered NO_ERROR, the calibration computed;
 * - after a stop of a session that computed nothing, a runtime device holds the calibration in
 *   force before the session (the tracker clears its calibration at such a stop, and the runtime
 *   puts the one it stored back); a tracker served in-process has nothing stored and is left
 *   with no calibration (CALIBRATION_ID 0): apply a blob retrieved before the session to keep it;
 * - qivra_calibration_clear (during a session) forgets the points collected and the calibration
 *   in force, on both roads: CALIBRATION_ID reads 0 (CALIBRATION_ID_CHANGED says 0), retrieve
 *   has no calibration to hand out, and a runtime forgets the one it stored. A stop after a
 *   clear leaves no calibration; new points and a compute after it make a new one.
 * CALIBRATION_STATE_CHANGED comes once per start and once per stop, on both roads. */
qivra_error_t qivra_calibration_start(qivra_device_t *device);
qivra_error_t qivra_calibration_stop(qivra_device_t *device);
qivra_error_t qivra_calibration_collect_data_2d(qivra_device_t *device, float x, float y);
qivra_error_t qivra_calibration_collect_data_3d(qivra_device_t *device, float x, float y, float z);
qivra_error_t qivra_calibration_discard_data_2d(qivra_device_t *device, float x, float y);
qivra_error_t qivra_calibration_discard_data_3d(qivra_device_t *device, float x, float y, float z);
qivra_error_t qivra_calibration_clear(qivra_device_t *device);
/* A runtime device keeps what compute_and_apply and qivra_calibration_apply leave on the tracker,
 * and the display area qivra_set_display_area sets, for the tracker's next connection. While it
 * cannot keep them (its settings store has no room until its disk takes what the store holds)
 * these three give NOT_AVAILABLE, the tracker unchanged, with a line saying so; they succeed
 * again, without a reconnect, once the disk takes writes. */
qivra_error_t qivra_calibration_compute_and_apply(qivra_device_t *device);

/* `data` is valid only during the call. */
typedef void (*qivra_data_receiver_t)(const void *data, uint32_t size, void *user_data);
qivra_error_t qivra_calibration_retrieve(qivra_device_t *device, qivra_data_receiver_t receiver, void *user_data);
/* Sends a blob qivra_calibration_retrieve delivered, unchanged. A blob the tracker cannot read
 * (too short, not in its calibration format) is refused, the tracker keeps the calibration it
 * had, and the call fails with a line saying so: INVALID_PARAMETER from a runtime device,
 * OPERATION_FAILED from a tracker served in-process. */
qivra_error_t qivra_calibration_apply(qivra_device_t *device, const void *data, uint32_t size);

qivra_error_t qivra_calibration_collect_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                        qivra_enabled_eye_t requested_eyes,
                                                        qivra_enabled_eye_t *collected_eyes);
qivra_error_t qivra_calibration_discard_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                        qivra_enabled_eye_t eyes);
qivra_error_t qivra_calibration_compute_and_apply_per_eye(qivra_device_t *device,
                                                          qivra_enabled_eye_t *calibrated_eyes);

typedef enum qivra_calibration_point_status_t {
    QIVRA_CALIBRATION_POINT_STATUS_FAILED_OR_INVALID = 0,
    QIVRA_CALIBRATION_POINT_STATUS_VALID_BUT_NOT_USED_IN_CALIBRATION = 1,
    QIVRA_CALIBRATION_POINT_STATUS_VALID_AND_USED_IN_CALIBRATION = 2
} qivra_calibration_point_status_t;

typedef struct qivra_calibration_point_data_t {
    float point_xy[2];
    int32_t left_status; /* qivra_calibration_point_status_t */
    float left_mapping_xy[2];
    int32_t right_status;
    float right_mapping_xy[2];
} qivra_calibration_point_data_t;

typedef void (*qivra_calibration_point_receiver_t)(const qivra_calibration_point_data_t *point, void *user_data);
/* Reads the points of a retrieved calibration without a device, in the order collected. A blob
 * shorter than 8 bytes gives INVALID_PARAMETER; one whose leading section or point records run
 * past `size` gives OPERATION_FAILED; the line names the length that does not fit. */
qivra_error_t qivra_calibration_parse(qivra_api_t *api, const void *data, uint32_t size,
                                      qivra_calibration_point_receiver_t receiver, void *user_data);

/* ------------------------------------------------------------------------------------------ */
/* Configuration                                                                              */
/* ------------------------------------------------------------------------------------------ */

qivra_error_t qivra_set_enabled_eye(qivra_device_t *device, qivra_enabled_eye_t enabled_eye);
qivra_error_t qivra_get_enabled_eye(qivra_device_t *device, qivra_enabled_eye_t *enabled_eye);
qivra_error_t qivra_get_display_area(qivra_device_t *device, qivra_display_area_t *display_area);
/* A runtime device may give NOT_AVAILABLE while it cannot keep the area for the tracker (see
 * qivra_calibration_compute_and_apply). */
qivra_error_t qivra_set_display_area(qivra_device_t *device, const qivra_display_area_t *display_area);

/* How the tracker is mounted: `angle_deg` in degrees about the x axis; the offsets in
 * millimetres, the first subtracted before that rotation, the second added after it. `param0` and
 * `param1` are the device's own. */
typedef struct qivra_geometry_mounting_t {
    uint32_t param0;
    float param1;
    float angle_deg;
    float offset_before_rotation_xyz[3];
    float offset_after_rotation_xyz[3];
} qivra_geometry_mounting_t;

qivra_error_t qivra_get_geometry_mounting(qivra_device_t *device, qivra_geometry_mounting_t *geometry_mounting);
/* The display area of a screen of `width` x `height` mm mounted as `geometry_mounting` says. */
qivra_error_t qivra_calculate_display_area_basic(qivra_api_t *api, float width, float height, float offset_x,
                                                 const qivra_geometry_mounting_t *geometry_mounting,
                                                 qivra_display_area_t *display_area);

typedef struct qivra_device_name_t {
    char name[64];
} qivra_device_name_t;

/* The first 63 characters of the device's name. */
qivra_error_t qivra_get_device_name(qivra_device_t *device, qivra_device_name_t *device_name);
/* At most 255 characters are sent; a name longer than 63 characters is read back cut to 63. */
qivra_error_t qivra_set_device_name(qivra_device_t *device, const char *device_name);

/* The output frequency of the gaze streams, in Hz. It is the tracker's own setting, not this
 * device object's: a set changes it for every client of that tracker (through the runtime and
 * otherwise), and it stays after the device that set it is destroyed; neither the library nor
 * the runtime sets it back. Every frequency the enumeration lists can be set (the tracker takes
 * whole hertz); another value gives INVALID_PARAMETER with a line naming the value and the list. */
typedef void (*qivra_output_frequency_receiver_t)(float output_frequency, void *user_data);
qivra_error_t qivra_enumerate_output_frequencies(qivra_device_t *device, qivra_output_frequency_receiver_t receiver,
                                                 void *user_data);
/* A frequency below zero gives INVALID_PARAMETER (logged) before anything is sent; 0 and NaN are
 * sent, and the device decides. The tracker takes whole hertz: a value with a fraction that the
 * enumeration does not list as it is (120.5 Hz) gives INVALID_PARAMETER, with the line naming
 * the list, instead of setting the whole hertz below it. */
qivra_error_t qivra_set_output_frequency(qivra_device_t *device, float output_frequency);
qivra_error_t qivra_get_output_frequency(qivra_device_t *device, float *output_frequency);

/* ------------------------------------------------------------------------------------------ */
/* Wearable                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/* Wearable records carry the device's values: origins in millimetres, directions as normalized
 * vectors, pupil diameter and convergence distance in millimetres, the position guide 0 to 1.
 *
 * A head-mounted tracker is served differently by each road:
 * - A runtime device (a tracker whose integration type is "HMD"): 3D calibration, not 2D; no
 *   display area (qivra_get_display_area and qivra_set_display_area give NOT_SUPPORTED); the lens
 *   configuration; the wearable record with the members the tracker has (pupil diameter and
 *   position, eye openness, 3D gaze per eye and combined, the position guide, tracking
 *   improvements, convergence distance, and the two hints when the tracker gives them), each
 *   answered by its capability; foveated gaze when the tracker has it.
 * - A tracker served in-process (a tracker whose generation begins with "VR"; another one is served
 *   as a screen-based tracker): 3D calibration, not 2D; the display area, readable, and writable
 *   only when the tracker says so; the lens configuration; of the wearable record's members, pupil
 *   diameter and position, eye openness and 3D gaze per eye and combined (the capabilities of the
 *   position guide, tracking improvements, convergence distance and the two hints are answered not
 *   supported); no foveated gaze: qivra_wearable_foveated_gaze_subscribe and _unsubscribe give
 *   NOT_SUPPORTED ("only a runtime serves it, not a tracker served in-process"). */
typedef struct qivra_wearable_eye_t {
    int32_t gaze_origin_validity;
    float gaze_origin_mm_xyz[3];
    int32_t gaze_direction_validity;
    float gaze_direction_normalized_xyz[3];
    int32_t pupil_diameter_validity;
    float pupil_diameter_mm;
    int32_t eye_openness_validity;
    float eye_openness;
    int32_t pupil_position_in_sensor_area_validity;
    float pupil_position_in_sensor_area_xy[2];
    int32_t position_guide_validity;
    float position_guide_xy[2];
} qivra_wearable_eye_t;

typedef struct qivra_wearable_combined_t {
    int32_t gaze_origin_validity;
    float gaze_origin_mm_xyz[3];
    int32_t gaze_direction_validity;
    float gaze_direction_normalized_xyz[3];
    int32_t convergence_distance_validity;
    float convergence_distance_mm;
} qivra_wearable_combined_t;

typedef enum qivra_tracking_improvement_t {
    QIVRA_TRACKING_IMPROVEMENT_USER_POSITION_HMD = 0,
    QIVRA_TRACKING_IMPROVEMENT_CALIBRATION_CONTAINS_NO_DATA = 1,
    QIVRA_TRACKING_IMPROVEMENT_CALIBRATION_DIFFERENT_USER = 2,
    QIVRA_TRACKING_IMPROVEMENT_CALIBRATION_CONTAINS_DATA = 3,
    QIVRA_TRACKING_IMPROVEMENT_INCREASE_EYE_RELIEF = 4
} qivra_tracking_improvement_t;

#define QIVRA_TRACKING_IMPROVEMENT_UNKNOWN 0xFFFFFFFFu /* a code the library does not know */

typedef struct qivra_tracking_improvements_t {
    uint32_t count;
    uint32_t improvements[10]; /* qivra_tracking_improvement_t, or ..._UNKNOWN */
} qivra_tracking_improvements_t;

typedef struct qivra_wearable_data_t {
    int64_t tracker_timestamp_us;
    int64_t system_timestamp_us;
    uint32_t frame_counter;
    uint32_t led_mode;
    qivra_wearable_eye_t left;
    qivra_wearable_eye_t right;
    qivra_wearable_combined_t combined;
    qivra_tracking_improvements_t tracking_improvements;
    int32_t improve_user_position_hmd;
    int32_t increase_eye_relief;
} qivra_wearable_data_t;

typedef enum qivra_wearable_foveated_tracking_state_t {
    QIVRA_WEARABLE_FOVEATED_TRACKING_STATE_INVALID = 0,
    QIVRA_WEARABLE_FOVEATED_TRACKING_STATE_TRACKING = 1,
    QIVRA_WEARABLE_FOVEATED_TRACKING_STATE_EXTRAPOLATED = 2
} qivra_wearable_foveated_tracking_state_t;

/* The tracker's foveated gaze row: its tracking state, and the combined, left and right gaze
 * directions as normalized vectors, as the tracker reports them (runtime devices only). */
typedef struct qivra_wearable_foveated_gaze_t {
    int64_t tracker_timestamp_us;
    int64_t system_timestamp_us;
    int32_t tracking_state; /* qivra_wearable_foveated_tracking_state_t */
    float combined_gaze_direction_xyz[3];
    float left_gaze_direction_xyz[3];
    float right_gaze_direction_xyz[3];
} qivra_wearable_foveated_gaze_t;

typedef void (*qivra_wearable_data_callback_t)(const qivra_wearable_data_t *data, void *user_data);
typedef void (*qivra_wearable_foveated_gaze_callback_t)(const qivra_wearable_foveated_gaze_t *data,
                                                        void *user_data);

qivra_error_t qivra_wearable_data_subscribe(qivra_device_t *device, qivra_wearable_data_callback_t callback,
                                            void *user_data);
qivra_error_t qivra_wearable_data_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_wearable_foveated_gaze_subscribe(qivra_device_t *device,
                                                     qivra_wearable_foveated_gaze_callback_t callback,
                                                     void *user_data);
qivra_error_t qivra_wearable_foveated_gaze_unsubscribe(qivra_device_t *device);

/* Each lens's position as the device reports it. */
typedef struct qivra_lens_configuration_t {
    float left_xyz[3];
    float right_xyz[3];
} qivra_lens_configuration_t;

qivra_error_t qivra_get_lens_configuration(qivra_device_t *device, qivra_lens_configuration_t *lens_configuration);
/* A coordinate that is NaN or infinite gives INVALID_PARAMETER ("a coordinate is not a finite
 * number") before anything is sent, and so does one 2,097,152 mm or more from the origin, beyond
 * what the tracker's coordinates hold ("a coordinate is 2097152 mm or more from the origin, beyond
 * what the tracker holds"). */
qivra_error_t qivra_set_lens_configuration(qivra_device_t *device,
                                           const qivra_lens_configuration_t *lens_configuration);
qivra_error_t qivra_lens_configuration_writable(qivra_device_t *device, qivra_supported_t *writable);

/* ------------------------------------------------------------------------------------------ */
/* Internal: device information, custom commands, older trackers                              */
/* ------------------------------------------------------------------------------------------ */

typedef struct qivra_device_info_internal_t {
    char platform_type[128];
    char sub_platform_type[128];
} qivra_device_info_internal_t;

qivra_error_t qivra_get_device_info_internal(qivra_device_t *device, qivra_device_info_internal_t *info);

qivra_error_t qivra_send_custom_command(qivra_device_t *device, uint32_t command_id, const void *data,
                                        uint32_t size, qivra_data_receiver_t receiver, void *user_data);

typedef enum qivra_stream_id_t {
    QIVRA_STREAM_ID_GAZE = 1,
    QIVRA_STREAM_ID_IMAGE = 2,
    QIVRA_STREAM_ID_CLEAN_IR_IMAGE = 3,
    QIVRA_STREAM_ID_PRESENCE = 4,
    QIVRA_STREAM_ID_WEARABLE = 5,
    QIVRA_STREAM_ID_EXTENDED = 6,
    QIVRA_STREAM_ID_CUSTOM = 7,
    QIVRA_STREAM_ID_DIAGNOSTICS_IMAGE = 8,
    QIVRA_STREAM_ID_DIGITAL_SYNCPORT = 9,
    QIVRA_STREAM_ID_HEAD_POSE = 10,
    QIVRA_STREAM_ID_IMAGE_COLLECTION = 11,
    QIVRA_STREAM_ID_CUSTOM_SECONDARY = 12,
    QIVRA_STREAM_ID_AUXILIARY = 14
} qivra_stream_id_t;

typedef struct qivra_stream_type_t {
    uint32_t stream_id; /* qivra_stream_id_t */
    uint32_t version;
    char name[QIVRA_NAME_SIZE];
    char description[QIVRA_NAME_SIZE];
} qivra_stream_type_t;

typedef struct qivra_stream_type_column_t {
    uint32_t column_id;
    uint32_t value_type;
    uint32_t flags;
    char name[QIVRA_NAME_SIZE];
    char description[QIVRA_NAME_SIZE];
} qivra_stream_type_column_t;

typedef struct qivra_extension_t {
    uint32_t protocol_version;
    uint32_t extension_id;
    char name[QIVRA_NAME_SIZE];
    uint32_t version;
} qivra_extension_t;

typedef void (*qivra_stream_type_receiver_t)(const qivra_stream_type_t *stream_type, void *user_data);
typedef void (*qivra_stream_type_column_receiver_t)(const qivra_stream_type_column_t *column, void *user_data);
typedef void (*qivra_extension_receiver_t)(const qivra_extension_t *extension, void *user_data);

qivra_error_t qivra_enumerate_stream_types(qivra_device_t *device, qivra_stream_type_receiver_t receiver,
                                           void *user_data);
qivra_error_t qivra_enumerate_stream_type_columns(qivra_device_t *device, qivra_stream_id_t stream,
                                                  qivra_stream_type_column_receiver_t receiver, void *user_data);
qivra_error_t qivra_enumerate_extensions(qivra_device_t *device, qivra_extension_receiver_t receiver,
                                         void *user_data);
qivra_error_t qivra_enumerate_enabled_extensions(qivra_device_t *device, qivra_extension_receiver_t receiver,
                                                 void *user_data);
qivra_error_t qivra_enable_extension(qivra_device_t *device, int32_t extension_id);

typedef struct qivra_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t padding_per_pixel;
    uint32_t width;
    uint32_t height;
    const void *data;
} qivra_image_t;

typedef struct qivra_clean_ir_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t padding_per_pixel;
    uint32_t width;
    uint32_t height;
    const void *data;
    uint8_t flag;
} qivra_clean_ir_image_t;

/* The tracker's gaze sample as it arrived; `*_present` words are 1 when the column came. */
typedef struct qivra_gaze_raw_t {
    int64_t timestamp_us;
    float left_gaze_origin_xyz[3];
    float left_eye_position_normalized_xyz[3];
    float left_gaze_point_xyz[3];
    float left_gaze_point_on_display_xy[2];
    float left_value;
    uint32_t left_validity;
    float right_gaze_origin_xyz[3];
    float right_eye_position_normalized_xyz[3];
    float right_gaze_point_xyz[3];
    float right_gaze_point_on_display_xy[2];
    float right_value;
    uint32_t right_validity;
    float extra_xy[2];
    uint32_t extra_word;
    uint32_t sync_port_present;
    uint32_t sync_port_signal;
    uint32_t unfilled_a_present;
    float unfilled_a;
    uint32_t unfilled_b_present;
    float unfilled_b;
    uint32_t value_17_present;
    uint32_t value_17;
    uint32_t unfilled_c_present;
    float unfilled_c;
    uint32_t unfilled_d_present;
    float unfilled_d;
    uint32_t value_20_present;
    uint32_t value_20;
    uint32_t value_22_present;
    uint32_t value_22;
    uint32_t value_21_present;
    uint32_t value_21;
    uint32_t left_eyeball_center_present;
    float left_eyeball_center_xyz[3];
    uint32_t right_eyeball_center_present;
    float right_eyeball_center_xyz[3];
} qivra_gaze_raw_t;

typedef struct qivra_foveated_rendering_gaze_point_t {
    int64_t timestamp_us;
    uint32_t validity;
    float position_xy[2];
} qivra_foveated_rendering_gaze_point_t;

typedef void (*qivra_image_callback_t)(const qivra_image_t *image, void *user_data);
typedef void (*qivra_clean_ir_image_callback_t)(const qivra_clean_ir_image_t *image, void *user_data);
typedef void (*qivra_gaze_raw_callback_t)(const qivra_gaze_raw_t *gaze_raw, void *user_data);
typedef void (*qivra_foveated_rendering_gaze_point_callback_t)(const qivra_foveated_rendering_gaze_point_t *point,
                                                               void *user_data);

qivra_error_t qivra_image_subscribe(qivra_device_t *device, qivra_image_callback_t callback, void *user_data);
qivra_error_t qivra_image_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_clean_ir_subscribe(qivra_device_t *device, qivra_clean_ir_image_callback_t callback,
                                       void *user_data);
qivra_error_t qivra_clean_ir_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_gaze_raw_subscribe(qivra_device_t *device, qivra_gaze_raw_callback_t callback, void *user_data);
qivra_error_t qivra_gaze_raw_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_foveated_rendering_gaze_point_subscribe(qivra_device_t *device,
                                                            qivra_foveated_rendering_gaze_point_callback_t callback,
                                                            void *user_data);
qivra_error_t qivra_foveated_rendering_gaze_point_unsubscribe(qivra_device_t *device);

qivra_error_t qivra_diagnostics_dump_images(qivra_device_t *device, int32_t image_count, int32_t delay_ms);
qivra_error_t qivra_diagnostics_get_data(qivra_device_t *device, int32_t data_id, qivra_data_receiver_t receiver,
                                         void *user_data);

typedef struct qivra_display_info_t {
    char name[QIVRA_NAME_SIZE];
    uint32_t width_px;
    uint32_t height_px;
} qivra_display_info_t;

qivra_error_t qivra_get_display_info(qivra_device_t *device, qivra_display_info_t *display_info);
/* The library does not support this: NOT_SUPPORTED for any record. */
qivra_error_t qivra_set_display_info(qivra_device_t *device, const qivra_display_info_t *display_info);

typedef enum qivra_gaze_hid_t {
    QIVRA_GAZE_HID_DISABLED = 0,
    QIVRA_GAZE_HID_ENABLED = 1
} qivra_gaze_hid_t;

qivra_error_t qivra_get_gaze_hid_enabled(qivra_device_t *device, qivra_gaze_hid_t *gaze_hid);

#define QIVRA_CONFIGURATION_KEY_SIZE 512

/* `configuration_key` has room for QIVRA_CONFIGURATION_KEY_SIZE bytes. */
qivra_error_t qivra_get_configuration_key(qivra_device_t *device, unsigned char *configuration_key,
                                          const char *key_name);
qivra_error_t qivra_send_statistics(qivra_device_t *device, const char *application_name,
                                    const char *statistics);

/* ------------------------------------------------------------------------------------------ */
/* Internal: power, pause, capabilities                                                       */
/* ------------------------------------------------------------------------------------------ */

qivra_error_t qivra_power_save_activate(qivra_device_t *device);
qivra_error_t qivra_power_save_deactivate(qivra_device_t *device);
qivra_error_t qivra_remote_wake_activate(qivra_device_t *device);
qivra_error_t qivra_remote_wake_deactivate(qivra_device_t *device);
qivra_error_t qivra_pause_device(qivra_device_t *device);
qivra_error_t qivra_resume_device(qivra_device_t *device);

typedef enum qivra_internal_capability_t {
    QIVRA_INTERNAL_CAPABILITY_EYEBALL_CENTER = 0,
    QIVRA_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES_RETRIEVE = 1,
    QIVRA_INTERNAL_CAPABILITY_REMOTE_WAKE = 2,
    QIVRA_INTERNAL_CAPABILITY_POWER_SAVE = 3,
    QIVRA_INTERNAL_CAPABILITY_FACE_ID = 4,
    QIVRA_INTERNAL_CAPABILITY_LOGS_RETRIEVE = 5
} qivra_internal_capability_t;

/* A value past the enumeration's last is answered QIVRA_NOT_SUPPORTED with NO_ERROR; a negative
 * one and a null `supported` are INVALID_PARAMETER. EYEBALL_CENTER is answered by a tracker served
 * in-process only: a runtime device gives NOT_SUPPORTED, and `*supported` is then
 * QIVRA_NOT_SUPPORTED as well. */
qivra_error_t qivra_internal_capability_supported(qivra_device_t *device, qivra_internal_capability_t capability,
                                                  qivra_supported_t *supported);

typedef enum qivra_internal_stream_t {
    QIVRA_INTERNAL_STREAM_IMAGE = 0,
    QIVRA_INTERNAL_STREAM_CLEAN_IR_IMAGE = 1,
    QIVRA_INTERNAL_STREAM_CUSTOM = 2,
    QIVRA_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION = 3,
    QIVRA_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION = 4,
    QIVRA_INTERNAL_STREAM_MULTIPLE_FACES_POSITION = 5,
    QIVRA_INTERNAL_STREAM_IMAGE_COLLECTION = 6,
    QIVRA_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE = 7,
    QIVRA_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE = 8
} qivra_internal_stream_t;

/* A value past the enumeration's last is answered QIVRA_NOT_SUPPORTED with NO_ERROR; a negative
 * one and a null `supported` are INVALID_PARAMETER. */
qivra_error_t qivra_internal_stream_supported(qivra_device_t *device, qivra_internal_stream_t stream,
                                              qivra_supported_t *supported);

/* The library does not support this: always NOT_SUPPORTED. */
qivra_error_t qivra_set_fw_upgrade_allowed(qivra_api_t *api, int32_t allowed);

/* ------------------------------------------------------------------------------------------ */
/* Internal streams                                                                           */
/* ------------------------------------------------------------------------------------------ */

typedef struct qivra_custom_stream_data_t {
    uint32_t custom_stream_id;
    uint32_t size;
    const void *data;
} qivra_custom_stream_data_t;

typedef struct qivra_image_collection_image_t {
    uint32_t camera_index;
    float values[2];
    uint32_t words[6]; /* ends with width, height, row stride, data offset */
} qivra_image_collection_image_t;

typedef struct qivra_image_collection_region_t {
    uint32_t words[3];
    float value;
} qivra_image_collection_region_t;

typedef struct qivra_image_collection_t {
    int64_t tracker_timestamp_us;
    int64_t system_timestamp_us;
    uint32_t header[6]; /* [0] bits per pixel, [2] frame counter */
    uint32_t image_count; /* at most 10 */
    qivra_image_collection_image_t images[10];
    uint32_t trailer[5];
    uint32_t region_count; /* at most 64 */
    qivra_image_collection_region_t regions[64];
    const void *data;
    uint32_t data_size;
} qivra_image_collection_t;

typedef struct qivra_low_frequency_head_t {
    int64_t timestamp_us;
    int32_t validity;
    float xyz[3];
} qivra_low_frequency_head_t;

typedef struct qivra_multiple_faces_position_t {
    int64_t timestamp_us;
    int32_t count; /* at most 64 */
    float faces_xyz[64][3];
} qivra_multiple_faces_position_t;

typedef struct qivra_wearable_limited_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t first_width;
    uint32_t first_height;
    const void *first_data;
    uint32_t first_size;
    uint32_t second_width;
    uint32_t second_height;
    const void *second_data;
    uint32_t second_size;
} qivra_wearable_limited_image_t;

typedef struct qivra_diagnostics_image_t {
    int64_t tracker_timestamp_us;
    int64_t system_timestamp_us;
    int32_t bits_per_pixel;
    int32_t extra_bits_per_pixel;
    int32_t width;
    int32_t height;
    int32_t flag;
    int32_t value;
    const void *data;
} qivra_diagnostics_image_t;

typedef void (*qivra_custom_stream_callback_t)(const qivra_custom_stream_data_t *data, void *user_data);
typedef void (*qivra_image_collection_callback_t)(const qivra_image_collection_t *images, void *user_data);
typedef void (*qivra_low_frequency_head_callback_t)(const qivra_low_frequency_head_t *data, void *user_data);
typedef void (*qivra_multiple_faces_position_callback_t)(const qivra_multiple_faces_position_t *data,
                                                         void *user_data);
typedef void (*qivra_wearable_limited_image_callback_t)(const qivra_wearable_limited_image_t *image,
                                                        void *user_data);
typedef void (*qivra_diagnostics_image_callback_t)(const qivra_diagnostics_image_t *image, void *user_data);

/* At most 256 custom streams per device; ids are unique. */
qivra_error_t qivra_custom_stream_subscribe(qivra_device_t *device, qivra_custom_stream_callback_t callback,
                                            uint32_t custom_stream_id, void *user_data);
qivra_error_t qivra_custom_stream_unsubscribe(qivra_device_t *device, uint32_t custom_stream_id);
qivra_error_t qivra_image_collection_subscribe(qivra_device_t *device, qivra_image_collection_callback_t callback,
                                               void *user_data);
qivra_error_t qivra_image_collection_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_low_frequency_head_position_subscribe(qivra_device_t *device,
                                                          qivra_low_frequency_head_callback_t callback,
                                                          void *user_data);
qivra_error_t qivra_low_frequency_head_position_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_low_frequency_head_rotation_subscribe(qivra_device_t *device,
                                                          qivra_low_frequency_head_callback_t callback,
                                                          void *user_data);
qivra_error_t qivra_low_frequency_head_rotation_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_multiple_faces_position_subscribe(qivra_device_t *device,
                                                      qivra_multiple_faces_position_callback_t callback,
                                                      void *user_data);
qivra_error_t qivra_multiple_faces_position_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_wearable_limited_image_subscribe(qivra_device_t *device,
                                                     qivra_wearable_limited_image_callback_t callback,
                                                     void *user_data);
qivra_error_t qivra_wearable_limited_image_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_diagnostics_image_subscribe(qivra_device_t *device, qivra_diagnostics_image_callback_t callback,
                                                void *user_data);
qivra_error_t qivra_diagnostics_image_unsubscribe(qivra_device_t *device);

/* ------------------------------------------------------------------------------------------ */
/* Internal: logs and images retrieval, hardware configuration, face id, track box            */
/* ------------------------------------------------------------------------------------------ */

typedef struct qivra_log_file_entry_t {
    const char *name; /* at most 255 characters */
    const void *data;
    uint32_t size;
} qivra_log_file_entry_t;

typedef struct qivra_diagnostic_image_entry_t {
    uint32_t size;
    const void *data;
    char file_type[12];
} qivra_diagnostic_image_entry_t;

typedef void (*qivra_log_file_receiver_t)(const qivra_log_file_entry_t *entry, void *user_data);
typedef void (*qivra_diagnostic_images_receiver_t)(int32_t count, const qivra_diagnostic_image_entry_t *entries,
                                                   void *user_data);

qivra_error_t qivra_logs_retrieve(qivra_device_t *device, qivra_log_file_receiver_t receiver, void *user_data);
qivra_error_t qivra_diagnostic_images_retrieve(qivra_device_t *device, qivra_diagnostic_images_receiver_t receiver,
                                               void *user_data);

typedef struct qivra_hardware_configuration_entry_t {
    uint32_t entry_id;
    float scalar_a;
    float scalar_b;
    double coefficients[18];
    uint32_t words[3];
    int32_t item_count; /* at most 64 */
    uint64_t items[64];
    double tail_values[7];
} qivra_hardware_configuration_entry_t;

typedef struct qivra_hardware_configuration_t {
    int32_t entry_count; /* at most 2 */
    qivra_hardware_configuration_entry_t entries[2];
    int32_t triple_count; /* at most 40 */
    double triples[40][3];
    uint32_t final_value;
} qivra_hardware_configuration_t;

qivra_error_t qivra_hardware_configuration_get(qivra_device_t *device, qivra_hardware_configuration_t *configuration);

typedef enum qivra_face_id_state_value_t {
    QIVRA_FACE_ID_STATE_UNKNOWN = 0,
    QIVRA_FACE_ID_STATE_IDLE = 1,
    QIVRA_FACE_ID_STATE_ENROLLING = 2,
    QIVRA_FACE_ID_STATE_IDENTIFYING = 3
} qivra_face_id_state_value_t;

typedef struct qivra_face_id_state_t {
    uint32_t state; /* qivra_face_id_state_value_t */
    uint32_t value;
} qivra_face_id_state_t;

typedef enum qivra_face_id_enroll_result_t {
    QIVRA_FACE_ID_ENROLL_RESULT_SUCCESS = 0,
    QIVRA_FACE_ID_ENROLL_RESULT_NO_FACE = 1,
    QIVRA_FACE_ID_ENROLL_RESULT_MULTIPLE_FACES = 2,
    QIVRA_FACE_ID_ENROLL_RESULT_TIMED_OUT = 3,
    QIVRA_FACE_ID_ENROLL_RESULT_UNKNOWN = 4
} qivra_face_id_enroll_result_t;

typedef struct qivra_face_id_enroll_request_t {
    uint32_t value;
} qivra_face_id_enroll_request_t;

typedef void (*qivra_face_id_state_callback_t)(const qivra_face_id_state_t *state, void *user_data);
typedef void (*qivra_face_id_parameters_callback_t)(const uint32_t *parameters, void *user_data);

qivra_error_t qivra_get_face_id_state(qivra_device_t *device, qivra_face_id_state_t *state);
/* The face-id parameters are one 32-bit word, read into and written from `*parameters`; the
 * parameters callback gets a pointer to that one word. */
qivra_error_t qivra_get_face_id_parameters(qivra_device_t *device, uint32_t *parameters);
qivra_error_t qivra_set_face_id_parameters(qivra_device_t *device, const uint32_t *parameters);
qivra_error_t qivra_face_id_enroll(qivra_device_t *device, const qivra_face_id_enroll_request_t *request,
                                   qivra_face_id_enroll_result_t *result);
qivra_error_t qivra_face_id_enroll_clear(qivra_device_t *device, const qivra_face_id_enroll_request_t *request);
qivra_error_t qivra_face_id_state_subscribe(qivra_device_t *device, qivra_face_id_state_callback_t callback,
                                            void *user_data);
qivra_error_t qivra_face_id_state_unsubscribe(qivra_device_t *device);
qivra_error_t qivra_face_id_parameters_subscribe(qivra_device_t *device, qivra_face_id_parameters_callback_t callback,
                                                 void *user_data);
qivra_error_t qivra_face_id_parameters_unsubscribe(qivra_device_t *device);

qivra_error_t qivra_get_combined_gaze_hid_track_box(qivra_device_t *device, qivra_track_box_t *track_box);

#ifdef __cplusplus
}
#endif

#endif
