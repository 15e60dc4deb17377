// A scriptable PRP server for client tests: the three channels of one device, with handshakes,
// a device-connect answer, answers and refusals by script, pushed packages and a timesync clock.
//
// Serialized servers ("qivra-prp://") run on their own thread. Embedded servers
// ("prp-embedded://") have no thread: the owner calls pump(), typically from the client's wait
// hook, and every answer or package travels as a pointer record whose release is counted. Every
// transport call of a server happens on one thread (its own, or the pumping one), so the test
// thread hands pushes and drops to it. Names are unique to the test process.
#ifndef QIVRA_TESTS_SUPPORT_FAKEPRP_FAKE_PRP_SERVER_H
#define QIVRA_TESTS_SUPPORT_FAKEPRP_FAKE_PRP_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/prp/prp.h"
#include "foundation/transport/transport.h"

namespace fakeprp {

using bytes = std::vector<uint8_t>;

// One request as the server received it; `message()` points into the record's own frame.
struct request_record {
    uint32_t channel = 0; // TRANSPORT_MODE_PRP_COMMAND or TRANSPORT_MODE_PRP_TIMESYNC
    bytes frame;          // the serialized request (re-serialized from the pointer when embedded)
    std::shared_ptr<const prp_message_t> decoded;
    const prp_message_t &message() const { return *decoded; }
};

// How the server answers one request.
struct reply {
    enum kind_t {
        answer,  // the matching response with `error`, filled by `fill`
        refuse,  // operation 0 whose one word is `error`
        silence, // nothing
        close,   // the connection is closed instead
        garbage, // bytes that are no frame
    } kind = answer;
    prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
    bool stale_first = false; // an answer with the previous transaction id goes first
    bool split = false;       // the answer's bytes (or pointer record) go in pieces
    int delay_ms = 0;         // the server's thread holds the answer back this long
    // With `delay_ms`: only this answer waits, the server's thread goes on with the others and
    // with pushed packages (a runtime whose clock reads are slow, not stalled). Serialized only.
    bool apart = false;
    int64_t transaction_offset = 0; // added to the answer's transaction id
    std::function<void(prp_message_t &)> fill = {}; // fills the response (id and error already set)
};

// A file or image the device hands out.
struct named_bytes {
    std::string name;
    bytes data;
};

// What the scripted device holds. The default answers come from it: property get answers the
// stored value and property set stores one; a notification start answers the stored value;
// enumeration of the output frequency lists `frequencies`; calibration retrieve answers
// `calibration` and calibration apply replaces it; a custom command answers its own id with
// `custom_answer`; logs and diagnostic images retrieve list
// `logs` and `images`; face id enroll answers `face_id_enroll_status`. Every other command
// answers with no record (a one-word request echoed in the first word).
struct device_model {
    device_model();
    prp_command_device_connect_response_t connect; // the device-connect answer
    prp_property_union_t properties[PRP_PROPERTYCOUNT];
    std::vector<float> frequencies;
    bytes calibration;
    bytes custom_answer;
    std::vector<named_bytes> logs;
    std::vector<named_bytes> images;
    uint32_t face_id_enroll_status = 0;
};

// How pushed packages travel on a serialized subscription channel.
enum class push_shape { whole, coalesced, split };

class server {
public:
    struct options {
        bool embedded = false;
        std::string name = {};           // empty: a fresh name; the same name again stands for a restart
        uint32_t subscriber_id = 7;      // the subscription handshake's kind 0 value
        std::string subscription_url = {}; // empty: this server's own
        std::string timesync_url = {};   // empty: this server's own
        int64_t clock_offset_us = 0;     // the timesync clock: the monotonic clock plus this
        bool keep_requests = true;       // false: requests() stays empty (a long-lived server)
    };
    explicit server(options o);
    server() : server(options{}) {}
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    bool ok() const { return ok_; }
    const std::string &url() const { return url_; }
    const std::string &subscription_url() const { return subscription_url_; }
    const std::string &timesync_url() const { return timesync_url_; }

    // Embedded: one pass over all three channels (from the client's wait hook). A wait hook
    // that takes the server as its user.
    void pump();
    static void pump_hook(void *server);

    // The reply to each request; without one every request gets a NO_ERROR answer (device
    // connect with connect_response()).
    void on_request(std::function<reply(const request_record &)> script);
    std::vector<request_record> requests();
    bool wait_requests(size_t count, int timeout_ms = 30000);
    // The device-connect answer the model starts with: gaze point and origin, the device name
    // readable, a serial number and a model.
    static void connect_response(prp_message_t &response);
    // A device that offers everything: every stream and compound stream, every command,
    // properties 1 to 16 readable, writable and notified, the output frequency enumerable, and a
    // mounting geometry.
    static void offer_all(prp_command_device_connect_response_t &connect);

    // Changes the model under the server's lock (the answers read it on the server's thread).
    void edit(const std::function<void(device_model &)> &change);
    // A copy of the model as it is now (what set and apply stored).
    device_model model();

    // Subscription clients that finished their handshake (and have not left).
    size_t subscribers();
    bool wait_subscribers(size_t count, int timeout_ms = 30000);
    // Clients of every channel that finished their handshake (and have not left).
    size_t clients();
    // Sends the messages to every subscriber (serialized frames in `shape`, or pointer records).
    void push(const std::vector<prp_message_t> &messages, push_shape shape = push_shape::whole);
    // Raw bytes to every subscriber (serialized channels).
    void push_bytes(const bytes &data);
    // Closes every connection on every channel, as a restarting server would.
    void drop_clients();
    // Connections that completed a handshake, per channel mode.
    int connections(uint32_t mode);

    // Answers and packages sent so far (after any delay).
    int answers_sent();
    bool wait_answers(int count, int timeout_ms = 30000);

    // Embedded records sent and released (each release counted once; a second is a fault).
    int records_sent() const { return records_sent_.load(); }
    int records_released() const { return records_released_.load(); }
    int double_releases() const { return double_releases_.load(); }
    bool wait_released(int count, int timeout_ms = 30000);

private:
    struct channel;
    struct client_state;
    struct owned_message;
    static transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *data,
                                                void *user);
    void handle_event(channel &c, const transport_server_event_t &event, transport_handshake_data_t *data);
    void handle_request(channel &c, int client, const prp_message_t &request);
    void send_reply(channel &c, int client, const prp_message_t &request, const reply &r);
    void send_message(channel &c, int client, const prp_message_t &message, bool split);
    // The model's answer to `request` (under the lock).
    void answer_from_model(const prp_message_t &request, prp_message_t &response);
    // Bytes an answer points at, kept until the server goes (embedded answers are read late).
    prp_binary_t hold(const void *data, size_t size);
    static void release(prp_message_t *message, void *user);
    void run();
    // Runs `work` on the server's thread (serialized) or at once (embedded), and waits for it.
    void on_server_thread(const std::function<void()> &work);
    void process_all();

    options options_;
    bool ok_ = false;
    std::string name_, url_, subscription_url_, timesync_url_;
    std::vector<std::unique_ptr<channel>> channels_; // command, subscription, timesync
    alignas(8) uint8_t signal_memory_[64];
    transport_signal_t *signal_ = nullptr;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::function<reply(const request_record &)> script_;
    std::vector<request_record> requests_;
    std::vector<std::function<void()>> work_;
    uint64_t work_done_ = 0, work_posted_ = 0;
    std::map<uint32_t, int> connections_;
    int answers_sent_ = 0;
    std::vector<std::unique_ptr<owned_message>> owned_; // embedded answers and packages
    device_model model_;
    std::vector<std::unique_ptr<bytes>> held_;
    // Answers held back apart, sent by the server's thread when due.
    struct late_answer {
        std::chrono::steady_clock::time_point due;
        channel *to;
        int client;
        prp_message_t message;
    };
    std::vector<late_answer> late_; // on the server's thread only
    void send_due_answers();

    std::atomic<int> records_sent_{0}, records_released_{0}, double_releases_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace fakeprp

#endif
