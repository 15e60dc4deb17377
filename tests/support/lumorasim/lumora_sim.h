// A simulated lumora service on its own thread: it accepts the request and subscription
// channels on "qivra-lmsp://<name>", answers requests with the library's service-side builders,
// pushes head poses and device-list changes to the subscription channel of the client id that
// initialized, keeps a log of the requests it read, and can be told to misbehave per request.
#ifndef QIVRA_TESTS_SUPPORT_LUMORASIM_LUMORA_SIM_H
#define QIVRA_TESTS_SUPPORT_LUMORASIM_LUMORA_SIM_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/lumora/lmsp.h"
#include "client/lumora/services.h"
#include "foundation/transport/transport.h"

namespace lumorasim {

// How the service treats one kind of request.
enum class fault {
    none,
    silent,       // never answers
    wrong_id,     // answers with a newer id
    late_first,   // sends an answer with the previous id, then the right one
    wrong_member, // answers with a message of another kind
    invalid_op,   // answers signal_invalid_operation
    split,        // sends the answer in two writes
    close,        // closes the request channel instead of answering
    garbage,      // answers with bytes that are no frame
    part_behind,  // sends the answer with the first half of a late copy of it behind, in one write;
                  // the copy's other half goes in front of the next answer
    half_close,   // sends the first half of the answer and closes the request channel
};

// One stream-status announcement: the lmsp stream ids started and stopped.
struct stream_status {
    std::vector<int> started;
    std::vector<int> stopped;
};

struct received {
    uint32_t id;
    uint32_t type; // lmsp record type
};

struct settings {
    uint32_t flags[LMSP_FEATURE_FLAG_COUNT] = {1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1}; // all eight on
    std::map<uint32_t, uint32_t> results;                                                      // by request record type
    std::map<uint32_t, fault> faults;
    std::string display_name = "display";
    std::vector<lmsp_device_entry_t> devices;
    std::vector<lmsp_profile_t> profiles;
    lmsp_profile_t current{"current", 1, 0};
};

// Offers exactly these features of the service client in the initialize answer.
void offer_only(settings &s, std::initializer_list<services_feature_t> features);

class service {
public:
    explicit service(const std::string &name);
    ~service();
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    bool ok() const { return ok_; }
    std::string url() const { return url_; }

    // Changes settings under the service's lock.
    void configure(const std::function<void(settings &)> &change);
    std::vector<received> log() const;
    size_t count(uint32_t type) const;
    uint32_t last_client_id() const;
    std::string last_device_url() const;
    std::vector<stream_status> stream_statuses() const;
    bool wait_for_requests(size_t n, int timeout_ms = 30000) const;
    // Until at least `n` requests of record type `type` were read.
    bool wait_for_count(uint32_t type, size_t n, int timeout_ms = 30000) const;

    // The service's clock, on which it stamps what it pushes: microseconds of this machine's
    // monotonic clock, the one qivra_system_clock reads.
    static int64_t clock_us();
    // Pushes to the subscription channel of the last initialized client; false when none.
    bool push_headpose(int64_t timestamp, const float position[3], const float rotation[3]);
    bool push_device_list_change(int64_t timestamp, const char *url, uint32_t change, uint32_t readiness);
    bool push_raw(const std::vector<uint8_t> &bytes);
    // The frame of a head pose, for tests that split it themselves.
    std::vector<uint8_t> headpose_frame(int64_t timestamp);

    // Writes head poses to the initialized client's subscription channel without pause, as fast
    // as its socket takes them, until flood(false): pose n carries n in its x rotation (a float:
    // exact up to 2^24), counted from 0 over the whole flood, and the service's clock as its stamp. Poses are written whole;
    // those of a connection that ends are lost with it.
    void flood(bool on);
    // Poses written whole so far by the flood.
    uint64_t flooded() const;

    void close_clients();
    // Holds the service as a stopped process would be: from the return of hold() until release()
    // it takes no connection from its backlog, reads nothing and answers nothing (connections
    // are still made, by the kernel). Pushes fail meanwhile.
    void hold();
    void release();
    // Closes the listening socket and every client, then listens again under the same name.
    bool restart();

private:
    void on_server_thread(const std::function<void()> &job);
    struct impl;
    std::unique_ptr<impl> impl_;
    std::string url_;
    bool ok_ = false;
};

} // namespace lumorasim

#endif
