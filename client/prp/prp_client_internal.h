// Pieces the PRP client's source files share, and the entries tests use to shorten time-outs.
#ifndef QIVRA_CLIENT_PRP_PRP_CLIENT_INTERNAL_H
#define QIVRA_CLIENT_PRP_PRP_CLIENT_INTERNAL_H

#include <type_traits>

#include "client/prp/prp_client.h"

namespace prp_client_internal {

// Bytes one processing call takes from the runtime's subscription channel at most: a runtime that
// writes as fast as it is read would otherwise hold the call for ever. The rest stays queued, and
// the channel stays ready for the next wait. Far above what a tracker's streams bring between two
// calls of an application that processes every 100 ms.
constexpr unsigned long long subscription_receive_bound = 4ull * 1024 * 1024;

// The time-outs every client starts with.
prp_client_timeouts_t default_timeouts();

// prp_client_create with other time-outs (tests).
prp_error_enum_t create_with_timeouts(prp_client_t **client, void *storage, uint32_t storage_size,
                                      const prp_client_config_t *config, logging_setup log,
                                      prp_accumulator_alloc_t alloc, prp_client_connect_callback_t connect_callback,
                                      void *user, const prp_client_timeouts_t &timeouts);

// "%s (%08x)" with the error's name, tag list {"PRP"}, FileName "prp_client(<line>)", at debug
// level: the owner reports the failure to its caller, this line only tells where it was found.
void log_error(const logging_setup &logging, prp_error_enum_t error, int line, const char *function);

// Opens the command and subscription channels and runs device connect (create and reconnect).
prp_error_enum_t prp_client_connect(prp_client_t *client, prp_client_connect_callback_t callback, void *user);

// How a response relates to the request it should answer: the awaited answer (its error word
// in `error`), an answer older than the awaited one (a late answer of a timed-out request), or
// anything else (a newer id, another operation or id: never read as the awaited record).
enum class response_kind { answer, stale, wrong };
response_kind classify_response(const prp_message_t &request, const prp_message_t &response,
                                prp_error_enum_t *error);

// Called with the awaited answer when it carries NO_ERROR (the operation's output).
using response_handler = void (*)(const prp_message_t &response, void *record);

// Sends `request` (its transaction id already set) on the command channel and waits for its
// answer; the caller holds the command mutex or owns the client alone. The send's or wait's
// failure (CONNECTION_FAILED, INTERNAL), else the answer's error word; failures are logged with
// `function` as the function that found them.
prp_error_enum_t exchange(prp_client_t *client, const prp_message_t *request, response_handler handler, void *record,
                          const char *function);

// One record of a "prp-embedded://" channel, as the server wrote it.
struct embedded_record {
    prp_message_t *message;
    prp_client_release_t release;
    void *release_user;
};
// Moves bytes from the front of `bytes` into `collected` until a record is whole (true, the
// record in `out`, the fill count back at 0) or the bytes run out (false, kept for the next read).
bool collect_record(prp_client_record_t &collected, const uint8_t *&bytes, unsigned &size, embedded_record *out);

// Decodes whole messages from the front of `accumulator` and hands each to `visit`, which
// returns false to stop (`function` names the caller in the log); a message's bytes are consumed after its visit (it points into them).
// A visit may instead return a visit_next: `keep` stops before the message, whose bytes stay.
// need_more: every whole message was visited; undecodable: the bytes are no frames (logged).
enum class decode_result { need_more, stopped, undecodable };
enum class visit_next { go_on, stop, keep };
template <class Visit>
decode_result decode_messages(prp_client_t *client, prp_accumulator_t *accumulator, const char *function, Visit visit) {
    for (;;) {
        prp_message_t message;
        uint32_t consumed = 0;
        const prp_error_t e =
            prp_deserialize(accumulator->buffer, accumulator->size, &message, &consumed, client->codec_logging);
        if (e == PRP_ERROR_NEED_MORE_DATA) return decode_result::need_more;
        if (e != PRP_ERROR_NO_ERROR) {
            log_error(client->logging, PRP_ERROR_ENUM_INTERNAL, __LINE__, function);
            return decode_result::undecodable;
        }
        const auto asked = visit(message);
        visit_next next;
        if constexpr (std::is_same_v<decltype(asked), const bool>)
            next = asked ? visit_next::go_on : visit_next::stop;
        else
            next = asked;
        if (next == visit_next::keep) return decode_result::stopped;
        prp_accumulator_consume_data(accumulator, consumed);
        if (next == visit_next::stop) return decode_result::stopped;
    }
}

// Back to the inline send buffer; a grown one is released.
void reset_send_buffer(prp_client_t *client);

// The next transaction id on the command channel.
inline uint32_t next_request_id(prp_client_t *client) { return ++client->request_counter; }

// Closes one channel, when open, and clears its pointer.
void close_channel(transport_client_t **channel);

// The server's user id must be root's or ours (the runtime must not be an impostor).
bool trusted_peer(prp_client_t *client, transport_client_t *channel);

} // namespace prp_client_internal

#define PRP_CLIENT_LOG(logging, error) prp_client_internal::log_error((logging), (error), __LINE__, __func__)

#endif
