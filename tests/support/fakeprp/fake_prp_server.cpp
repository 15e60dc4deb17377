// The scriptable PRP server: channels, request handling, replies, pushes and embedded records.
#include "tests/support/fakeprp/fake_prp_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/sif/sif.h"
#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

namespace fakeprp {

namespace {

// The most clients each channel's transport server accepts.
constexpr int kMaxClients = 8;
// One second, in microseconds, for every send.
constexpr long long kSendTimeoutUs = 1000000;
// One embedded record holds three pointers: the message, the release function and the owning
// record, in that order, as send_message builds it. On a 64-bit build that is 24 bytes.
constexpr size_t kRecordSize = 3 * sizeof(void *);

// Keeps the decoded message and the frame it was decoded from in one shared holder. The aliasing
// shared_ptr points at the message but owns the holder, so both live exactly as long as any copy
// of the request record. The deserialize result is not checked.
std::shared_ptr<const prp_message_t> decode_copy(const bytes &frame) {
    struct holder {
        bytes frame;
        prp_message_t message;
    };
    auto h = std::make_shared<holder>();
    h->frame = frame;
    prp_init_message(&h->message);
    uint32_t consumed = 0;
    prp_deserialize(h->frame.data(), uint32_t(h->frame.size()), &h->message, &consumed, transport_test::no_logging());
    return std::shared_ptr<const prp_message_t>(h, &h->message);
}

} // namespace

// Per client: the frame reader for the byte channels, and a partial record with its fill count for
// the embedded channels, where a record may arrive in pieces.
struct server::client_state {
    transport_test::prp_reader reader;
    uint8_t record[kRecordSize] = {};
    size_t fill = 0;
};

struct server::channel {
    server *owner = nullptr;
    uint32_t mode = 0;
    bool pointers = false; // records of pointers instead of frames
    std::vector<uint8_t> memory;
    transport_server_t *transport = nullptr;
    std::map<int, std::unique_ptr<client_state>> clients; // handshake completed
    // Clients to disconnect once transport_server_process has returned. handle_event and
    // send_reply add to it; process_all empties it.
    std::vector<int> leaving;
    // Bytes held back from a split send, sent at the start of the next process_all pass.
    std::vector<std::pair<int, bytes>> deferred; // bytes for the next pass, per client
};

// A message handed out by pointer. released marks whether the client's first release has been
// seen.
struct server::owned_message {
    prp_message_t message;
    server *owner;
    bool released = false;
};

server::server(options o) : options_(std::move(o)) {
    name_ = options_.name.empty() ? transport_test::unique_name("fakeprp") : options_.name;
    const std::string scheme = options_.embedded ? "prp-embedded://" : "qivra-prp://";
    const std::string side = options_.embedded ? "prp-embedded://" : "prp-internal://";
    url_ = scheme + name_;
    const std::string own_subscription = side + name_ + "-sub";
    const std::string own_timesync = side + name_ + "-ts";
    subscription_url_ = options_.subscription_url.empty() ? own_subscription : options_.subscription_url;
    timesync_url_ = options_.timesync_url.empty() ? own_timesync : options_.timesync_url;

    const std::pair<std::string, uint32_t> listen[] = {{url_, TRANSPORT_MODE_PRP_COMMAND},
                                                       {own_subscription, TRANSPORT_MODE_PRP_SUBSCRIPTION},
                                                       {own_timesync, TRANSPORT_MODE_PRP_TIMESYNC}};
    ok_ = transport_signal_create(&signal_, signal_memory_, sizeof signal_memory_, transport_test::no_logging()) ==
          TRANSPORT_ERROR_NO_ERROR;
    for (const auto &[url, mode] : listen) {
        auto c = std::make_unique<channel>();
        c->owner = this;
        c->mode = mode;
        // In embedded mode the command and subscription channels carry pointer records, while
        // timesync keeps framed bytes.
        c->pointers = options_.embedded && mode != TRANSPORT_MODE_PRP_TIMESYNC; // timesync stays bytes
        c->memory.resize(transport_server_memory_size(kMaxClients));
        // Once ok_ is false the && skips creating later transports; their pointers are set to null
        // so the destructor does not destroy them.
        ok_ = ok_ && transport_server_create(&c->transport, url.c_str(), transport_mode_t(mode), kMaxClients,
                                             c->memory.data(), unsigned(c->memory.size()),
                                             transport_test::no_logging()) == TRANSPORT_ERROR_NO_ERROR;
        if (!ok_) c->transport = nullptr;
        channels_.push_back(std::move(c));
    }
    // An embedded server gets no thread. Its work is driven through pump, so on_server_thread then
    // runs work inline.
    if (ok_ && !options_.embedded) {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
}

server::~server() {
    // Clears running_ and raises the signal so that the thread's wait returns at once, then joins
    // it before the transports are destroyed.
    if (running_) {
        running_ = false;
        transport_signal_raise(signal_);
        thread_.join();
    }
    for (auto &c : channels_)
        if (c->transport) transport_server_destroy(c->transport);
    if (signal_) transport_signal_destroy(signal_);
}

// A static adaptor, so a C-style hook can drive an embedded server with the server as its user
// pointer.
void server::pump_hook(void *user) { static_cast<server *>(user)->pump(); }

void server::pump() { process_all(); }

void server::run() {
    // Slot 0 is the wake signal and slots 1 to 3 are the channels in listen order: command,
    // subscription, timesync.
    transport_wait_object_t *objects[4] = {transport_signal_get_wait_object(signal_)};
    for (int i = 0; i < 3; ++i) objects[i + 1] = transport_server_get_wait_object(channels_[size_t(i)]->transport);
    while (running_) {
        // The wait is at most 100 ms, cut to the earliest due late answer and never below zero.
        // For example, an answer due in 30 ms gives 30000 us, and an overdue one gives 0.
        int64_t wait_us = 100000;
        for (const late_answer &late : late_)
            wait_us = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              late.due - std::chrono::steady_clock::now())
                                              .count(),
                                          0, wait_us);
        transport_wait(objects, 4, static_cast<unsigned long long>(wait_us), nullptr);
        // Lowered before the work is taken: a post after this raises it again, and a signal left
        // raised would make every wait return at once.
        transport_signal_reset(signal_);
        std::vector<std::function<void()>> work;
        {
            // The queue is swapped out and run without the lock, so work can itself take mutex_.
            std::lock_guard lock(mutex_);
            work.swap(work_);
        }
        for (auto &w : work) w();
        if (!work.empty()) {
            std::lock_guard lock(mutex_);
            // Counts the work actually done, which on_server_thread compares against its ticket.
            work_done_ += work.size();
            changed_.notify_all();
        }
        process_all();
        send_due_answers();
    }
}

void server::send_due_answers() {
    const auto now = std::chrono::steady_clock::now();
    // An entry that is sent is erased in place, so i advances only past entries not yet due.
    for (size_t i = 0; i < late_.size();) {
        if (late_[i].due > now) {
            ++i;
            continue;
        }
        send_message(*late_[i].to, late_[i].client, late_[i].message, false);
        late_.erase(late_.begin() + std::ptrdiff_t(i));
        std::lock_guard lock(mutex_);
        ++answers_sent_;
        changed_.notify_all();
    }
}

// Without a running thread the work runs inline on the caller. Otherwise it is queued and the
// caller blocks until its ticket is done. Ticket n is done once n items have run, since work_done_
// grows by each batch's size. Calling this from the server thread itself would block forever.
void server::on_server_thread(const std::function<void()> &work) {
    if (!running_) {
        work();
        return;
    }
    std::unique_lock lock(mutex_);
    work_.push_back(work);
    const uint64_t ticket = ++work_posted_;
    transport_signal_raise(signal_);
    changed_.wait(lock, [&] { return work_done_ >= ticket; });
}

// For each channel the order is: deferred tails first, so a split record's rest goes out before
// any new data; then transport events; then disconnection of clients marked leaving.
void server::process_all() {
    for (auto &c : channels_) {
        std::vector<std::pair<int, bytes>> deferred;
        deferred.swap(c->deferred);
        for (const auto &[client, data] : deferred)
            transport_server_send(c->transport, data.data(), unsigned(data.size()), client, kSendTimeoutUs);
        transport_server_process(c->transport, on_event, c.get());
        for (int client : c->leaving) {
            transport_server_disconnect_client(c->transport, client);
            c->clients.erase(client);
        }
        c->leaving.clear();
    }
}

// The channel is the user pointer. The callback always returns 1, whatever the event.
transport_callback_result_t server::on_event(const transport_server_event_t *event, transport_handshake_data_t *data,
                                             void *user) {
    auto *c = static_cast<channel *>(user);
    c->owner->handle_event(*c, *event, data);
    return 1;
}

void server::handle_event(channel &c, const transport_server_event_t &event, transport_handshake_data_t *data) {
    switch (event.kind) {
    case TRANSPORT_SERVER_EVENT_QUERY:
        // The texts are members fixed at construction, so they outlive the handshake.
        if (event.query == TRANSPORT_QUERY_CLIENT_ID) *data = {0, options_.subscriber_id, nullptr};
        else if (event.query == TRANSPORT_QUERY_SUBSCRIPTION_URL) *data = {1, 0, subscription_url_.c_str()};
        else *data = {2, 0, timesync_url_.c_str()};
        return;
    case TRANSPORT_SERVER_EVENT_CONNECTED: {
        // A client counts as connected only after its handshake; connections_ keeps the running
        // total per channel mode, which disconnects do not lower.
        c.clients[event.client] = std::make_unique<client_state>();
        std::lock_guard lock(mutex_);
        ++connections_[c.mode];
        changed_.notify_all();
        return;
    }
    // Disconnection is deferred to process_all.
    case TRANSPORT_SERVER_EVENT_DISCONNECTED: c.leaving.push_back(event.client); return;
    default: break;
    }
    auto found = c.clients.find(event.client);
    // Data from unknown clients is ignored, as is all data arriving on the subscription channel.
    if (found == c.clients.end() || c.mode == TRANSPORT_MODE_PRP_SUBSCRIPTION) return;
    client_state &state = *found->second;
    const auto *p = static_cast<const uint8_t *>(event.data);
    // Bytes are collected into whole records, and only the first pointer of each is read as the
    // request. Null pointers are skipped. For example, 30 bytes with 24-byte records handle one
    // request and keep 6 bytes for the next event.
    if (c.pointers) {
        for (unsigned i = 0; i < event.size; ++i) {
            state.record[state.fill++] = p[i];
            if (state.fill < kRecordSize) continue;
            state.fill = 0;
            prp_message_t *request = nullptr;
            std::memcpy(&request, state.record, sizeof request);
            if (request) handle_request(c, event.client, *request);
        }
        return;
    }
    state.reader.add(p, event.size);
    prp_message_t request;
    prp_error_t e;
    while ((e = state.reader.next(&request)) == PRP_ERROR_NO_ERROR) handle_request(c, event.client, request);
    // Any reader result other than needing more data drops the client.
    if (e != PRP_ERROR_NEED_MORE_DATA) c.leaving.push_back(event.client);
}

// The request is stored as a re-encoded frame plus a decoded copy. The script is copied under the
// lock and called outside it, so a script can use the server's locked methods. Without a script
// the default reply is used.
void server::handle_request(channel &c, int client, const prp_message_t &request) {
    request_record record;
    record.channel = c.mode;
    record.frame = transport_test::prp_frame(request);
    record.decoded = decode_copy(record.frame);
    std::function<reply(const request_record &)> script;
    {
        std::lock_guard lock(mutex_);
        script = script_;
        if (options_.keep_requests) {
            requests_.push_back(record);
            changed_.notify_all();
        }
    }
    send_reply(c, client, request, script ? script(record) : reply{});
}

// The default connect answer is whatever connect_response fills into a freshly initialised
// message.
device_model::device_model() : connect{}, properties{} {
    prp_message_t m;
    prp_init_message(&m);
    server::connect_response(m);
    connect = m.command_response.response.device_connect;
}

// Offers every stream from PRP_STREAM_ENUM_CUSTOM up, every command except the two reserved ones,
// and every property as readable, writable and notifying. Only the advanced gaze output frequency
// is enumerable, and there are two compound streams.
void server::offer_all(prp_command_device_connect_response_t &r) {
    r.stream_count = 0;
    for (uint32_t s = PRP_STREAM_ENUM_CUSTOM; s < PRP_STREAMCOUNT; ++s) r.streams[r.stream_count++] = prp_stream_enum_t(s);
    r.command_count = 0;
    for (uint32_t c = PRP_COMMAND_ENUM_DEVICE_CONNECT; c < PRP_COMMANDCOUNT; ++c)
        if (c != PRP_COMMAND_ENUM_RESERVED_19 && c != PRP_COMMAND_ENUM_RESERVED_20)
            r.commands[r.command_count++] = prp_command_enum_t(c);
    prp_property_id_list_t all{};
    for (uint32_t p = PRP_PROPERTY_ENUM_DISPLAY_AREA; p < PRP_PROPERTYCOUNT; ++p) all.ids[all.count++] = prp_property_enum_t(p);
    r.readable_properties = r.writable_properties = r.notification_properties = all;
    r.enumerable_properties = {};
    r.enumerable_properties.ids[0] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    r.enumerable_properties.count = 1;
    r.compound_stream_count = 0;
    const std::pair<prp_compound_stream_enum_t, std::vector<prp_stream_enum_t>> compounds[] = {
        {PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         {PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER, PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION,
          PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS, PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE,
          PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED, PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY,
          PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS, PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE,
          PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD, PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF}},
        {PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
         {PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY, PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z}},
    };
    for (const auto &[compound, streams] : compounds) {
        prp_compound_stream_entry_t &e = r.compound_streams[r.compound_stream_count++];
        e = {};
        e.compound_stream = compound;
        for (prp_stream_enum_t s : streams) e.streams[e.stream_count++] = s;
    }
    r.geometry_mounting = {3, 1.5f, 20.0f, {1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
}

void server::edit(const std::function<void(device_model &)> &change) {
    std::lock_guard lock(mutex_);
    change(model_);
}

device_model server::model() {
    std::lock_guard lock(mutex_);
    return model_;
}

// Copies the data into held_, so the pointer stays valid after the response is sent. The
// unique_ptr keeps each buffer in place when held_ grows. A zero size yields a null pointer.
prp_binary_t server::hold(const void *data, size_t size) {
    if (size == 0) return {nullptr, 0};
    const auto *p = static_cast<const uint8_t *>(data);
    held_.push_back(std::make_unique<bytes>(p, p + size));
    return {held_.back()->data(), size};
}

// Called with mutex_ held. ok is false for a refused reply, which leaves the response untouched. A
// property set changes the model only when the reply carries no error and the property is in
// range.
void server::answer_from_model(const prp_message_t &request, prp_message_t &response) {
    const bool ok = response.operation != PRP_OPERATION_ENUM_INVALID_OPERATION;
    switch (request.operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: {
        const prp_property_notification_t &set = request.property_set_request;
        if (ok && response.property_set_response.error == PRP_ERROR_ENUM_NO_ERROR && set.property < PRP_PROPERTYCOUNT)
            model_.properties[set.property] = set.value;
        return;
    }
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: {
        const uint32_t property = request.property_get_request.property;
        if (ok && property < PRP_PROPERTYCOUNT) response.property_get_response.value = model_.properties[property];
        return;
    }
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST: {
        if (!ok || request.property_enumeration_request.property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY)
            return;
        auto &e = response.property_enumeration_response;
        e.value_count = 0;
        // Values beyond PRP_MAX_ENUMERABLE_VALUES are left out.
        for (float f : model_.frequencies)
            if (e.value_count < PRP_MAX_ENUMERABLE_VALUES) e.values[e.value_count++].advanced_gaze_output_frequency = f;
        return;
    }
    // Commands continue to the second switch; every other operation has been handled.
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: break;
    default: return;
    }
    if (!ok) return;
    const prp_command_request_t &command = request.command_request;
    prp_command_response_union_t &answer = response.command_response.response;
    const bool succeeded = response.command_response.error == PRP_ERROR_ENUM_NO_ERROR;
    switch (command.command) {
    // Replaces the whole connect answer, including anything written into it earlier in send_reply.
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: answer.device_connect = model_.connect; return;
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: {
        const prp_command_custom_command_request_t &asked = command.request.custom_command;
        answer.custom_command.custom_command_id = asked.custom_command_id;
        answer.custom_command.data = hold(model_.custom_answer.data(), model_.custom_answer.size());
        return;
    }
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START: {
        const uint32_t property = command.request.property;
        answer.property_notifications_start.property = command.request.property;
        if (property < PRP_PROPERTYCOUNT) answer.property_notifications_start.value = model_.properties[property];
        return;
    }
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
        answer.calibration_retrieve.data = hold(model_.calibration.data(), model_.calibration.size());
        return;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: {
        const prp_binary_t &blob = command.request.calibration_apply.data;
        // The calibration is stored only when the reply carries no error. A null blob stores an
        // empty calibration.
        if (succeeded) {
            const auto *p = static_cast<const uint8_t *>(blob.data);
            model_.calibration.assign(p, p + (p ? blob.size : 0));
        }
        return;
    }
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: {
        auto &images = answer.diagnostic_images_retrieve;
        images.image_count = 0;
        // Images beyond PRP_MAX_DIAGNOSTIC_IMAGES are dropped. Names are cut to fit and stay
        // terminated because to was zeroed first.
        for (const named_bytes &image : model_.images) {
            if (images.image_count == PRP_MAX_DIAGNOSTIC_IMAGES) break;
            prp_diagnostic_image_t &to = images.images[images.image_count++];
            to = {};
            to.data = hold(image.data.data(), image.data.size());
            std::strncpy(to.name, image.name.c_str(), sizeof to.name - 1);
        }
        return;
    }
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: {
        auto &logs = answer.logs_retrieve;
        logs.file_count = 0;
        for (const named_bytes &file : model_.logs) {
            if (logs.file_count == PRP_MAX_LOG_FILES) break;
            prp_log_file_t &to = logs.files[logs.file_count++];
            to = {};
            to.data = hold(file.data.data(), file.data.size());
            std::strncpy(to.name, file.name.c_str(), sizeof to.name - 1);
        }
        return;
    }
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL: answer.face_id_enroll.status = model_.face_id_enroll_status; return;
    default: return;
    }
}

// The default connect answer: two gaze streams, the device name as the only readable property, and
// fixed version, serial and model texts.
void server::connect_response(prp_message_t &response) {
    auto &r = response.command_response.response.device_connect;
    std::strcpy(r.build_version, "1.13.15.0_e6a2c73");
    r.stream_count = 2;
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.streams[1] = PRP_STREAM_ENUM_GAZE_ORIGIN;
    r.readable_properties.count = 1;
    r.readable_properties.ids[0] = PRP_PROPERTY_ENUM_DEVICE_NAME;
    std::strcpy(r.device_info.serial_number, "KX9Q1-FAKE-0001");
    std::strcpy(r.device_info.model, "KX9BROAD205");
}

void server::send_reply(channel &c, int client, const prp_message_t &request, const reply &r) {
    switch (r.kind) {
    case reply::silence: return;
    case reply::close: c.leaving.push_back(client); return;
    case reply::garbage: {
        // In pointer mode this is one all-zero record, which handle_event-style readers see as a
        // null pointer. In frame mode it is 32 bytes of one repeated value.
        const bytes junk(c.pointers ? kRecordSize : 32, c.pointers ? 0x00 : 0xEE);
        transport_server_send(c.transport, junk.data(), unsigned(junk.size()), client, kSendTimeoutUs);
        return;
    }
    default: break;
    }
    prp_message_t response;
    prp_init_message(&response);
    // The offset may be negative. For example, request id 7 with offset -1 gives 6; the arithmetic
    // is done in int64_t before narrowing.
    response.transaction_id = uint32_t(int64_t(request.transaction_id) + r.transaction_offset);
    if (r.kind == reply::refuse) {
        response.operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
        response.invalid_operation_id = r.error;
    } else {
        switch (request.operation) {
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
            response.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
            response.property_set_response = {r.error, request.property_set_request.property};
            break;
        case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
            response.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
            response.property_get_response.error = r.error;
            response.property_get_response.property = request.property_get_request.property;
            break;
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
            response.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
            response.property_enumeration_response.error = r.error;
            response.property_enumeration_response.property = request.property_enumeration_request.property;
            break;
        default: {
            response.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
            auto &answer = response.command_response;
            answer.error = r.error;
            answer.command = request.command_request.command;
            // One-word requests are echoed in the first word of the record; the model fills
            // the rest below.
            if (answer.command != PRP_COMMAND_ENUM_DEVICE_CONNECT)
                std::memcpy(&answer.response, &request.command_request.request, sizeof(uint32_t));
            // The timesync answer is the local sif clock plus the configured offset.
            if (answer.command == PRP_COMMAND_ENUM_TIMESYNC)
                answer.response.timesync.timestamp_us =
                    int64_t(sif_get_timestamp_us(nullptr)) + options_.clock_offset_us;
            break;
        }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Runs after the kind-specific fields are set, so the model sees the reply's error code.
        answer_from_model(request, response);
    }
    // The script's fill hook runs last and can override anything the model wrote.
    if (r.fill) r.fill(response);
    // Only a threaded server on a byte channel defers an answer. Otherwise the delay is slept
    // right here, blocking the server thread or the pumping caller for that long.
    if (r.delay_ms > 0 && r.apart && running_ && !c.pointers) {
        late_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(r.delay_ms), &c, client, response});
        return;
    }
    if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    // The stale copy, with an id one lower, goes out whole before the real answer.
    if (r.stale_first) {
        prp_message_t stale = response;
        stale.transaction_id -= 1;
        send_message(c, client, stale, false);
    }
    send_message(c, client, response, r.split);
    // answers_sent_ counts the real answer only, not the stale copy.
    std::lock_guard lock(mutex_);
    ++answers_sent_;
    changed_.notify_all();
}

int server::answers_sent() {
    std::lock_guard lock(mutex_);
    return answers_sent_;
}

bool server::wait_answers(int count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    // Returns false when the count is not reached within the timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return answers_sent_ >= count; });
}

// In pointer mode each message is copied into an owned_message that lives until the server is
// destroyed. The record points the client at that copy, at release and at the owner. In frame mode
// the message is serialised and sent.
void server::send_message(channel &c, int client, const prp_message_t &message, bool split) {
    if (c.pointers) {
        owned_message *owned = nullptr;
        {
            // Kept until the server goes, so a second release is counted, not a use after free.
            std::lock_guard lock(mutex_);
            owned_.push_back(std::make_unique<owned_message>());
            owned = owned_.back().get();
        }
        owned->message = message;
        owned->owner = this;
        void *record[3] = {&owned->message, reinterpret_cast<void *>(&server::release), owned};
        ++records_sent_;
        const auto *p = reinterpret_cast<const uint8_t *>(record);
        // Split: the record's tail waits for the next pass, so the client reads it apart.
        const unsigned first = split ? 10 : sizeof record;
        transport_server_send(c.transport, p, first, client, kSendTimeoutUs);
        if (split) c.deferred.emplace_back(client, bytes(p + first, p + sizeof record));
        return;
    }
    const bytes frame = transport_test::prp_frame(message);
    if (!split) {
        transport_server_send(c.transport, frame.data(), unsigned(frame.size()), client, kSendTimeoutUs);
        return;
    }
    // A split frame goes out in three pieces, 3 ms apart. For a 40-byte frame the pieces are 5, 15
    // and 20 bytes.
    const size_t cuts[] = {0, 5, frame.size() / 2, frame.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        transport_server_send(c.transport, frame.data() + cuts[i], unsigned(cuts[i + 1] - cuts[i]), client,
                              kSendTimeoutUs);
        std::this_thread::sleep_for(std::chrono::milliseconds(3)); // lets the reader see the pieces apart
    }
}

// Called by the client with the owned record as user. Repeat calls only raise double_releases_.
void server::release(prp_message_t *, void *user) {
    auto *owned = static_cast<owned_message *>(user);
    server *self = owned->owner;
    std::lock_guard lock(self->mutex_);
    if (owned->released) {
        ++self->double_releases_;
        return;
    }
    owned->released = true;
    ++self->records_released_;
    self->changed_.notify_all();
}

void server::on_request(std::function<reply(const request_record &)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<request_record> server::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool server::wait_requests(size_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    // Waits only for requests that are kept, which requires keep_requests.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

size_t server::subscribers() {
    size_t n = 0;
    // Channel 1 is the subscription channel. Client maps are read on the server thread, where they
    // change.
    on_server_thread([&] { n = channels_[1]->clients.size(); });
    return n;
}

size_t server::clients() {
    size_t n = 0;
    on_server_thread([&] {
        for (const auto &c : channels_) n += c->clients.size();
    });
    return n;
}

// Polls every 5 ms until the deadline. Without a thread it pumps the server itself so that
// handshakes make progress.
bool server::wait_subscribers(size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (subscribers() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!running_) pump();
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

int server::connections(uint32_t mode) {
    std::lock_guard lock(mutex_);
    // An unseen mode reads as 0; operator[] inserts it.
    return connections_[mode];
}

// Sends to every subscriber. In pointer mode each message is its own record and, for the split
// shape, only the last one is split. In frame mode, whole sends each frame alone, coalesced sends
// all frames in one send, and split sends all but the last 7 bytes and then those 7. For frames of
// 30 and 20 bytes, split sends 43 and then 7.
void server::push(const std::vector<prp_message_t> &messages, push_shape shape) {
    on_server_thread([&] {
        channel &c = *channels_[1];
        for (auto &[client, state] : c.clients) {
            if (c.pointers) {
                for (size_t i = 0; i < messages.size(); ++i)
                    send_message(c, client, messages[i], shape == push_shape::split && i + 1 == messages.size());
                continue;
            }
            bytes joined;
            for (const auto &m : messages) {
                const bytes frame = transport_test::prp_frame(m);
                if (shape == push_shape::whole)
                    transport_server_send(c.transport, frame.data(), unsigned(frame.size()), client, kSendTimeoutUs);
                joined.insert(joined.end(), frame.begin(), frame.end());
            }
            if (shape == push_shape::coalesced)
                transport_server_send(c.transport, joined.data(), unsigned(joined.size()), client, kSendTimeoutUs);
            if (shape == push_shape::split) {
                // Cut inside the last frame: the first part holds the earlier frames whole.
                const size_t cut = joined.size() - 7;
                transport_server_send(c.transport, joined.data(), unsigned(cut), client, kSendTimeoutUs);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                transport_server_send(c.transport, joined.data() + cut, unsigned(joined.size() - cut), client,
                                      kSendTimeoutUs);
            }
        }
    });
}

// Sends the raw bytes unchanged to every subscriber, with no framing.
void server::push_bytes(const bytes &data) {
    on_server_thread([&] {
        channel &c = *channels_[1];
        for (auto &[client, state] : c.clients)
            transport_server_send(c.transport, data.data(), unsigned(data.size()), client, kSendTimeoutUs);
    });
}

// Disconnects every handshaken client on all three channels. The connection counts are left as
// they are.
void server::drop_clients() {
    on_server_thread([&] {
        for (auto &c : channels_) {
            for (auto &[client, state] : c->clients) transport_server_disconnect_client(c->transport, client);
            c->clients.clear();
        }
    });
}

// Returns false when fewer than count distinct records have been released within the timeout.
bool server::wait_released(int count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return records_released_.load() >= count; });
}

} // namespace fakeprp
