// Fuzz target of the lumora service client's connect, taken a step at a time: the rig plays the
// service on the same thread, between the steps, writing the input's bytes to the two channels
// the client opened (its handshake replies, the initialize answer and the answers to what is
// started again, in any pieces and order), so every step finds the service as far as it has come.
// A step that waited for the service would stall the rig, which is the only one to answer it.
//
// Input: byte 0 says what was on before the connect (bit 0 head poses, bit 1 device list
// changes), so the connect starts them again after the initialize. Then records {op u8, length
// u16 LE, bytes}; after each, one services_connect_step (once connected, one
// services_process_subscriptions instead). By op % 5:
//   0: the bytes go to the request channel; 1: to the subscription channel;
//   2: the service closes a channel (bytes[0] bit 0: the subscription channel, else the request
//      channel), or refuses connections that are still in its backlog when it has not taken them;
//   3: the connect's deadline passes (its 1 s or 3 s, without waiting for them);
//   4: the bytes after the first go to the request channel, and the connect is taken on by the
//      blocking call instead of a step, waiting up to bytes[0] % 4 ms for a service that says
//      nothing more meanwhile (the rig plays it on this thread), as a start gives the service
//      its bring-up.
// QIVRA_FUZZ_LOG=1 prints each step's result.
//
// What every input must keep, or the rig aborts:
// - a step gives 0 (connected), 13 (under way), 2 (failed), 6 (answered with bytes that are no
//   message) or 11 (given up at its deadline);
//   once the deadline has passed, a step that did not connect or fail gives 11, never 13;
// - connected means the service wrote at least a handshake reply on each channel and an answer
//   on the request channel; until both replies are written the client sent nothing but its hellos;
// - every block taken from the application's allocator is back once the client is gone.
//
// Seeds: QIVRA_WRITE_SEEDS=<dir> makes the libFuzzer build write its seed inputs there and exit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/lumora/services.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/lmsp/counted_allocator.h"

namespace {

using fuzz_lmsp::counted_free;
using fuzz_lmsp::counted_malloc;
using fuzz_lmsp::live_blocks;

constexpr uint8_t headpose_on = 1, device_list_changes_on = 2;
constexpr int op_request = 0, op_subscription = 1, op_close = 2, op_deadline = 3, op_drive = 4, op_count = 5;
// Records an input plays (later ones are ignored).
constexpr size_t max_records = 64;
constexpr int step_connected = 0, step_failed = 2, step_unreadable = 6, step_timed_out = 11, step_under_way = 13;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_lmsp_services_connect: %s\n", what);
    std::abort();
}

// The service's side: a listener on an abstract name of this process, and the two connections
// it accepts (the client opens the request channel first).
struct service {
    int listener = -1;
    std::string name;
    int channels[2] = {-1, -1}; // request, subscription
    size_t written[2] = {0, 0};
    std::vector<uint8_t> received[2];

    service() {
        name = "qivra-fuzz-services-" + std::to_string(getpid());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 8) != 0)
            fail("the service could not listen");
    }
    std::string url() const { return "qivra-lmsp://" + name; }

    // Takes the connections the client made so far, in the order it made them.
    void accept_pending() {
        for (int &c : channels) {
            if (c >= 0) continue;
            c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) return;
        }
    }
    // What the client sent since the last look.
    void drain() {
        for (int i = 0; i < 2; ++i) {
            if (channels[i] < 0) continue;
            uint8_t buffer[4096];
            ssize_t n;
            while ((n = recv(channels[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                received[i].insert(received[i].end(), buffer, buffer + n);
        }
    }
    void write(int channel, const std::vector<uint8_t> &bytes) {
        accept_pending();
        if (channels[channel] < 0 || bytes.empty()) return;
        const ssize_t n = send(channels[channel], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) written[channel] += size_t(n);
    }
    void close_channel(int channel) {
        accept_pending();
        if (channels[channel] >= 0) {
            ::close(channels[channel]);
            channels[channel] = -1;
        } else {
            refuse_pending();
        }
    }
    // Connections still in the backlog are taken and closed at once.
    void refuse_pending() {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
    }
    // Back to no connection, nothing written.
    void reset() {
        for (int &c : channels) {
            if (c >= 0) ::close(c);
            c = -1;
        }
        refuse_pending();
        written[0] = written[1] = 0;
        received[0].clear();
        received[1].clear();
    }
};

service &the_service() {
    static service *s = new service;
    return *s;
}

void ignore_pose(void *, const lmsp_op_subscription_headpose_t *) {}
void ignore_change(void *, const lumora_device_list_change_t *change) { (void)strnlen(change->device_url, 256); }

struct record {
    uint8_t op = 0;
    std::vector<uint8_t> bytes;
};

std::vector<record> parse(const uint8_t *data, size_t size) {
    std::vector<record> records;
    size_t at = 1;
    while (at + 3 <= size && records.size() < max_records) {
        record r;
        r.op = data[at] % op_count;
        const size_t length = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        r.bytes.assign(data + at, data + at + take);
        at += take;
        records.push_back(std::move(r));
    }
    return records;
}

// The hello each channel sends first: its mode and this process's id.
bool hellos_only(const service &svc) {
    const uint32_t modes[2] = {10001, 10002};
    for (int i = 0; i < 2; ++i) {
        const uint32_t words[2] = {modes[i], uint32_t(getpid())};
        const std::vector<uint8_t> &got = svc.received[i];
        if (got.size() > sizeof words || (!got.empty() && std::memcmp(got.data(), words, got.size()) != 0)) return false;
    }
    return true;
}

void write_seeds(const char *dir);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_write_seeds_when_asked(write_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    service &svc = the_service();
    svc.reset();
    // The application's context lives for the campaign; the client is new (zeroed) each input.
    static const qivra_custom_alloc_t alloc{nullptr, &counted_malloc, &counted_free};
    static qivra_api_t *api = nullptr;
    static long context_blocks = 0;
    if (api == nullptr) {
        if (internal_api_context_create(&api, &alloc, nullptr) != QIVRA_ERROR_NO_ERROR) fail("no API context");
        context_blocks = live_blocks;
    }
    static services_t *const client = new services_t;
    std::memset(client, 0, sizeof(services_t));
    services_t *s = client;
    if (services_internal::setup_with_url(api, s, "qivra-prp://fuzz-device", svc.url().c_str(), &ignore_pose,
                                          &ignore_change) != 0)
        fail("the client could not be set up");
    s->headpose_on = (data[0] & headpose_on) != 0;
    s->device_list_changes_on = (data[0] & device_list_changes_on) != 0;

    // The first step opens both channels and sends the hellos; the service has said nothing.
    int step = services_connect_step(s);
    static const bool trace = std::getenv("QIVRA_FUZZ_LOG") != nullptr;
    if (trace) std::fprintf(stderr, "first step %d\n", step);
    if (step != step_under_way && step != step_failed) fail("the first step neither went under way nor failed");
    bool deadline_passed = false;
    for (const record &r : parse(data, size)) {
        if (step != step_under_way && step != step_connected) break;
        switch (r.op) {
        case op_request:
        case op_subscription: svc.write(r.op, r.bytes); break;
        case op_close: svc.close_channel(!r.bytes.empty() && (r.bytes[0] & 1) != 0 ? 1 : 0); break;
        case op_drive:
            if (r.bytes.size() > 1) svc.write(op_request, std::vector<uint8_t>(r.bytes.begin() + 1, r.bytes.end()));
            break;
        default:
            // Past the deadline of the phase under way (handshakes, or the answer awaited).
            if (step == step_under_way) {
                s->connect.deadline_us = 0;
                deadline_passed = true;
            }
            break;
        }
        if (step == step_connected) {
            // Connected: what follows goes to subscription processing.
            const int processed = services_process_subscriptions(s, nullptr);
            if (processed < 0 || processed > 13) fail("subscription processing gave a result outside its range");
            continue;
        }
        step = r.op == op_drive ? services_connect_drive(s, uint64_t(r.bytes.empty() ? 0 : r.bytes[0] % 4) * 1000)
                                : services_connect_step(s);
        svc.drain();
        // Until both channels have their replies, the hellos are all the client may have sent.
        if ((svc.written[op_request] < 4 || svc.written[op_subscription] < 4) && !hellos_only(svc))
            fail("the client sent the service more than its hellos before the handshake replies");
        if (step != step_connected && step != step_under_way && step != step_failed && step != step_unreadable &&
            step != step_timed_out)
            fail("a connect step gave a result outside its range");
        if (step == step_under_way && deadline_passed) fail("a connect past its deadline is still under way");
        if (step == step_connected) {
            if (svc.written[op_request] < 4 + 12 || svc.written[op_subscription] < 4)
                fail("connected without a handshake reply on each channel and an answer");
        }
        if (step != step_under_way) deadline_passed = false;
        if (trace) std::fprintf(stderr, "op %d (%zu bytes): step %d\n", r.op, r.bytes.size(), step);
    }
    services_term(s);
    if (live_blocks != context_blocks) fail("the client left blocks of the application's allocator behind");
    return 0;
}

// ---- seeds ----

namespace {

struct seed {
    uint8_t flags = 0;
    std::vector<record> records;
};

void put(std::vector<uint8_t> &out, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
}

void write_seed(const std::string &path, const seed &in) {
    std::vector<uint8_t> out{in.flags};
    for (const record &r : in.records) {
        out.push_back(r.op);
        out.push_back(uint8_t(r.bytes.size()));
        out.push_back(uint8_t(r.bytes.size() >> 8));
        put(out, r.bytes.data(), r.bytes.size());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(out.data()), long(out.size()));
}

std::vector<uint8_t> word(uint32_t value) {
    std::vector<uint8_t> out;
    put(out, &value, sizeof value);
    return out;
}

// One frame a builder writes, through a context of its own.
template <typename Build> std::vector<uint8_t> frame(Build &&build) {
    alignas(16) static uint8_t storage[LMSP_CONTEXT_STORAGE];
    const logging_setup quiet{[](logging_level, void *, const char *, const char *, logging_tag_list,
                                 const logging_metadata *) {},
                              0, "fuzz", nullptr};
    lmsp_context_t *context = nullptr;
    if (lmsp_context_create(&context, storage, sizeof storage, nullptr, quiet) != 0) fail("no lmsp context for the seeds");
    std::vector<uint8_t> out;
    build(context, [](const void *bytes, size_t length, void *user) {
        put(*static_cast<std::vector<uint8_t> *>(user), bytes, length);
    }, &out);
    lmsp_context_destroy(context);
    if (out.empty()) fail("a seed frame did not build");
    return out;
}

std::vector<uint8_t> initialize_answer(uint32_t id, lmsp_op_error_t result) {
    return frame([&](lmsp_context_t *c, lmsp_send_hook_t send, void *user) {
        uint32_t flags[LMSP_FEATURE_FLAG_COUNT];
        for (uint32_t &f : flags) f = 1;
        lmsp_response_initialize(c, id, result, flags, send, user);
    });
}

record on(int op, std::vector<uint8_t> bytes) { return {uint8_t(op), std::move(bytes)}; }

// The blocking connect's record: its budget in ms, then the bytes written before it.
record drive(uint8_t budget_ms, std::vector<uint8_t> bytes = {}) {
    bytes.insert(bytes.begin(), budget_ms);
    return on(op_drive, std::move(bytes));
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write_seeds(const char *dir) {
    const std::string d = std::string(dir) + "/";
    const std::vector<uint8_t> reply = word(0), client_id = word(5);
    const std::vector<uint8_t> answer = initialize_answer(1, LMSP_OP_ERROR_NO_ERROR);
    const std::vector<uint8_t> headpose =
        frame([](lmsp_context_t *c, lmsp_send_hook_t send, void *user) { lmsp_response_headpose_start(c, 2, LMSP_OP_ERROR_NO_ERROR, send, user); });
    const std::vector<uint8_t> changes = frame([](lmsp_context_t *c, lmsp_send_hook_t send, void *user) {
        lmsp_response_device_list_changes_start(c, 3, LMSP_OP_ERROR_NO_ERROR, send, user);
    });
    const std::vector<uint8_t> changes_after_no_headpose = frame([](lmsp_context_t *c, lmsp_send_hook_t send, void *user) {
        lmsp_response_device_list_changes_start(c, 2, LMSP_OP_ERROR_NO_ERROR, send, user);
    });
    const std::vector<uint8_t> pushed = frame([](lmsp_context_t *c, lmsp_send_hook_t send, void *user) {
        lmsp_subscription_device_list_change(c, 1000, 9, "qivra-prp://fuzz-device", 1, 2, send, user);
    });
    write_seed(d + "connected", {0, {on(op_request, reply), on(op_subscription, client_id), on(op_request, answer)}});
    write_seed(d + "connected-then-pushes", {0,
                                             {on(op_request, reply), on(op_subscription, client_id),
                                              on(op_request, answer), on(op_subscription, pushed)}});
    write_seed(d + "connected-restarting-both", {headpose_on | device_list_changes_on,
                                                 {on(op_request, reply), on(op_subscription, client_id),
                                                  on(op_request, answer), on(op_request, headpose), on(op_request, changes)}});
    write_seed(d + "connected-restarting-changes",
               {device_list_changes_on,
                {on(op_request, reply), on(op_subscription, client_id), on(op_request, answer),
                 on(op_request, changes_after_no_headpose)}});
    // The reply and the answer behind it in one write: the handshake takes only its word.
    write_seed(d + "reply-and-answer-together",
               {0, {on(op_subscription, client_id), on(op_request, joined(reply, answer))}});
    // The replies a byte at a time, the answers in pieces of 7 bytes.
    {
        seed in{headpose_on, {}};
        for (uint8_t b : reply) in.records.push_back(on(op_request, {b}));
        for (uint8_t b : client_id) in.records.push_back(on(op_subscription, {b}));
        const std::vector<uint8_t> answers = joined(answer, headpose);
        for (size_t at = 0; at < answers.size(); at += 7)
            in.records.push_back(on(op_request, std::vector<uint8_t>(answers.begin() + long(at),
                                                                     answers.begin() + long(std::min(at + 7, answers.size())))));
        write_seed(d + "in-pieces", in);
    }
    // Answers the connect does not take: another id, a failure, no frame.
    write_seed(d + "answer-of-another-id", {0,
                                            {on(op_request, reply), on(op_subscription, client_id),
                                             on(op_request, initialize_answer(4, LMSP_OP_ERROR_NO_ERROR))}});
    write_seed(d + "answer-of-id-zero", {0,
                                             {on(op_request, reply), on(op_subscription, client_id),
                                              on(op_request, joined(initialize_answer(0, LMSP_OP_ERROR_NO_ERROR), answer))}});
    write_seed(d + "answer-refusing", {0,
                                       {on(op_request, reply), on(op_subscription, client_id),
                                        on(op_request, initialize_answer(1, LMSP_OP_ERROR_5))}});
    write_seed(d + "answer-garbage", {0,
                                      {on(op_request, reply), on(op_subscription, client_id),
                                       on(op_request, {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n', 0, 0, 0, 0})}});
    // The blocking connect: with the replies and the answer there, it connects at once; with
    // the service silent, it gives its budget up still under way (a later step finishes); an
    // answer that is no message fails it.
    write_seed(d + "drive-connected",
               {0, {on(op_request, reply), on(op_subscription, client_id), drive(0, answer)}});
    write_seed(d + "drive-waits-then-step", {headpose_on,
                                             {on(op_request, reply), drive(2), on(op_subscription, client_id), drive(1),
                                              on(op_request, joined(answer, headpose))}});
    write_seed(d + "drive-answer-garbage",
               {0, {on(op_request, reply), on(op_subscription, client_id),
                    drive(3, {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n', 0, 0, 0, 0})}});
    // The service goes, or says nothing until the deadline, in each phase.
    write_seed(d + "closed-before-replies", {0, {on(op_close, {0})}});
    write_seed(d + "closed-after-reply", {0, {on(op_request, reply), on(op_close, {1})}});
    write_seed(d + "closed-awaiting-answer",
               {0, {on(op_request, reply), on(op_subscription, client_id), on(op_close, {0})}});
    write_seed(d + "silent-handshake", {0, {on(op_request, reply), on(op_deadline, {})}});
    write_seed(d + "silent-answer", {0, {on(op_request, reply), on(op_subscription, client_id), on(op_deadline, {})}});
    write_seed(d + "silent-restart", {headpose_on,
                                      {on(op_request, reply), on(op_subscription, client_id), on(op_request, answer),
                                       on(op_deadline, {})}});
}

} // namespace
