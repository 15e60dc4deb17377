// The PRP test client.
#include "tests/support/prp_client/prp_client.h"

#include <poll.h>

#include <chrono>
#include <cstring>

namespace prp_test {

namespace {

// A logging sink that drops everything. quiet_logging passes it to the transport and PRP calls
// below, so their output stays out of test logs.
void quiet(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}
logging_setup quiet_logging() { return {quiet, 0, "prp-test-client", nullptr}; }

using clock_type = std::chrono::steady_clock;

} // namespace

// One transport connection. Received bytes gather in pending, decode turns whole frames into the
// messages queue, and take removes answers by transaction id. The handshake data from creation is
// kept in items and texts.
struct prp_client::channel {
    // transport_client_create builds the client inside this buffer and client points into it, so a
    // channel must stay at one address; prp_client holds each one through unique_ptr.
    alignas(16) uint8_t memory[sizeof(transport_client_t)];
    transport_client_t *client = nullptr;
    std::vector<uint8_t> pending;
    std::deque<received> messages;
    bool closed = false;
    std::vector<transport_handshake_data_t> items;
    // texts[i] is a copy of items[i].text, with null stored as "". open_command reads the two
    // lists side by side by index.
    std::vector<std::string> texts;

    ~channel() {
        if (client != nullptr) transport_client_destroy(client);
    }

    static void keep_items(const transport_handshake_data_t *items, int count, void *user) {
        auto *self = static_cast<channel *>(user);
        for (int i = 0; i < count; ++i) {
            self->items.push_back(items[i]);
            self->texts.emplace_back(items[i].text != nullptr ? items[i].text : "");
        }
    }
    // The timeout goes from ms to µs: 5000 ms becomes 5,000,000. On failure any partly made client
    // is destroyed and client set to null, which every other method treats as a dead channel.
    bool open(const std::string &url, transport_mode_t mode, int timeout_ms) {
        transport_error_t e = transport_client_create(&client, url.c_str(), mode, uint64_t(timeout_ms) * 1000ull,
                                                      keep_items, this, nullptr, nullptr, memory, sizeof memory,
                                                      quiet_logging());
        if (e != TRANSPORT_ERROR_NO_ERROR) {
            if (client != nullptr) transport_client_destroy(client);
            client = nullptr;
            return false;
        }
        return true;
    }
    // Receive callback: appends the chunk to pending and returns true to accept more. pump_chunk's
    // callback returns false to stop after one chunk.
    static bool append(const void *data, unsigned size, void *user) {
        auto *self = static_cast<channel *>(user);
        const auto *bytes = static_cast<const uint8_t *>(data);
        self->pending.insert(self->pending.end(), bytes, bytes + size);
        return true;
    }
    // Decodes every whole frame held; undecodable bytes are dropped and counted as closed.
    void decode() {
        // Frames are parsed from the front of pending. NEED_MORE_DATA keeps a partial frame for
        // the next pump; any other error discards everything held.
        for (;;) {
            prp_message_t message;
            prp_init_message(&message);
            uint32_t consumed = 0;
            prp_error_t e = prp_deserialize(pending.data(), uint32_t(pending.size()), &message, &consumed, quiet_logging());
            if (e == PRP_ERROR_NEED_MORE_DATA) return;
            if (e != PRP_ERROR_NO_ERROR) {
                pending.clear();
                return;
            }
            // The frame is copied into a shared buffer and decoded again from that copy. Any bytes
            // the message refers to then lie in the buffer the received entry keeps alive, not in
            // pending, whose contents the erase shifts.
            auto frame = std::make_shared<std::vector<uint8_t>>(pending.begin(), pending.begin() + consumed);
            pending.erase(pending.begin(), pending.begin() + consumed);
            received copy{frame, {}};
            uint32_t again = 0;
            prp_deserialize(frame->data(), uint32_t(frame->size()), &copy.message, &again, quiet_logging());
            messages.push_back(std::move(copy));
        }
    }
    // Reads what arrives within `wait_ms` (0: only what is there).
    void pump(int wait_ms) {
        // A wait that fails or times out reads nothing. On CONNECTION_FAILED, closed is set, but
        // bytes already appended are still decoded.
        if (client == nullptr || closed) return;
        transport_wait_object_t *object = transport_client_get_wait_object(client);
        if (transport_wait(&object, 1, uint64_t(wait_ms) * 1000ull, nullptr) != TRANSPORT_ERROR_NO_ERROR) return;
        if (transport_client_receive(client, append, this) == TRANSPORT_ERROR_CONNECTION_FAILED) closed = true;
        decode();
    }
    // Reads one chunk of what arrives within `wait_ms`; false when none came.
    bool pump_chunk(int wait_ms) {
        if (client == nullptr || closed) return false;
        transport_wait_object_t *object = transport_client_get_wait_object(client);
        if (transport_wait(&object, 1, uint64_t(wait_ms) * 1000ull, nullptr) != TRANSPORT_ERROR_NO_ERROR) return false;
        // taken records the size of the single chunk read, so a return of true means bytes did
        // arrive. This lets read_response_chunkwise act between chunks.
        struct one_chunk {
            channel *self;
            unsigned size = 0;
        } taken{this};
        auto take = [](const void *data, unsigned size, void *user) {
            auto *chunk = static_cast<one_chunk *>(user);
            chunk->size = size;
            append(data, size, chunk->self);
            return false;
        };
        if (transport_client_receive(client, take, &taken) == TRANSPORT_ERROR_CONNECTION_FAILED) closed = true;
        decode();
        return taken.size > 0;
    }
    // Pumps in slices of at most 20 ms until the predicate holds. Once time is up, or the channel
    // is closed or missing, a final pump(0) collects what is already there before the last check.
    // With 50 ms the pumps wait 20, 20, about 10, then 0.
    template <typename Predicate> bool wait(Predicate predicate, int timeout_ms) {
        const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (predicate()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
            if (left <= 0 || closed || client == nullptr) {
                pump(0);
                return predicate();
            }
            pump(int(std::min<long long>(left, 20)));
        }
    }
    // Removes only the first queued message with this id. Other messages, such as pushes or other
    // answers, stay for later calls; the result is empty on timeout.
    std::optional<received> take(uint32_t transaction_id, int timeout_ms) {
        std::optional<received> found;
        wait(
            [&] {
                for (auto it = messages.begin(); it != messages.end(); ++it) {
                    if (it->message.transaction_id == transaction_id) {
                        found = *it;
                        messages.erase(it);
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        return found;
    }
    bool send(const std::vector<uint8_t> &bytes) {
        // An empty frame, which is what frame_of returns on failure, counts as a failed send.
        return client != nullptr && !bytes.empty() &&
               transport_client_send(client, bytes.data(), unsigned(bytes.size()), 2000000) == TRANSPORT_ERROR_NO_ERROR;
    }
    bool hung_up(int timeout_ms) {
        // A missing client or a negative socket counts as hung up. Otherwise the socket is polled
        // directly, and a timeout gives false.
        if (client == nullptr || client->base.socket < 0) return true;
        // Only the close is asked for: bytes waiting make no event.
        pollfd entry{client->base.socket, POLLRDHUP, 0};
        return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    // Unlike hung_up, this reads and decodes arriving bytes while it waits for the receive failure
    // that sets closed.
    bool wait_closed(int timeout_ms) {
        if (client == nullptr) return true;
        wait([this] { return closed; }, timeout_ms);
        return closed;
    }
};

// Starts at 4096 bytes and doubles on BUFFER_TOO_SMALL (4096, 8192, 16384, …). It returns empty on
// any other error or once past 1 GiB.
std::vector<uint8_t> frame_of(const prp_message_t &message) {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        uint32_t written = 0;
        prp_error_t e = prp_serialize(&message, uint32_t(buffer.size()), buffer.data(), &written, quiet_logging());
        if (e == PRP_ERROR_NO_ERROR) {
            buffer.resize(written);
            return buffer;
        }
        if (e != PRP_ERROR_BUFFER_TOO_SMALL || buffer.size() > (1u << 30)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// Only the operation and the selector are set; send assigns the transaction id.
prp_message_t make_command(prp_command_enum_t command) {
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message.command_request.command = command;
    return message;
}

prp_message_t make_property_get(prp_property_enum_t property) {
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    message.property_get_request.property = property;
    return message;
}

prp_client::prp_client(int timeout_ms) : timeout_ms_(timeout_ms) {}
// Destroys every open channel through close().
prp_client::~prp_client() { close(); }

// Handshake item type 0 carries the client id, type 1 the subscription URL and type 2 the timesync
// URL. open_subscription and open_timesync use these URLs, so they need this call first.
bool prp_client::open_command(const std::string &url) {
    command_ = std::make_unique<channel>();
    if (!command_->open(url, TRANSPORT_MODE_PRP_COMMAND, timeout_ms_)) return false;
    for (size_t i = 0; i < command_->items.size(); ++i) {
        const transport_handshake_data_t &item = command_->items[i];
        if (item.type == 0) client_id_ = item.value;
        if (item.type == 1) subscription_url_ = command_->texts[i];
        if (item.type == 2) timesync_url_ = command_->texts[i];
    }
    return true;
}

bool prp_client::open_subscription() {
    subscription_ = std::make_unique<channel>();
    // The type 0 item here gives subscriber_id_, which device_connect sends by default.
    if (!subscription_->open(subscription_url_, TRANSPORT_MODE_PRP_SUBSCRIPTION, timeout_ms_)) return false;
    for (const transport_handshake_data_t &item : subscription_->items)
        if (item.type == 0) subscriber_id_ = item.value;
    return true;
}

bool prp_client::open_timesync() {
    timesync_ = std::make_unique<channel>();
    // Opened lazily by send_timesync and send_timesync_bytes on first use.
    return timesync_->open(timesync_url_, TRANSPORT_MODE_PRP_TIMESYNC, timeout_ms_);
}

bool prp_client::open(const std::string &url) { return open_command(url) && open_subscription(); }

// Without an index, the subscriber id from open_subscription is sent. The arguments length leaves
// out the terminator, so "--test" gives 6.
std::optional<received> prp_client::device_connect(std::optional<uint32_t> subscription_index) {
    prp_message_t message = make_command(PRP_COMMAND_ENUM_DEVICE_CONNECT);
    auto &body = message.command_request.request.device_connect;
    body.subscription_client_id = subscription_index.value_or(subscriber_id_);
    body.version_major = 1;
    body.version_minor = 2;
    body.version_revision = 3;
    body.version_build = 4;
    body.process_id = 999999; // claimed; the server must use the kernel's
    static const char arguments[] = "--test";
    body.arguments = {arguments, sizeof arguments - 1};
    return request(message);
}

bool prp_client::connect(const std::string &url) {
    // True only when the answer is a command response carrying no error.
    if (!open(url)) return false;
    auto answer = device_connect();
    return answer && answer->message.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE &&
           answer->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR;
}

// Each call uses up an id even if sending fails. A result of 0 means failure, and wait_response
// then returns at once with nothing.
uint32_t prp_client::send(prp_message_t message) {
    if (!command_) return 0;
    message.transaction_id = next_transaction_++;
    return command_->send(frame_of(message)) ? message.transaction_id : 0;
}

std::optional<received> prp_client::wait_response(uint32_t transaction_id) {
    if (!command_ || transaction_id == 0) return std::nullopt;
    return command_->take(transaction_id, timeout_ms_);
}

// After each chunk the queue is searched for the answer. The loop stops when after_chunk returns
// false or when no chunk comes within the timeout.
std::optional<received> prp_client::read_response_chunkwise(uint32_t transaction_id,
                                                            const std::function<bool()> &after_chunk) {
    if (!command_ || transaction_id == 0) return std::nullopt;
    while (command_->pump_chunk(timeout_ms_)) {
        for (auto it = command_->messages.begin(); it != command_->messages.end(); ++it) {
            if (it->message.transaction_id != transaction_id) continue;
            received found = *it;
            command_->messages.erase(it);
            return found;
        }
        if (!after_chunk()) break;
    }
    return std::nullopt;
}

std::optional<received> prp_client::request(const prp_message_t &message) { return wait_response(send(message)); }

std::optional<received> prp_client::property_get(prp_property_enum_t property) {
    return request(make_property_get(property));
}

std::optional<received> prp_client::command(prp_command_enum_t command) { return request(make_command(command)); }

// Shares next_transaction_ with the command channel, so ids stay distinct across both channels.
uint32_t prp_client::send_timesync() {
    if (!timesync_ && !open_timesync()) return 0;
    prp_message_t message = make_command(PRP_COMMAND_ENUM_TIMESYNC);
    message.transaction_id = next_transaction_++;
    return timesync_->send(frame_of(message)) ? message.transaction_id : 0;
}

std::optional<received> prp_client::wait_timesync(uint32_t transaction_id) {
    if (!timesync_ || transaction_id == 0) return std::nullopt;
    return timesync_->take(transaction_id, timeout_ms_);
}

std::optional<received> prp_client::timesync() { return wait_timesync(send_timesync()); }

bool prp_client::send_command_bytes(const std::vector<uint8_t> &bytes) { return command_ && command_->send(bytes); }
// Opens the timesync channel on first use, like send_timesync.
bool prp_client::send_timesync_bytes(const std::vector<uint8_t> &bytes) {
    if (!timesync_ && !open_timesync()) return false;
    return timesync_->send(bytes);
}
bool prp_client::send_subscription_bytes(const std::vector<uint8_t> &bytes) {
    return subscription_ && subscription_->send(bytes);
}

// Messages stay queued, so later calls see them again. With count 0 the predicate already holds,
// and the queue is returned without reading.
std::vector<received> prp_client::packages(size_t count) {
    if (!subscription_) return {};
    subscription_->wait([&] { return subscription_->messages.size() >= count; }, count == 0 ? 0 : timeout_ms_);
    return {subscription_->messages.begin(), subscription_->messages.end()};
}

// A channel never opened, or already reset, counts as closed.
bool prp_client::command_closed() { return !command_ || command_->wait_closed(timeout_ms_); }
bool prp_client::subscription_closed() { return !subscription_ || subscription_->wait_closed(timeout_ms_); }
bool prp_client::subscription_hung_up() { return !subscription_ || subscription_->hung_up(timeout_ms_); }
bool prp_client::timesync_closed() { return !timesync_ || timesync_->wait_closed(timeout_ms_); }

void prp_client::close_command() { command_.reset(); }
void prp_client::close_subscription() { subscription_.reset(); }

// Resetting a channel runs its destructor, which destroys its transport client.
void prp_client::close() {
    command_.reset();
    subscription_.reset();
    timesync_.reset();
}

} // namespace prp_test
