// tracker_usb_zvp_t: the tracker reached through the USB manager, speaking zvp.
//
// Threads: owner threads run the operations; the tracker thread ("tracker_thread") connects,
// parses, converts and calls the owner's callbacks; the USB manager's worker of the device runs
// the completion callbacks and connection-lost notices (its manager thread those of requests for
// a device that is gone); the reader thread "m7_read" hands over received bytes.
//
// Lock order: API mutex, then connection mutex. The timestamp mutex and the cache mutex stand
// alone. The completion counters live under their events' own locks (taken last, briefly).
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_USB_ZVP_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_USB_ZVP_H

#include <atomic>
#include <cstdint>

#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "protocol/zvp/zvp_parser.h"
#include "runtime/tracker/tracker_class.h"
#include "runtime/tracker/tracker_input_ring.h"
#include "runtime/tracker/tracker_timeouts.h"
#include "runtime/usb/usb_manager.h"

class tracker_usb_zvp_t;

// zvp protocol versions (major << 16 | minor): the tracker offers them all when it connects, and
// operations newer than the first version check the negotiated one.
enum tracker_zvp_version : uint32_t {
    TRACKER_ZVP_1_0 = 0x10000,
    TRACKER_ZVP_1_1 = 0x10001,
    TRACKER_ZVP_1_2 = 0x10002,
    TRACKER_ZVP_1_3 = 0x10003,
    TRACKER_ZVP_1_4 = 0x10004,
    TRACKER_ZVP_1_5 = 0x10005,
    TRACKER_ZVP_1_6 = 0x10006,
    TRACKER_ZVP_1_7 = 0x10007,
    TRACKER_ZVP_1_8 = 0x10008,
};

// The first word of every message on the tracker's two queues.
enum tracker_msg_type : uint32_t {
    TRACKER_MSG_QUIT = 0,           // "tracker_queue": the tracker thread ends
    TRACKER_MSG_DATA = 1,           // received bytes: these travel in the input ring instead
    TRACKER_MSG_CONNECT_RESULT = 2, // "api_queue": tracker_connect_msg
    TRACKER_MSG_RESPONSE = 3,       // "api_queue": tracker_response_t
    TRACKER_MSG_LOST = 4,           // both queues: tracker_lost_msg
    TRACKER_MSG_CANCEL = 5,         // "api_queue": the owner stops, the waiting request ends
};

// A response queued on "api_queue": head, then `head.field_count` deep-copied fields.
struct tracker_response_t {
    uint32_t type; // TRACKER_MSG_RESPONSE
    tracker_usb_zvp_t *owner;
    etp_alloc_fn alloc;
    etp_free_fn free;
    uint32_t parse_result; // 0, or the parser's error for this answer
    zvp_message_t head;    // head.fields points at fields()
    zvp_field_t *fields() { return reinterpret_cast<zvp_field_t *>(this + 1); }
    const zvp_field_t *fields() const { return reinterpret_cast<const zvp_field_t *>(this + 1); }
};
static_assert(sizeof(tracker_response_t) % alignof(zvp_field_t) == 0, "fields follow the head");

// The connection's result, queued on "api_queue" once by the tracker thread.
struct tracker_connect_msg {
    uint32_t type; // TRACKER_MSG_CONNECT_RESULT
    int32_t result;
};
// Connection lost, on "tracker_queue" from the USB manager and passed on to "api_queue".
struct tracker_lost_msg {
    uint32_t type; // TRACKER_MSG_LOST
    uint32_t connection_id;
    uint32_t data_lost; // 1: a received chunk could not be queued, the connection is still open
};

// Completion bookkeeping of one kind of USB manager request. The manager runs requests in the
// order they were posted and completes each exactly once, so request n is done when n
// completions have arrived; an abandoned (timed-out) request can never satisfy a later wait.
struct tracker_usb_waiter {
    sif_event *event = nullptr; // its lock guards every member below
    uint32_t posted = 0;
    uint32_t completed = 0;
    usbman_completion_t record{}; // of the last completion, data pointer cleared
    uint64_t device_time = 0;     // of the last time-stamp completion
};

class tracker_usb_zvp_t final : public tracker_t {
public:
    explicit tracker_usb_zvp_t(const tracker_timeouts_t &timeouts);
    ~tracker_usb_zvp_t() override;

    // Life cycle and connection.
    tracker_error_t initialize(const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               const tracker_log_handler_t *log, tracker_after_connect_fn after_connect,
                               void *after_connect_user) override;
    tracker_error_t terminate() override;
    tracker_error_t cancel() override;
    tracker_error_t get_device_protocol_version(unsigned int *version) override;
    tracker_error_t timesync(tracker_timesync_t *out) override;
    tracker_error_t timestamp_get(uint64_t *out) override;

    // Streams.
    tracker_error_t stream_start(tracker_stream_id_t stream) override;
    tracker_error_t stream_stop(tracker_stream_id_t stream) override;
    tracker_error_t reserved_operation_1() override { return TRACKER_ERROR_NOT_SUPPORTED; }
    tracker_error_t reserved_operation_2() override { return TRACKER_ERROR_NOT_SUPPORTED; }
    tracker_error_t reserved_operation_3() override { return TRACKER_ERROR_NOT_SUPPORTED; }
    tracker_error_t reserved_operation_4() override { return TRACKER_ERROR_NOT_SUPPORTED; }
    tracker_error_t reserved_operation_5() override { return TRACKER_ERROR_NOT_SUPPORTED; }

    // Device information, properties, status, capabilities.
    tracker_error_t get_device_info(tracker_device_info_t *info) override;
    tracker_error_t get_device_properties(tracker_device_properties_t *properties) override;
    tracker_error_t get_device_status(tracker_device_status_t *status) override;
    tracker_error_t get_capabilities(tracker_capabilities_t *capabilities) override;
    tracker_error_t get_capabilities_all(tracker_capabilities_t *capabilities) override;
    // Stream types and extensions.
    tracker_error_t enumerate_stream_types(tracker_stream_type_receiver receiver, void *user) override;
    tracker_error_t enumerate_stream_type_columns(tracker_stream_id_t stream, tracker_stream_column_receiver receiver,
                                                  void *user) override;
    tracker_error_t enumerate_extensions(tracker_extension_receiver receiver, void *user) override;
    tracker_error_t enumerate_enabled_extensions(tracker_extension_receiver receiver, void *user) override;
    tracker_error_t enable_extension(unsigned int id) override;
    // Geometry.
    tracker_error_t get_track_box(tracker_track_box_t *box) override;
    tracker_error_t get_display_area(tracker_display_area_t *area) override;
    tracker_error_t set_display_area(const tracker_display_area_t *area) override;
    tracker_error_t display_area_writable(unsigned int *writable) override;
    tracker_error_t get_lens_configuration(tracker_lens_configuration_t *lens) override;
    tracker_error_t set_lens_configuration(const tracker_lens_configuration_t *lens) override;
    tracker_error_t lens_configuration_writable(unsigned int *writable) override;
    tracker_error_t get_geometry_mounting(tracker_geometry_mounting_t *mounting) override;
    tracker_error_t hardware_configuration_get(tracker_hardware_configuration_t *configuration) override;
    // Calibration.
    tracker_error_t calibration_start() override;
    tracker_error_t calibration_start_ex(tracker_enabled_eye_t eye) override;
    tracker_error_t calibration_add_point(float x, float y) override;
    tracker_error_t calibration_add_point_3d(float x, float y, float z) override;
    tracker_error_t calibration_add_point_per_eye(float x, float y, tracker_enabled_eye_t eye,
                                                  tracker_enabled_eye_t *taken) override;
    tracker_error_t calibration_remove_point(float x, float y) override;
    tracker_error_t calibration_remove_point_3d(float x, float y, float z) override;
    tracker_error_t calibration_remove_point_per_eye(float x, float y, tracker_enabled_eye_t eye) override;
    tracker_error_t calibration_clear() override;
    tracker_error_t calibration_compute_and_apply() override;
    tracker_error_t calibration_compute_and_apply_per_eye(tracker_enabled_eye_t *eye) override;
    tracker_error_t calibration_stop() override;
    tracker_error_t calibration_apply(const void *data, unsigned int size) override;
    tracker_error_t calibration_retrieve(tracker_data_receiver receiver, void *user) override;
    // Frequencies, name, modes, eye.
    tracker_error_t enumerate_output_frequencies(tracker_float_receiver receiver, void *user) override;
    tracker_error_t set_output_frequency(float frequency) override;
    tracker_error_t get_output_frequency(float *frequency) override;
    tracker_error_t enumerate_frequencies(tracker_frequency_pair_receiver receiver, void *user) override;
    tracker_error_t get_frequencies_count(unsigned int *count) override;
    tracker_error_t get_frequencies(unsigned int *output, unsigned int *paired) override;
    tracker_error_t set_frequencies(unsigned int output, unsigned int paired) override;
    tracker_error_t set_frequencies_output(unsigned int output) override;
    tracker_error_t get_device_name(char (*name)[64]) override;
    tracker_error_t set_device_name(const char *name) override;
    tracker_error_t get_lowblinkmode(unsigned int *mode) override;
    tracker_error_t set_lowblinkmode(unsigned int mode) override;
    tracker_error_t get_illumination_mode(char (*mode)[64]) override;
    tracker_error_t set_illumination_mode(const char *mode) override;
    tracker_error_t enumerate_illumination_modes(tracker_text_receiver receiver, void *user) override;
    tracker_error_t get_enabled_eye(tracker_enabled_eye_t *eye) override;
    tracker_error_t set_enabled_eye(tracker_enabled_eye_t eye) override;
    // Files, diagnostics, keys, custom command, power.
    tracker_error_t send_custom_command(void *data, unsigned int size, tracker_data_receiver receiver,
                                        void *user) override;
    tracker_error_t diagnostics_dump_images(int first, int second) override;
    tracker_error_t diagnostics_get_data(int selector, tracker_data_receiver receiver, void *user) override;
    tracker_error_t power_save_activate() override;
    tracker_error_t power_save_deactivate() override;
    tracker_error_t remote_wake_activate() override;
    tracker_error_t remote_wake_deactivate() override;
    tracker_error_t pause_device() override;
    tracker_error_t resume_device() override;
    tracker_error_t persistent_file_read(const char *name, tracker_data_receiver receiver, void *user) override;
    tracker_error_t persistent_file_write(const char *name, void *data, unsigned int size) override;
    tracker_error_t persistent_file_erase(const char *name) override;
    tracker_error_t persistent_file_enumerate(tracker_text_receiver receiver, void *user) override;
    tracker_error_t get_configuration_key(unsigned char *record, const char *key) override;

    // ---- Services of the device operations (API mutex held by the caller) ----
    tracker_response_t *send_and_retrieve_response(const uint8_t *buffer, uint32_t length, uint32_t timeout_us);
    tracker_error_t send_and_ensure_response(const uint8_t *buffer, uint32_t length, uint32_t timeout_us);
    tracker_error_t ensure_send_buffer_size(uint32_t size);
    void free_response_message(tracker_response_t *response);
    // The response buffer cache (tracker_zvp_alloc and tracker_zvp_free); any thread.
    void *zvp_alloc(size_t size);
    void zvp_free(void *block);
    // One failure line at `level` (the log handler's: 0 error, 3 debug).
    tracker_error_t report_error(tracker_error_t error, const char *function, const char *file, int line,
                                 int level = 0);

    // Inspection for tests and the after-connect step.
    uint32_t protocol_version() const { return device_protocol_version_; }
    // Bytes read and dropped at the connection's start, before the handshake's answer.
    uint64_t dropped_at_start() const { return hunt_dropped_; }
    uint32_t device_id() const { return device_id_; }
    uint32_t send_buffer_capacity() const { return send_capacity_; }
    bool send_buffer_is_inline() const { return send_buffer_ == inline_send_buffer_; }

    // Memory of the tracker's parser area: the parser's state and its decoding scratch.
    static constexpr uint32_t k_parser_area = 12000 + 12016;
    static constexpr uint32_t k_inline_send = 1024;
    static constexpr uint32_t k_chunk = tracker_input_ring::k_max_record;
    // How long the reader waits for room in the input ring before the chunk counts as lost: as
    // long as a message pool waits for a free block.
    static constexpr uint64_t k_room_wait_us = 2000000;

private:
    friend struct tracker_ops; // the device-operation helpers (tracker_ops.h)

    // USB manager callbacks (user data: the object) and the tracker thread.
    static void on_usb_completion(const usbman_completion_t *record);
    static void on_usb_timestamp_completion(const usbman_completion_t *record);
    static void on_usb_data(const usbman_completion_t *record);
    static int tracker_thread_func(sif_thread *thread, const char *name, void *user);
    static void zvp_parser_log_hook(void *user, int level, const char *text);
    void process_incoming_data(const uint8_t *bytes, uint32_t length);
    void parse_incoming_data(const uint8_t *bytes, uint32_t length);
    // Until the handshake's own answer comes: drops what the tracker kept for an earlier host and
    // returns true once the answer's header was found and handed to the parser.
    bool hunt_handshake(const uint8_t *bytes, uint32_t length);
    void queue_response(const zvp_message_t &message, uint32_t parse_result);
    void post_lost(uint32_t connection_id, bool data_lost);
    // Posts a quit or connection-lost message to "tracker_queue" and wakes the tracker thread.
    bool post_control(void *message);
    // Waits for received bytes or a control message; false once the thread is to end.
    bool serve_one_pass(bool *connected);
    void drain_queues();
    void *mem_alloc(size_t size);
    void mem_free(void *block);

    tracker_error_t subscribe_stream(uint32_t stream_type);
    tracker_error_t unsubscribe_stream(uint32_t stream_type);
    tracker_error_t connect();
    tracker_error_t disconnect();
    tracker_error_t write_prot_data(const uint8_t *buffer, uint32_t length);
    tracker_error_t protocol_upgrade();
    // Waits until every posted USB request of the object has completed (none may touch it then).
    void drain_usb_requests();
    bool send_buffer_idle(const char *function);

    bool constructed_ = false;
    bool connected_ = false; // guarded by the connection mutex
    uint32_t connection_id_ = 0;
    tracker_usb_waiter usb_{};  // connect, disconnect, write
    tracker_usb_waiter time_{}; // time stamps
    bool stray_connection_ = false; // a connect that completed after its wait; guarded by usb_.event
    uint32_t stray_connection_id_ = 0;

    tracker_config_t config_{};
    bool alloc_present_ = false;
    void *alloc_user_ = nullptr;
    void *(*alloc_fn_)(void *, size_t) = nullptr;
    void (*free_fn_)(void *, void *) = nullptr;
    bool log_present_ = false;
    void *log_user_ = nullptr;
    void (*log_fn_)(void *, int, const char *) = nullptr;

    uint32_t transaction_ = 0;
    // The handshake's transaction id, and whether its answer is still awaited: the tracker thread
    // reads and drops everything before it (what a tracker kept for a host that went away).
    // Set before the thread starts, then the thread's alone.
    uint32_t handshake_tid_ = 0;
    bool hunting_ = false;
    uint8_t hunt_carry_[23] = {}; // the last bytes seen while hunting: a header may span chunks
    uint32_t hunt_carried_ = 0;
    uint64_t hunt_dropped_ = 0;
    uint32_t device_protocol_version_ = 0;
    uint32_t device_id_ = 0;
    tracker_timeouts_t timeouts_{};

    alignas(8) uint8_t inline_send_buffer_[k_inline_send];
    uint8_t *send_buffer_ = nullptr;
    uint32_t send_capacity_ = 0;

    zvp_parser_t *parser_ = nullptr;
    alignas(8) uint8_t parser_area_[k_parser_area];

    sif_ctx *sif_ = nullptr;
    sif_thread *thread_ = nullptr;
    sif_mutex *connection_mutex_ = nullptr; // connected flag, connection id, USB writes
    sif_mutex *api_mutex_ = nullptr;        // one request at a time, transaction counter, send buffer
    sif_mutex *timestamp_mutex_ = nullptr;  // one time-stamp request at a time
    sif_mutex *cache_mutex_ = nullptr;      // the response buffer cache below
    // Received data and the answers handed to requesting threads come from separate pools: a
    // burst of received chunks must never leave the tracker thread waiting for a block it could
    // only get by parsing on.
    tmq_ctx *tmq_ = nullptr;     // "tracker_queue" and its messages
    tmq_ctx *api_tmq_ = nullptr; // "api_queue" and its messages
    tmq_queue *tracker_queue_ = nullptr; // quit and connection-lost messages only
    tmq_queue *api_queue_ = nullptr;
    // Received bytes, reader thread to tracker thread; the two events are the ring's (sleeping
    // tracker thread, waiting reader).
    sif_event *bytes_event_ = nullptr;
    sif_event *room_event_ = nullptr;
    std::atomic<int32_t> control_pending_{0}; // messages posted to "tracker_queue", not yet taken
    tracker_input_ring input_;
    // Kept for a connection-lost notice when no message can be had: the stream then stops
    // rather than go on out of step.
    std::atomic<void *> reserve_lost_{nullptr};
    std::atomic<bool> input_broken_{false}; // a received chunk was lost; later ones are dropped
    std::atomic<bool> link_lost_{false};    // the tracker thread read a connection-lost notice
    void *quit_msg_ = nullptr;              // kept so that terminate always reaches the thread
    void *connect_msg_ = nullptr;           // kept so that initialize always hears the result
    void *api_lost_msg_ = nullptr;          // kept so that a waiting request always hears of a loss
    std::atomic<void *> cancel_msg_{nullptr}; // kept so that a stop always reaches a waiting request
    std::atomic<bool> cancelled_{false};      // set once by cancel, never cleared
    // While tracker_create runs, before its owner holds the tracker and could cancel it: a stop
    // of the USB manager then ends a wait for the handshake's answer.
    bool creating_ = false;
    uint32_t abandoned_connect_ = 0;        // ticket of a connect whose wait timed out; usb_.event

    // Response buffer cache: the parser grows a large payload by doubling as its bytes arrive, so
    // it holds one block while it takes the next; two kept blocks serve a steady stream of equal
    // messages without allocating.
    struct cache_slot {
        void *block = nullptr;
        size_t size = 0;
        bool free = false;
    };
    cache_slot cache_[2];
};

// The hooks the parser and the queued responses allocate large values with.
extern "C" void *tracker_zvp_alloc(void *owner, size_t size);
extern "C" void tracker_zvp_free(void *owner, void *block);

// Maps a parse result to a tracker error (the protocol-error table).
tracker_error_t tracker_error_from_parse_result(uint32_t parse_result);
// True when `response` carries exactly `count` fields with the given type codes.
bool tracker_fields_match(const tracker_response_t *response, const uint32_t *types, uint32_t count);
// Copies at most size - 1 characters and always terminates.
void copy_text_bounded(char *destination, const char *source, size_t size);

#define TRACKER_REPORT(self, error, function) (self)->report_error((error), (function), __FILE__, __LINE__)
// The log handler's debug level, for failures that are another event's echo.
constexpr int k_tracker_log_debug = 3;
#define TRACKER_REPORT_AT(self, error, function, level) \
    (self)->report_error((error), (function), __FILE__, __LINE__, (level))

#endif
