// The two forms every device operation of tracker_usb_zvp_t takes: a query (the answer's fields
// are needed) and a command (only its status), with their version gate and field checks.
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_OPS_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_OPS_H

#include "runtime/tracker/tracker_usb_zvp.h"

struct tracker_ops {
    using self_t = tracker_usb_zvp_t;

    // How a query treats a tracker's refusal (a non-zero parse result).
    enum class refusal {
        fails,       // TRACKER_ERROR_OPERATION_FAILED
        mapped,      // by the protocol-error table
        unsupported, // not-supported refusals mapped, any other OPERATION_FAILED
    };

    // True when the negotiated version is above `threshold`: an operation gated on 1.3 needs 1.4.
    static bool above(const self_t *t, tracker_zvp_version threshold) { return t->device_protocol_version_ > threshold; }
    static uint32_t eye_out(uint32_t eye) { return eye == 1 || eye == 2 ? eye : 3; }
    static const tracker_timeouts_t &waits(const self_t *t) { return t->timeouts_; }

    // Builds one request with the next transaction id into the send buffer; its size, or 0 after
    // reporting TRACKER_ERROR_INTERNAL (the buffer is still lent to the USB manager, or the
    // request does not fit).
    template <typename Build>
    static uint32_t build(self_t *t, const char *op, Build &&builder) {
        if (!t->send_buffer_idle(op)) return 0;
        ++t->transaction_;
        const int n = builder(t->transaction_, t->send_buffer_, t->send_capacity_);
        if (n <= 0) {
            TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, op);
            return 0;
        }
        return static_cast<uint32_t>(n);
    }

    // The operation id of the request just built: header word 3, big-endian. Reading it from the
    // request keeps each operation id written once, in its builder.
    static uint32_t built_operation(const self_t *t) {
        const uint8_t *w = t->send_buffer_ + 12;
        return uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
    }

    // Query form with the API mutex held: request, wait, refusal, shape of the built operation's
    // response definition, then `take(fields)`, whose error is reported under `op`.
    template <typename Build, typename Take>
    static tracker_error_t query_locked(self_t *t, const char *op, uint32_t wait_us, Build &&builder, Take &&take,
                                        refusal on_refusal = refusal::fails,
                                        tracker_error_t shape_error = TRACKER_ERROR_INTERNAL) {
        const uint32_t n = build(t, op, builder);
        if (!n) return TRACKER_ERROR_INTERNAL;
        zvp_response_definition_t shape{};
        zvp_response_definition(built_operation(t), &shape);
        tracker_response_t *r = t->send_and_retrieve_response(t->send_buffer_, n, wait_us);
        if (!r) return t->report_error(TRACKER_ERROR_OPERATION_FAILED, op, __FILE__, __LINE__);
        tracker_error_t e;
        if (r->parse_result != 0)
            e = refused(r->parse_result, on_refusal);
        else if (!tracker_fields_match(r, shape.type, shape.count))
            e = shape_error;
        else
            e = take(r->fields());
        t->free_response_message(r);
        return e != TRACKER_ERROR_NO_ERROR ? t->report_error(e, op, __FILE__, __LINE__) : e;
    }

    template <typename Build, typename Take>
    static tracker_error_t query(self_t *t, const char *op, uint32_t wait_us, Build &&builder, Take &&take,
                                 refusal on_refusal = refusal::fails,
                                 tracker_error_t shape_error = TRACKER_ERROR_INTERNAL) {
        sif_mutex_guard hold(t->api_mutex_);
        return query_locked(t, op, wait_us, builder, take, on_refusal, shape_error);
    }

    // Command form with the API mutex held: the mapped status, or OPERATION_FAILED when no answer
    // came. `reports`: a non-zero result is also reported under `op`.
    template <typename Build>
    static tracker_error_t command_locked(self_t *t, const char *op, uint32_t wait_us, Build &&builder,
                                          bool reports = false) {
        const uint32_t n = build(t, op, builder);
        if (!n) return TRACKER_ERROR_INTERNAL;
        const tracker_error_t e = t->send_and_ensure_response(t->send_buffer_, n, wait_us);
        if (e != TRACKER_ERROR_NO_ERROR && reports) t->report_error(e, op, __FILE__, __LINE__);
        return e;
    }

    template <typename Build>
    static tracker_error_t command(self_t *t, const char *op, uint32_t wait_us, Build &&builder, bool reports = false) {
        sif_mutex_guard hold(t->api_mutex_);
        return command_locked(t, op, wait_us, builder, reports);
    }

    // Grows the send buffer for a payload of `size` bytes plus the request around it.
    static tracker_error_t room_for(self_t *t, const char *op, uint64_t size) {
        if (size + 1024 > UINT32_MAX) return t->report_error(TRACKER_ERROR_ALLOCATION_FAILED, op, __FILE__, __LINE__);
        const tracker_error_t e = t->ensure_send_buffer_size(static_cast<uint32_t>(size + 1024));
        return e != TRACKER_ERROR_NO_ERROR ? t->report_error(e, op, __FILE__, __LINE__) : e;
    }

    static tracker_error_t refused(uint32_t parse_result, refusal how) {
        const tracker_error_t mapped = tracker_error_from_parse_result(parse_result);
        switch (how) {
        case refusal::mapped: return mapped;
        case refusal::unsupported:
            return mapped == TRACKER_ERROR_NOT_SUPPORTED ? mapped : TRACKER_ERROR_OPERATION_FAILED;
        default: return TRACKER_ERROR_OPERATION_FAILED;
        }
    }
};

// Builder adaptors: the zvp builders take the transaction id first and the buffer last.
#define TRACKER_BUILD(call) [&](uint32_t tid, uint8_t *buf, uint32_t size) { return call; }

#endif
