// Device operations: stream types, stream columns and extensions.
#include "runtime/tracker/tracker_deliver.h"
#include "runtime/tracker/tracker_ops.h"

namespace {

using ops = tracker_ops;

// fill gets the same record for every item, so fields it does not set keep their values from the
// previous item; an empty list never calls fill.
template <typename Item, typename Out, typename Fill>
void each_item(const zvp_field_t &list, const Item *items, Out &record, Fill fill) {
    for (uint32_t i = 0; i < list.value.list.count; ++i) fill(items[i], record);
}

using extension_builder = int (*)(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);

// Shared by both extension enumerations, which differ only in the builder passed in; as a free
// function it reads the request timeout through ops::waits(t).
tracker_error_t extensions(tracker_usb_zvp_t *t, const char *op, extension_builder builder,
                           tracker_extension_receiver receiver, void *user) {
    // A null receiver is reported as INTERNAL under the caller's operation name, before any
    // request.
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, op);
    return ops::query(
        t, op, ops::waits(t).request_us, TRACKER_BUILD(builder(tid, buf, size, nullptr)),
        [&](const zvp_field_t *f) {
            // Zeroed once and reused for every item; the receiver gets its address, which stays
            // valid only for that call.
            tracker_extension_t record{};
            each_item(f[0], f[0].value.list.items.extensions, record, [&](const zvp_extension_item_t &e, tracker_extension_t &r) {
                r.first_value = e.a;
                r.second_value = e.b;
                copy_text_bounded(r.name, e.name, sizeof r.name);
                r.third_value = e.c;
                // The receiver is called after all four fields are written, once per extension.
                receiver(&r, user);
            });
            return TRACKER_ERROR_NO_ERROR;
        });
}

}  // namespace

// Each item's device stream type is converted with tracker_stream_id_from_xds before the record is
// handed on.
tracker_error_t tracker_usb_zvp_t::enumerate_stream_types(tracker_stream_type_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "enumerate_stream_types");
    return ops::query(this, "enumerate_stream_types", timeouts_.request_us,
                      TRACKER_BUILD(zvp_xds_enumerate_stream_types(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          // One zeroed record is reused for every item through each_item.
                          tracker_stream_type_t record{};
                          each_item(f[0], f[0].value.list.items.stream_types, record,
                                    [&](const zvp_stream_type_item_t &s, tracker_stream_type_t &r) {
                                        r.id = tracker_stream_id_from_xds(s.stream_type);
                                        r.value = s.value;
                                        copy_text_bounded(r.name, s.name, sizeof r.name);
                                        copy_text_bounded(r.text2, s.text2, sizeof r.text2);
                                        receiver(&r, user);
                                    });
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::enumerate_stream_type_columns(tracker_stream_id_t stream,
                                                                 tracker_stream_column_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "enumerate_stream_type_columns");
    // The caller's stream id is converted to the device numbering before the request is built;
    // this is the reverse of the conversion used in enumerate_stream_types.
    const uint32_t stream_type = xds_from_tracker_stream_id(stream);
    return ops::query(this, "enumerate_stream_type_columns", timeouts_.request_us,
                      TRACKER_BUILD(zvp_xds_enumerate_stream_type_columns(tid, stream_type, buf, size, nullptr)),
                      [&](const zvp_field_t *f) {
                          // As with stream types, one zeroed record is refilled for each column
                          // and handed to the receiver.
                          tracker_stream_type_column_t record{};
                          each_item(f[0], f[0].value.list.items.columns, record,
                                    [&](const zvp_stream_column_item_t &c, tracker_stream_type_column_t &r) {
                                        r.column_id = c.a;
                                        r.second_value = c.b;
                                        r.third_value = c.c;
                                        copy_text_bounded(r.name, c.name, sizeof r.name);
                                        copy_text_bounded(r.text2, c.text2, sizeof r.text2);
                                        receiver(&r, user);
                                    });
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::enumerate_extensions(tracker_extension_receiver receiver, void *user) {
    // Lists the extensions the device offers; enumerate_enabled_extensions differs only in its
    // builder.
    return extensions(this, "enumerate_extensions", zvp_extension_enumerate_available, receiver, user);
}

tracker_error_t tracker_usb_zvp_t::enumerate_enabled_extensions(tracker_extension_receiver receiver, void *user) {
    return extensions(this, "enumerate_enabled_extensions", zvp_extension_enumerate_enabled, receiver, user);
}

// One plain command with no answer parsing; the low-blink-mode calls use it with id 1 before their
// own request.
tracker_error_t tracker_usb_zvp_t::enable_extension(unsigned int id) {
    return ops::command(this, "enable_extension", timeouts_.request_us, TRACKER_BUILD(zvp_extension_enable(tid, id, buf, size)));
}
