// The record chain of one message body (root, operation record, following records), written
// once for both directions.
#ifndef QIVRA_FOUNDATION_PRP_MESSAGE_IO_H
#define QIVRA_FOUNDATION_PRP_MESSAGE_IO_H

#include "foundation/prp/prp_command_io.h"
#include "foundation/prp/prp_stream_io.h"

namespace prp_io {

constexpr bool property_known(prp_property_enum_t p) { return uint32_t(p) < PRP_PROPERTYCOUNT; }

// Operation record {8, property id} and nothing else (get and enumeration requests).
template <class C, class P> constexpr bool property_request(C &c, P &body) {
    c.fresh(body);
    auto w = c.record(8, 8);
    w.id(1, body.property);
    return property_known(body.property);
}

template <class C, class B> constexpr bool enumeration_response(C &c, B &b) {
    c.function = "serialize_enumerable_property";
    c.fresh(b);
    auto w = c.record(16, 16);
    w.id(1, b.error);
    w.id(2, b.property);
    uint32_t count = 0;
    if constexpr (C::reading) {
        w.u32(3, count);
        // A longer list keeps its first values; the records past them are not read.
        if (count > PRP_MAX_ENUMERABLE_VALUES) count = PRP_MAX_ENUMERABLE_VALUES;
        b.value_count = int32_t(count);
    } else {
        if (b.value_count < 0 || b.value_count > PRP_MAX_ENUMERABLE_VALUES) return false;
        count = uint32_t(b.value_count);
        w.u32(3, count);
    }
    if (!property_known(b.property)) return false;
    for (uint32_t k = 0; k < count; ++k)
        if (!enumerable_value(c, b.property, b.values[k])) return false;
    return true;
}

// The operation and the id in its operation record by which a body chooses its records: as the
// message holds them, or fixed at compile time where the caller has matched the message or the
// frame to one record already (prp_fixed.h), so that the choice folds away.
struct ids_of_message {
    template <class M> static constexpr prp_operation_enum_t operation(const M &m) { return m.operation; }
    template <class E> static constexpr E id(E held) { return held; }
};
template <prp_operation_enum_t Operation, uint32_t Id> struct ids_fixed {
    template <class M> static constexpr prp_operation_enum_t operation(const M &) { return Operation; }
    template <class E> static constexpr E id(E) { return E(Id); }
};

// Writes or reads the whole body chain; false for an id the tables do not have, after which
// `c.function` names the step that found it.
template <class C, class M, class Ids = ids_of_message>
constexpr bool message_body(C &c, M &m, Ids ids = {}) {
    c.function = "serialize_operation";
    {
        auto root = c.record(12, 12);
        root.u32(1, m.transaction_id);
        root.id(2, m.operation);
    }
    switch (ids.operation(m)) {
    case PRP_OPERATION_ENUM_INVALID_OPERATION: {
        auto w = c.record(8, 8);
        w.u32(1, m.invalid_operation_id);
        return true;
    }
    case PRP_OPERATION_ENUM_STREAM_PACKAGE: {
        c.function = "serialize_stream_package";
        c.fresh_head(m.stream_package, m.stream_package.data);
        auto w = c.record(8, 8);
        w.id(1, m.stream_package.stream);
        return stream_record(c, ids.id(m.stream_package.stream), m.stream_package.data);
    }
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: {
        c.function = "serialize_property";
        auto &b = ids.operation(m) == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION ? m.property_notification
                                                                                : m.property_set_request;
        c.fresh_head(b, b.value);
        auto w = c.record(8, 8);
        w.id(1, b.property);
        return property_value(c, ids.id(b.property), b.value);
    }
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE: {
        c.function = "serialize_property";
        c.fresh(m.property_set_response);
        auto w = c.record(12, 12);
        w.id(1, m.property_set_response.error);
        w.id(2, m.property_set_response.property);
        return property_known(m.property_set_response.property);
    }
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
        c.function = "serialize_property";
        return property_request(c, m.property_get_request);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE: {
        c.function = "serialize_property";
        c.fresh_head(m.property_get_response, m.property_get_response.value);
        auto w = c.record(12, 12);
        w.id(1, m.property_get_response.error);
        w.id(2, m.property_get_response.property);
        return property_value(c, m.property_get_response.property, m.property_get_response.value);
    }
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        c.function = "serialize_property";
        return property_request(c, m.property_enumeration_request);
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
        return enumeration_response(c, m.property_enumeration_response);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
        c.function = "serialize_command_request";
        c.fresh(m.command_request); // small: every request record at once
        auto w = c.record(8, 8);
        w.id(1, m.command_request.command);
        return command_request(c, m.command_request.command, m.command_request.request);
    }
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: {
        c.function = "serialize_command_response";
        c.fresh_head(m.command_response, m.command_response.response);
        auto w = c.record(12, 12);
        w.id(1, m.command_response.error);
        w.id(2, m.command_response.command);
        return command_response(c, m.command_response.command, m.command_response.response);
    }
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE: {
        c.function = "serialize_compound_stream_package";
        c.fresh(m.compound_stream_package); // small: every compound record at once
        auto w = c.record(8, 8);
        w.id(1, m.compound_stream_package.compound_stream);
        return compound_record(c, ids.id(m.compound_stream_package.compound_stream),
                               m.compound_stream_package.data);
    }
    default:
        return false;
    }
}

} // namespace prp_io

#endif
