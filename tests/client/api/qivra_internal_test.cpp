// The internal family against a scripted runtime: every function through the shared steps, then
// what each has of its own (capability answers, the custom stream list, retrievals, record
// conversions with their cuts, face id initial values, calls from receivers).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client/api/qivra_internal.h"
#include "tests/client/api/subscription_rows.h"
#include "tests/client/api/callback_deadlock.h"

namespace {

using namespace family_test;

// Unit name that every row carries and that line_of builds its expected failure lines with, so
// each expected line names this unit.
const char *const unit = "qivra_internal";

// Builds the log line one failure of a function is expected to leave: the error's name, its
// numeric code and the function, all for this unit. The tests pass it to d.one_line, for example
// ("QIVRA_ERROR_NOT_SUPPORTED", 3, "qivra_internal_capability_supported").
std::string line_of(const char *error, unsigned code, const std::string &function) {
    return failure_pattern(unit, error, code, function);
}

// Returns a request check asserting that the message sent was a property get for the given
// property. The lambda returns void, which gtest's ASSERT_* needs; a wrong operation stops the
// check before the union member is read.
std::function<void(const prp_message_t &)> property_get(prp_property_enum_t property) {
    return [property](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
        EXPECT_EQ(m.property_get_request.property, property);
    };
}

// Returns a request check for a property set. Only whether the value's leading four bytes are zero
// is compared with whether the word is zero, so a row passing 1 expects them non-zero and a row
// passing 0 expects them all zero, whichever union member holds the flag.
std::function<void(const prp_message_t &)> property_set_word(prp_property_enum_t property, uint32_t word) {
    return [property, word](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
        EXPECT_EQ(m.property_set_request.property, property);
        uint32_t first = 0;
        // memcpy reads the leading bytes of the value union without assuming its member type or
        // alignment.
        std::memcpy(&first, &m.property_set_request.value, sizeof first);
        EXPECT_EQ(first != 0, word != 0) << "the flag travels in the value's first byte";
    };
}

// Fills in a row_case for this unit. The call may be null here; rows that need their own output
// pointer create the row first and set c.call once c.out exists.
row_case row(std::string function, gate_kind gate, call_fn call, std::vector<call_fn> nulls = {}) {
    row_case c;
    c.function = std::move(function);
    c.unit = unit;
    c.gate = gate;
    c.call = std::move(call);
    c.null_arguments = std::move(nulls);
    return c;
}

template <typename Callback> Callback no_callback() { return nullptr; }

// Functions gated as legacy_only. Each row gets a working call and, where the function takes a
// pointer, one variant per pointer argument passed as null.
void legacy_rows(std::vector<row_case> &r) {
    // Captures the row list by reference, so every legacy(...) call appends to the list the caller
    // passed.
    auto legacy = [&](std::string function, call_fn call, std::vector<call_fn> nulls = {}) {
        r.push_back(row(function, gate_kind::legacy_only, std::move(call), std::move(nulls)));
    };
    // These receivers capture nothing, so they convert to the plain function pointers the C API
    // takes; the [=] call lambdas below copy them in.
    auto stream_type_receiver = [](const qivra_stream_type_t *, void *) {};
    auto column_receiver = [](const qivra_stream_type_column_t *, void *) {};
    auto extension_receiver = [](const qivra_extension_t *, void *) {};
    auto data_receiver = [](const void *, uint32_t, void *) {};
    legacy("qivra_enumerate_stream_types", [=](qivra_device_t *d) { return qivra_enumerate_stream_types(d, stream_type_receiver, nullptr); },
           {[](qivra_device_t *d) { return qivra_enumerate_stream_types(d, nullptr, nullptr); }});
    legacy("qivra_enumerate_stream_type_columns",
           [=](qivra_device_t *d) { return qivra_enumerate_stream_type_columns(d, QIVRA_STREAM_ID_GAZE, column_receiver, nullptr); },
           {[](qivra_device_t *d) { return qivra_enumerate_stream_type_columns(d, QIVRA_STREAM_ID_GAZE, nullptr, nullptr); }});
    legacy("qivra_enumerate_extensions", [=](qivra_device_t *d) { return qivra_enumerate_extensions(d, extension_receiver, nullptr); },
           {[](qivra_device_t *d) { return qivra_enumerate_extensions(d, nullptr, nullptr); }});
    legacy("qivra_enumerate_enabled_extensions",
           [=](qivra_device_t *d) { return qivra_enumerate_enabled_extensions(d, extension_receiver, nullptr); },
           {[](qivra_device_t *d) { return qivra_enumerate_enabled_extensions(d, nullptr, nullptr); }});
    // Takes only an id and no pointer, so this row has no null-argument variant.
    legacy("qivra_enable_extension", [](qivra_device_t *d) { return qivra_enable_extension(d, 3); });
    legacy("qivra_image_subscribe", [](qivra_device_t *d) { return qivra_image_subscribe(d, [](const qivra_image_t *, void *) {}, nullptr); },
           {[](qivra_device_t *d) { return qivra_image_subscribe(d, nullptr, nullptr); }});
    // Unsubscribe functions take just the device, so they are passed directly as the row's call.
    legacy("qivra_image_unsubscribe", qivra_image_unsubscribe);
    legacy("qivra_clean_ir_subscribe",
           [](qivra_device_t *d) { return qivra_clean_ir_subscribe(d, [](const qivra_clean_ir_image_t *, void *) {}, nullptr); },
           {[](qivra_device_t *d) { return qivra_clean_ir_subscribe(d, nullptr, nullptr); }});
    legacy("qivra_clean_ir_unsubscribe", qivra_clean_ir_unsubscribe);
    legacy("qivra_gaze_raw_subscribe",
           [](qivra_device_t *d) { return qivra_gaze_raw_subscribe(d, [](const qivra_gaze_raw_t *, void *) {}, nullptr); },
           {[](qivra_device_t *d) { return qivra_gaze_raw_subscribe(d, nullptr, nullptr); }});
    legacy("qivra_gaze_raw_unsubscribe", qivra_gaze_raw_unsubscribe);
    legacy("qivra_foveated_rendering_gaze_point_subscribe",
           [](qivra_device_t *d) {
               return qivra_foveated_rendering_gaze_point_subscribe(
                   d, [](const qivra_foveated_rendering_gaze_point_t *, void *) {}, nullptr);
           },
           {[](qivra_device_t *d) { return qivra_foveated_rendering_gaze_point_subscribe(d, nullptr, nullptr); }});
    legacy("qivra_foveated_rendering_gaze_point_unsubscribe", qivra_foveated_rendering_gaze_point_unsubscribe);
    legacy("qivra_diagnostics_dump_images", [](qivra_device_t *d) { return qivra_diagnostics_dump_images(d, 2, 10); });
    legacy("qivra_diagnostics_get_data", [=](qivra_device_t *d) { return qivra_diagnostics_get_data(d, 1, data_receiver, nullptr); },
           {[](qivra_device_t *d) { return qivra_diagnostics_get_data(d, 1, nullptr, nullptr); }});
    legacy("qivra_get_display_info",
           [](qivra_device_t *d) {
               // Output buffer for the call; only the call writes it, and the row's checks do not
               // read it.
               qivra_display_info_t info;
               return qivra_get_display_info(d, &info);
           },
           {[](qivra_device_t *d) { return qivra_get_display_info(d, nullptr); }});
    legacy("qivra_get_gaze_hid_enabled",
           [](qivra_device_t *d) {
               qivra_gaze_hid_t hid;
               return qivra_get_gaze_hid_enabled(d, &hid);
           },
           {[](qivra_device_t *d) { return qivra_get_gaze_hid_enabled(d, nullptr); }});
    legacy("qivra_get_configuration_key",
           [](qivra_device_t *d) {
               // Two null variants follow, one for the key buffer and one for the name, so each
               // pointer argument is checked on its own.
               unsigned char key[QIVRA_CONFIGURATION_KEY_SIZE];
               return qivra_get_configuration_key(d, key, "name");
           },
           {[](qivra_device_t *d) { return qivra_get_configuration_key(d, nullptr, "name"); },
            [](qivra_device_t *d) {
                unsigned char key[QIVRA_CONFIGURATION_KEY_SIZE];
                return qivra_get_configuration_key(d, key, nullptr);
            }});
    // Each text argument gets its own null variant, with the other argument left valid.
    legacy("qivra_send_statistics", [](qivra_device_t *d) { return qivra_send_statistics(d, "app", "stats"); },
           {[](qivra_device_t *d) { return qivra_send_statistics(d, nullptr, "stats"); },
            [](qivra_device_t *d) { return qivra_send_statistics(d, "app", nullptr); }});
}

// Six on/off functions that each set one property. Each activate/deactivate pair shares a property
// and differs only in the word, 1 or 0, that the set request must carry.
void switch_rows(std::vector<row_case> &r) {
    const struct {
        const char *function;
        qivra_error_t (*call)(qivra_device_t *);
        prp_property_enum_t property;
        uint32_t value;
    } switches[] = {
        {"qivra_power_save_activate", qivra_power_save_activate, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, 1},
        {"qivra_power_save_deactivate", qivra_power_save_deactivate, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, 0},
        {"qivra_remote_wake_activate", qivra_remote_wake_activate, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, 1},
        {"qivra_remote_wake_deactivate", qivra_remote_wake_deactivate, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, 0},
        {"qivra_pause_device", qivra_pause_device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, 1},
        {"qivra_resume_device", qivra_resume_device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, 0},
    };
    // Every switch row is gated and checks its set request through property_set_word. For example
    // qivra_pause_device must send DEVICE_PAUSED with a non-zero first word.
    for (const auto &s : switches) {
        row_case c = row(s.function, gate_kind::gated, s.call);
        c.request = property_set_word(s.property, s.value);
        r.push_back(c);
    }
}

// Hands each stream function to subscription_pair along with its subscribe call, a null-callback
// subscribe, its unsubscribe, the STREAM_START/STREAM_STOP commands and the stream id the requests
// must name.
void stream_rows(std::vector<row_case> &r) {
    auto pair = [&](const std::string &name, call_fn subscribe, call_fn null_callback, call_fn unsubscribe,
                    prp_stream_enum_t stream) {
        subscription_pair(r, unit, name, gate_kind::gated, subscribe, null_callback, unsubscribe,
                          PRP_COMMAND_ENUM_STREAM_START, PRP_COMMAND_ENUM_STREAM_STOP, stream);
    };
// Token pasting builds every name from one word. STREAM_PAIR(image_collection, …) yields the label
// "qivra_image_collection" and calls qivra_image_collection_subscribe and
// qivra_image_collection_unsubscribe.
#define STREAM_PAIR(name, record_t, stream)                                                                    \
    pair(                                                                                                      \
        "qivra_" #name, [](qivra_device_t *d) { return qivra_##name##_subscribe(d, [](const record_t *, void *) {}, nullptr); }, \
        [](qivra_device_t *d) { return qivra_##name##_subscribe(d, nullptr, nullptr); }, qivra_##name##_unsubscribe, stream)
    STREAM_PAIR(image_collection, qivra_image_collection_t, PRP_STREAM_ENUM_IMAGE_COLLECTION);
    // The head position and head rotation streams share one record type, so the macro's record
    // argument is the same for both.
    STREAM_PAIR(low_frequency_head_position, qivra_low_frequency_head_t, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION);
    STREAM_PAIR(low_frequency_head_rotation, qivra_low_frequency_head_t, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION);
    STREAM_PAIR(multiple_faces_position, qivra_multiple_faces_position_t, PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION);
    STREAM_PAIR(wearable_limited_image, qivra_wearable_limited_image_t, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE);
    STREAM_PAIR(diagnostics_image, qivra_diagnostics_image_t, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE);
#undef STREAM_PAIR

    // The custom stream takes its id as an argument. The same 41 is passed to subscribe and
    // unsubscribe and, in place of a stream enum, as the value the custom start and stop requests
    // must name.
    auto custom_cb = [](const qivra_custom_stream_data_t *, void *) {};
    subscription_pair(
        r, unit, "qivra_custom_stream", gate_kind::gated,
        [=](qivra_device_t *d) { return qivra_custom_stream_subscribe(d, custom_cb, 41, nullptr); },
        [](qivra_device_t *d) { return qivra_custom_stream_subscribe(d, nullptr, 41, nullptr); },
        [](qivra_device_t *d) { return qivra_custom_stream_unsubscribe(d, 41); }, PRP_COMMAND_ENUM_CUSTOM_STREAM_START,
        PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 41);
}

void query_rows(std::vector<row_case> &r) {
    {
        // Created without a call, because the call must capture c.out, which exists only once the
        // row does.
        row_case c = row("qivra_get_device_info_internal", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) { return qivra_get_device_info_internal(d, nullptr); }});
        auto out = c.out;
        // The copied out shares ownership with c.out, so the call writes into the very output the
        // row's checks read afterwards.
        c.call = [out](qivra_device_t *d) { return qivra_get_device_info_internal(d, out->as<qivra_device_info_internal_t>()); };
        c.output = [](output_t &o) {
            // With the default open, both platform texts come back empty.
            EXPECT_STREQ(o.as<qivra_device_info_internal_t>()->platform_type, "");
            EXPECT_STREQ(o.as<qivra_device_info_internal_t>()->sub_platform_type, "");
        };
        r.push_back(c);
    }
    {
        // Gated custom command with three bytes of payload and a receiver that records what the
        // runtime answered.
        row_case c = row("qivra_send_custom_command", gate_kind::gated, nullptr);
        auto out = c.out;
        // Static storage lets the captureless null-argument lambdas below use request without
        // capturing it.
        static const uint8_t request[] = {1, 2, 3};
        // Packs the answer into the output: its size in bytes 0–3 and the data from byte 4 on.
        // With the scripted answer {9, 8} it writes size 2, then bytes[4] = 9 and bytes[5] = 8.
        auto receiver = [](const void *data, uint32_t size, void *user) {
            auto *o = static_cast<output_t *>(user);
            std::memcpy(o->bytes.data(), &size, 4);
            std::memcpy(o->bytes.data() + 4, data, size);
        };
        // The user pointer is the row's own output, so the receiver's writes land where c.output
        // reads them.
        c.call = [out, receiver](qivra_device_t *d) { return qivra_send_custom_command(d, 77, request, 3, receiver, out.get()); };
        // Three refusals are expected: null data, a size of 0 with valid data, and a null
        // receiver.
        c.null_arguments = {
            [receiver](qivra_device_t *d) { return qivra_send_custom_command(d, 77, nullptr, 3, receiver, nullptr); },
            [receiver](qivra_device_t *d) { return qivra_send_custom_command(d, 77, request, 0, receiver, nullptr); },
            [](qivra_device_t *d) { return qivra_send_custom_command(d, 77, request, 3, nullptr, nullptr); }};
        // The scripted runtime answers the custom command with these two bytes.
        c.model = [](fakeprp::device_model &m) { m.custom_answer = {9, 8}; };
        // The sent command must carry id 77 and exactly the three request bytes.
        c.request = [](const prp_message_t &m) {
            ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
            ASSERT_EQ(m.command_request.command, PRP_COMMAND_ENUM_CUSTOM_COMMAND);
            const auto &sent = m.command_request.request.custom_command;
            EXPECT_EQ(sent.custom_command_id, 77u);
            ASSERT_EQ(sent.data.size, 3u);
            EXPECT_EQ(std::memcmp(sent.data.data, request, 3), 0);
        };
        c.output = [](output_t &o) {
            // The size the receiver stored comes first, read back as one uint32_t.
            EXPECT_EQ(*o.as<uint32_t>(), 2u);
            EXPECT_EQ(o.bytes[4], 9);
            EXPECT_EQ(o.bytes[5], 8);
        };
        r.push_back(c);
    }
    {
        // Ungated. Besides a null output, an out-of-range id cast from -1 counts as a bad
        // argument.
        row_case c = row("qivra_internal_capability_supported", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) {
                              return qivra_internal_capability_supported(d, QIVRA_INTERNAL_CAPABILITY_POWER_SAVE, nullptr);
                          },
                          [](qivra_device_t *d) {
                              qivra_supported_t s;
                              return qivra_internal_capability_supported(d, qivra_internal_capability_t(-1), &s);
                          }});
        auto out = c.out;
        c.call = [out](qivra_device_t *d) {
            // Face id must answer supported under the default open.
            return qivra_internal_capability_supported(d, QIVRA_INTERNAL_CAPABILITY_FACE_ID, out->as<qivra_supported_t>());
        };
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<qivra_supported_t>(), QIVRA_SUPPORTED); };
        r.push_back(c);
    }
    {
        // Same shape as the capability row, for the internal stream query.
        row_case c = row("qivra_internal_stream_supported", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) {
                              return qivra_internal_stream_supported(d, QIVRA_INTERNAL_STREAM_CUSTOM, nullptr);
                          },
                          [](qivra_device_t *d) {
                              qivra_supported_t s;
                              return qivra_internal_stream_supported(d, qivra_internal_stream_t(-1), &s);
                          }});
        auto out = c.out;
        c.call = [out](qivra_device_t *d) {
            return qivra_internal_stream_supported(d, QIVRA_INTERNAL_STREAM_IMAGE_COLLECTION, out->as<qivra_supported_t>());
        };
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<qivra_supported_t>(), QIVRA_SUPPORTED); };
        r.push_back(c);
    }
}

void retrieval_rows(std::vector<row_case> &r) {
    {
        row_case c = row("qivra_logs_retrieve", gate_kind::gated, nullptr,
                         {[](qivra_device_t *d) { return qivra_logs_retrieve(d, nullptr, nullptr); }});
        auto out = c.out;
        // Appends "name:size;" for each entry. The first call still finds the mark byte at
        // bytes[0] and writes from offset 0; later calls append at the end of the text so far.
        // Logs of 3 and 1 bytes give "pr_log0.txt:3;pr_log1.txt:1;".
        auto receiver = [](const qivra_log_file_entry_t *entry, void *user) {
            auto *o = static_cast<output_t *>(user);
            const size_t at = o->bytes[0] == output_t::mark ? 0 : std::strlen(reinterpret_cast<char *>(o->bytes.data()));
            // Each entry's text is limited to 64 bytes from where it starts.
            std::snprintf(reinterpret_cast<char *>(o->bytes.data()) + at, 64, "%s:%u;", entry->name, entry->size);
        };
        c.call = [out, receiver](qivra_device_t *d) { return qivra_logs_retrieve(d, receiver, out.get()); };
        c.model = [](fakeprp::device_model &m) { m.logs = {{"pr_log0.txt", {1, 2, 3}}, {"pr_log1.txt", {4}}}; };
        // The logs retrieval is a command sent with 0 as its argument.
        c.request = command_sent(PRP_COMMAND_ENUM_LOGS_RETRIEVE, 0);
        c.output = [](output_t &o) {
            EXPECT_STREQ(reinterpret_cast<char *>(o.bytes.data()), "pr_log0.txt:3;pr_log1.txt:1;") << "in response order";
        };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_diagnostic_images_retrieve", gate_kind::gated, nullptr,
                         {[](qivra_device_t *d) { return qivra_diagnostic_images_retrieve(d, nullptr, nullptr); }});
        auto out = c.out;
        // This receiver gets the count and all entries in one call and formats the count and the
        // first two entries.
        auto receiver = [](int32_t count, const qivra_diagnostic_image_entry_t *entries, void *user) {
            auto *o = static_cast<output_t *>(user);
            std::snprintf(reinterpret_cast<char *>(o->bytes.data()), 128, "%d %s:%u %s:%u", count, entries[0].file_type,
                          entries[0].size, entries[1].file_type, entries[1].size);
        };
        c.call = [out, receiver](qivra_device_t *d) { return qivra_diagnostic_images_retrieve(d, receiver, out.get()); };
        // An 11-character name and a short one. The sizes the receiver reports are the byte
        // counts, 2 and 3.
        c.model = [](fakeprp::device_model &m) { m.images = {{"abcdefghijk", {1, 2}}, {"png", {5, 6, 7}}}; };
        c.request = command_sent(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, 0);
        c.output = [](output_t &o) {
            // "abcdefghijk" comes out as "abcdefghi", while "png" fits whole.
            EXPECT_STREQ(reinterpret_cast<char *>(o.bytes.data()), "2 abcdefghi:2 png:3") << "names cut to 9";
        };
        r.push_back(c);
    }
    {
        // The public record is larger than the row's output: the call writes to its own and the
        // row's output mirrors the record's first bytes (which every success writes).
        row_case c = row("qivra_hardware_configuration_get", gate_kind::gated, nullptr,
                         {[](qivra_device_t *d) { return qivra_hardware_configuration_get(d, nullptr); }});
        auto out = c.out;
        // Held in a shared_ptr so that the call lambda and the output lambda both see the same
        // full record.
        auto whole = std::make_shared<qivra_hardware_configuration_t>();
        c.call = [out, whole](qivra_device_t *d) {
            // Every byte is set to the mark first, so fields the conversion leaves unwritten keep
            // a visible pattern.
            std::memset(whole.get(), output_t::mark, sizeof *whole);
            const qivra_error_t e = qivra_hardware_configuration_get(d, whole.get());
            // Only the record's leading bytes, as many as the row's output holds, are copied for
            // the shared steps to compare.
            std::memcpy(out->bytes.data(), whole.get(), out->bytes.size());
            return e;
        };
        c.model = [](fakeprp::device_model &m) {
            // One camera with scattered fields set. The output check shows where each lands: a at
            // entry_id, d[0] at coefficients[0], e[14] at coefficients[17], values[1] at items[1],
            // k at tail_values[6], points[0][2] at triples[0][2].
            auto &hw = m.properties[PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION].hardware_configuration;
            hw = {};
            hw.camera_count = 1;
            hw.cameras[0].a = 12;
            hw.cameras[0].d[0] = 1.5;
            hw.cameras[0].e[14] = 2.5;
            hw.cameras[0].value_count = 2;
            hw.cameras[0].values[1] = 3.0;
            hw.cameras[0].k = 4.5;
            hw.point_count = 1;
            hw.points[0][2] = 6.5;
            // A last_value of 2 becomes a final_value of 1; the HardwareConfiguration test below
            // pins more of this mapping.
            hw.last_value = 2;
        };
        c.request = property_get(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION);
        c.output = [whole](output_t &) {
            const qivra_hardware_configuration_t &hw = *whole;
            EXPECT_EQ(hw.entry_count, 1);
            EXPECT_EQ(hw.entries[0].entry_id, 12u);
            EXPECT_EQ(hw.entries[0].coefficients[0], 1.5);
            EXPECT_EQ(hw.entries[0].coefficients[17], 2.5);
            EXPECT_EQ(hw.entries[0].item_count, 2);
            double item = 0;
            // Items are 64-bit integers in the public record (they are compared with an integer
            // pattern further down), so the double is read back through memcpy to check the bits.
            std::memcpy(&item, &hw.entries[0].items[1], sizeof item);
            EXPECT_EQ(item, 3.0) << "items are handed on bit for bit";
            EXPECT_EQ(hw.entries[0].tail_values[6], 4.5);
            EXPECT_EQ(hw.triple_count, 1);
            EXPECT_EQ(hw.triples[0][2], 6.5);
            EXPECT_EQ(hw.final_value, 1u);
        };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_get_face_id_state", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) { return qivra_get_face_id_state(d, nullptr); }});
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_face_id_state(d, out->as<qivra_face_id_state_t>()); };
        // The runtime's state word 3 must come back as ENROLLING, and the value 99 unchanged.
        c.model = [](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_FACE_ID_STATE].face_id_state = {3, 99}; };
        c.request = property_get(PRP_PROPERTY_ENUM_FACE_ID_STATE);
        c.output = [](output_t &o) {
            EXPECT_EQ(o.as<qivra_face_id_state_t>()->state, uint32_t(QIVRA_FACE_ID_STATE_ENROLLING));
            EXPECT_EQ(o.as<qivra_face_id_state_t>()->value, 99u);
        };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_get_face_id_parameters", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) { return qivra_get_face_id_parameters(d, nullptr); }});
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_face_id_parameters(d, out->as<uint32_t>()); };
        // The parameters word travels through unchanged.
        c.model = [](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS].face_id_parameters = 0xBEEF; };
        c.request = property_get(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS);
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<uint32_t>(), 0xBEEFu); };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_set_face_id_parameters", gate_kind::ungated,
                         [](qivra_device_t *d) {
                             // The word is read through the pointer and must appear in the set
                             // request's face_id_parameters unchanged.
                             const uint32_t word = 0x1234;
                             return qivra_set_face_id_parameters(d, &word);
                         },
                         {[](qivra_device_t *d) { return qivra_set_face_id_parameters(d, nullptr); }});
        c.request = [](const prp_message_t &m) {
            ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
            EXPECT_EQ(m.property_set_request.property, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS);
            EXPECT_EQ(m.property_set_request.value.face_id_parameters, 0x1234u);
        };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_get_combined_gaze_hid_track_box", gate_kind::ungated, nullptr,
                         {[](qivra_device_t *d) { return qivra_get_combined_gaze_hid_track_box(d, nullptr); }});
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_combined_gaze_hid_track_box(d, out->as<qivra_track_box_t>()); };
        c.model = [](fakeprp::device_model &m) {
            auto &box = m.properties[PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE].track_box_combined_gaze;
            // Each corner k, axis a holds 10·k + a, so every float's position shows in its value:
            // corner 1's y is 11, corner 7's z is 72.
            for (int k = 0; k < 8; ++k)
                for (int a = 0; a < 3; ++a)
                    box.corners[k][a] = float(10 * k + a);
        };
        c.request = property_get(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE);
        c.output = [](output_t &o) {
            const auto *box = o.as<qivra_track_box_t>();
            EXPECT_EQ(box->front_upper_right.x, 0.0f);
            EXPECT_EQ(box->front_upper_left.y, 11.0f);
            // front_upper_right is corner 0 and back_lower_right corner 7, so the 24 floats are
            // copied in order.
            EXPECT_EQ(box->back_lower_right.z, 72.0f) << "24 floats in order";
        };
        r.push_back(c);
    }
    {
        row_case c = row("qivra_face_id_enroll", gate_kind::ungated, nullptr);
        auto out = c.out;
        // Static so that the captureless null-argument variant can take its address.
        static const qivra_face_id_enroll_request_t request{5};
        c.call = [out](qivra_device_t *d) { return qivra_face_id_enroll(d, &request, out->as<qivra_face_id_enroll_result_t>()); };
        c.null_arguments = {[out](qivra_device_t *d) { return qivra_face_id_enroll(d, nullptr, out->as<qivra_face_id_enroll_result_t>()); },
                            [](qivra_device_t *d) { return qivra_face_id_enroll(d, &request, nullptr); }};
        // Status 3 from the runtime must map to MULTIPLE_FACES.
        c.model = [](fakeprp::device_model &m) { m.face_id_enroll_status = 3; };
        // The request's value 5 must travel as the enroll command's argument.
        c.request = command_sent(PRP_COMMAND_ENUM_FACE_ID_ENROLL, 5);
        c.output = [](output_t &o) {
            EXPECT_EQ(*o.as<qivra_face_id_enroll_result_t>(), QIVRA_FACE_ID_ENROLL_RESULT_MULTIPLE_FACES);
        };
        r.push_back(c);
    }
    {
        // Static so that the captureless call lambdas can take its address; its 6 must appear as
        // the clear command's argument.
        static const qivra_face_id_enroll_request_t request{6};
        row_case c = row("qivra_face_id_enroll_clear", gate_kind::ungated,
                         [](qivra_device_t *d) { return qivra_face_id_enroll_clear(d, &request); },
                         {[](qivra_device_t *d) { return qivra_face_id_enroll_clear(d, nullptr); }});
        c.request = command_sent(PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, 6);
        r.push_back(c);
    }
    // Face id subscriptions are property notifications. The start and stop requests name the
    // property instead of a stream, and the rows are ungated.
    auto notification_pair = [&](const std::string &name, call_fn subscribe, call_fn null_callback,
                                 call_fn unsubscribe, prp_property_enum_t property) {
        subscription_pair(r, unit, name, gate_kind::ungated, subscribe, null_callback, unsubscribe,
                          PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP,
                          property);
    };
    notification_pair(
        "qivra_face_id_state",
        [](qivra_device_t *d) { return qivra_face_id_state_subscribe(d, [](const qivra_face_id_state_t *, void *) {}, nullptr); },
        [](qivra_device_t *d) { return qivra_face_id_state_subscribe(d, nullptr, nullptr); }, qivra_face_id_state_unsubscribe,
        PRP_PROPERTY_ENUM_FACE_ID_STATE);
    notification_pair(
        "qivra_face_id_parameters",
        [](qivra_device_t *d) { return qivra_face_id_parameters_subscribe(d, [](const uint32_t *, void *) {}, nullptr); },
        [](qivra_device_t *d) { return qivra_face_id_parameters_subscribe(d, nullptr, nullptr); },
        qivra_face_id_parameters_unsubscribe, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS);
}

// Gathers every row in a fixed order. That order is the order of the parameterized test instances.
std::vector<row_case> rows() {
    std::vector<row_case> r;
    legacy_rows(r);
    switch_rows(r);
    stream_rows(r);
    query_rows(r);
    retrieval_rows(r);
    return r;
}

// Runs one row through the shared steps on the fixture's device, handing over the fixture's
// failure helper for building expected lines.
TEST_P(FamilyRows, FollowsThePattern) { run_row_case(d, GetParam(), [this](const char *e, unsigned c) { return failure(e, c); }); }

// Each instance is named by row_name from its row.
INSTANTIATE_TEST_SUITE_P(Internal, FamilyRows, ::testing::ValuesIn(rows()), row_name);

// Fixture for the tests below. Each test opens d itself, and TearDown closes it whatever the test
// did.
struct Internal : ::testing::Test {
    family_device d;
    void TearDown() override { d.close(); }
};

// Capability answers come from the lists of the connect answer alone.
TEST_F(Internal, CapabilitiesNeedEveryEntryTheyNameAndUnknownIdsAreNever) {
    // Opens against a connect answer with just these commands and these readable and writable
    // properties.
    d.open([](prp_command_device_connect_response_t &r) {
        // Face id with both commands and the parameters settable, but only the state readable;
        // no command 21, 25 and no property 2 or 3 settable.
        r.command_count = 2;
        r.commands[0] = PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR;
        r.commands[1] = PRP_COMMAND_ENUM_FACE_ID_ENROLL;
        r.writable_properties.count = 1;
        r.writable_properties.ids[0] = PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS;
        r.readable_properties.count = 1;
        r.readable_properties.ids[0] = PRP_PROPERTY_ENUM_FACE_ID_STATE;
    });
    // Each of these ids names something that is absent from that connect answer. All of them
    // answer NO_ERROR with NOT_SUPPORTED.
    for (int id : {1, 2, 3, 4, 5, 9}) {
        // Preset to SUPPORTED, so a call that left the output untouched would fail the check
        // below.
        qivra_supported_t s = QIVRA_SUPPORTED;
        EXPECT_EQ(qivra_internal_capability_supported(d.device, qivra_internal_capability_t(id), &s), QIVRA_ERROR_NO_ERROR) << id;
        EXPECT_EQ(s, QIVRA_NOT_SUPPORTED) << id;
    }
    // Answering "not supported" leaves no log line.
    EXPECT_TRUE(d.lines().empty());
    qivra_supported_t s = QIVRA_SUPPORTED;
    // Eyeball center answers with the NOT_SUPPORTED error itself and one line with code 3, unlike
    // the ids above.
    EXPECT_EQ(qivra_internal_capability_supported(d.device, QIVRA_INTERNAL_CAPABILITY_EYEBALL_CENTER, &s),
              QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_NOT_SUPPORTED", 3, "qivra_internal_capability_supported")));
    s = QIVRA_SUPPORTED;
    // An unknown id is a bad argument and leaves s as it was.
    EXPECT_EQ(qivra_internal_capability_supported(d.device, qivra_internal_capability_t(-1), &s),
              QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(s, QIVRA_SUPPORTED) << "untouched";
    // No request reached the runtime: every answer here came from the stored connect answer.
    EXPECT_TRUE(d.requests().empty());
}

// What only an older tracker served in-process can answer still leaves a defined output on a
// runtime device: "not supported" in the answer, an all-zero track box, whatever was there.
TEST_F(Internal, LegacyOnlyQueriesOnARuntimeDeviceLeaveADefinedOutput) {
    d.open();
    qivra_supported_t supported = QIVRA_SUPPORTED;
    EXPECT_EQ(qivra_internal_capability_supported(d.device, QIVRA_INTERNAL_CAPABILITY_EYEBALL_CENTER, &supported),
              QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(supported, QIVRA_NOT_SUPPORTED);
    qivra_track_box_t box;
    // Filled with a non-zero byte, so the zeroing the call must do is visible.
    std::memset(&box, 0x5a, sizeof box);
    EXPECT_EQ(qivra_get_track_box(d.device, &box), QIVRA_ERROR_NOT_SUPPORTED);
    const qivra_track_box_t zero{};
    EXPECT_EQ(std::memcmp(&box, &zero, sizeof box), 0) << "the box is zeroed";
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(Internal, UnsupportedSettersAnswerWithoutTheDevice) {
    d.open();
    const qivra_display_info_t info{};
    // Even under the callback mark, the unsupported setter answers NOT_SUPPORTED rather than
    // CALLBACK_IN_PROGRESS.
    set_callback_in_progress(d.api, true);
    EXPECT_EQ(qivra_set_display_info(d.device, &info), QIVRA_ERROR_NOT_SUPPORTED);
    set_callback_in_progress(d.api, false);
    EXPECT_TRUE(d.lines().empty()) << "answered without a line";
    // A null argument still counts as an invalid parameter, with a line carrying code 8.
    EXPECT_EQ(qivra_set_display_info(d.device, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_INVALID_PARAMETER", 8, "qivra_set_display_info")));
    EXPECT_EQ(qivra_set_display_info(nullptr, &info), QIVRA_ERROR_INVALID_PARAMETER);
    // This setter takes the API handle, not a device. It answers NOT_SUPPORTED with a line, and
    // with a null handle it still answers NOT_SUPPORTED.
    EXPECT_EQ(qivra_set_fw_upgrade_allowed(d.api, 1), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_NOT_SUPPORTED", 3, "qivra_set_fw_upgrade_allowed")));
    EXPECT_EQ(qivra_set_fw_upgrade_allowed(nullptr, 1), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(Internal, DeviceInfoTextsMustFitWhole) {
    d.open();
    // A text that fills its whole field, as the stored answer would hold it.
    auto &stored = d.device->connect_response.device_info_internal;
    std::strcpy(stored.platform_type, "platform");
    // No terminator fits in sub_platform_type, so the text cannot be copied whole.
    std::memset(stored.sub_platform_type, 's', sizeof stored.sub_platform_type);
    qivra_device_info_internal_t info;
    std::memset(&info, 0x5A, sizeof info);
    // The call fails as INTERNAL instead of copying a cut text.
    EXPECT_EQ(qivra_get_device_info_internal(d.device, &info), QIVRA_ERROR_INTERNAL);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_INTERNAL", 1, "qivra_get_device_info_internal")));
    EXPECT_EQ(info.platform_type[0], 0x5A) << "nothing written";
}

// Collects the ids of delivered custom stream packages, in delivery order.
struct custom_sink {
    std::vector<uint32_t> ids;
};

// A named function rather than a lambda, so that several tests can subscribe with it.
void custom_callback(const qivra_custom_stream_data_t *data, void *user) {
    static_cast<custom_sink *>(user)->ids.push_back(data->custom_stream_id);
}

TEST_F(Internal, CustomStreamListHolds256UniqueIdsAndRemovesBySwap) {
    d.open();
    custom_sink sink;
    // Ids 1000 to 1255 fill all 256 places in the list.
    for (uint32_t id = 1000; id < 1000 + 256; ++id)
        ASSERT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, id, &sink), QIVRA_ERROR_NO_ERROR) << id;
    // The lines and requests of the 256 subscribes are set aside, so the checks below see only
    // what the refusals produce.
    d.lines();
    d.forget_requests();
    // A new id in a full list is refused with code 17.
    EXPECT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 5, &sink), QIVRA_ERROR_TOO_MANY_SUBSCRIBERS);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_TOO_MANY_SUBSCRIBERS", 17, "qivra_custom_stream_subscribe")));
    // 1100 is already in the list, so the repeat check answers before the full-list check.
    EXPECT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 1100, &sink), QIVRA_ERROR_ALREADY_SUBSCRIBED)
        << "a known id is a repeat even in a full list";
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_ALREADY_SUBSCRIBED", 11, "qivra_custom_stream_subscribe")));
    // Id 5 was never added, so unsubscribing it is refused.
    EXPECT_EQ(qivra_custom_stream_unsubscribe(d.device, 5), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_TRUE(d.one_line(line_of("QIVRA_ERROR_NOT_SUBSCRIBED", 12, "qivra_custom_stream_unsubscribe")));
    EXPECT_TRUE(d.requests().empty()) << "refusals send nothing";

    // The first entry goes; the last takes its place.
    ASSERT_EQ(qivra_custom_stream_unsubscribe(d.device, 1000), QIVRA_ERROR_NO_ERROR);
    // Removing index 0 moves the last entry, 1255, into its place. Index 254 keeps 1254 and the
    // count drops to 255.
    EXPECT_EQ(d.device->custom_stream_count, 255u);
    EXPECT_EQ(d.device->custom_streams[0].custom_stream_id, 1255u);
    EXPECT_EQ(d.device->custom_streams[254].custom_stream_id, 1254u);
    ASSERT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 5, &sink), QIVRA_ERROR_NO_ERROR)
        << "room again";

    // Delivery finds an entry by its id wherever it stands.
    prp_message_t package = callback_deadlock::package_of(PRP_STREAM_ENUM_CUSTOM);
    package.stream_package.data.custom.custom_stream_id = 1255;
    // A package for 1255, which now sits at index 0 after the swap.
    d.server->push({package});
    // Waits and processes until the callback has run or five seconds have passed, so a lost
    // delivery fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink.ids.empty() && std::chrono::steady_clock::now() < deadline) {
        qivra_wait_for_callbacks(1, &d.device);
        qivra_device_process_callbacks(d.device);
    }
    // Exactly one delivery, with the id that was pushed.
    EXPECT_EQ(sink.ids, std::vector<uint32_t>{1255});
}

TEST_F(Internal, CustomSubscribeRefusedByTheRuntimeKeepsNothingAndWhileDownKeepsTheEntry) {
    d.open();
    // Every request now gets the NOT_AVAILABLE error, so the start is refused.
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_AVAILABLE}; });
    EXPECT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 8, nullptr), QIVRA_ERROR_NOT_AVAILABLE);
    // A refused start leaves no list entry behind.
    EXPECT_EQ(d.device->custom_stream_count, 0u);
    d.set_script(nullptr);
    // With the scripted runtime back to its defaults and its clients dropped, subscribing still
    // succeeds and keeps the entry for a later start.
    d.server->drop_clients();
    EXPECT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 8, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(d.device->custom_stream_count, 1u);
    // A fixed-slot subscription behaves the same way while the connection is down: its slot is
    // taken.
    EXPECT_EQ(qivra_image_collection_subscribe(d.device, [](const qivra_image_collection_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(qivra_device::slot_taken(d.device, qivra_device::SLOT_IMAGE_COLLECTION));
}

TEST_F(Internal, EmptyRetrievalsCallTheLogsReceiverNeverAndTheImagesReceiverOnce) {
    d.open();
    // image_count starts at -1, so a receiver call reporting 0 is told apart from no call.
    int log_calls = 0, image_calls = 0, image_count = -1;
    EXPECT_EQ(qivra_logs_retrieve(
                  d.device, [](const qivra_log_file_entry_t *, void *user) { ++*static_cast<int *>(user); }, &log_calls),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(log_calls, 0);
    // Gathers both counters behind one pointer, so the captureless receiver can reach them through
    // user.
    struct images_seen {
        int *calls, *count;
    } seen{&image_calls, &image_count};
    EXPECT_EQ(qivra_diagnostic_images_retrieve(
                  d.device,
                  [](int32_t count, const qivra_diagnostic_image_entry_t *, void *user) {
                      auto *s = static_cast<images_seen *>(user);
                      ++*s->calls;
                      *s->count = count;
                  },
                  &seen),
              QIVRA_ERROR_NO_ERROR);
    // The images receiver runs once with a count of 0, even though there are no images.
    EXPECT_EQ(image_calls, 1);
    EXPECT_EQ(image_count, 0);
}

// Receivers run inside the call: the logs receiver under the callback mark (no API call of the
// context), the custom command receiver under the API mutex (no call on the same device, which
// would lock that mutex again). Neither may hang.
TEST_F(Internal, CallsFromReceiversAreRefusedInsteadOfHanging) {
    d.open();
    d.server->edit([](fakeprp::device_model &m) {
        // One log and a one-byte custom answer, so each receiver runs once.
        m.logs = {{"one", {1}}};
        m.custom_answer = {1};
    });
    // Fields start at values other than the expected ones, so a receiver that never ran fails the
    // checks.
    struct probe_t {
        qivra_device_t *device;
        qivra_error_t same_device = QIVRA_ERROR_NO_ERROR;
        qivra_error_t custom_stream = QIVRA_ERROR_NO_ERROR;
        qivra_error_t other_thread = QIVRA_ERROR_INTERNAL;
        std::thread other{};
    } logs{d.device}, custom{d.device};
    qivra_test::run_both_or_exit(
        [&] {
            EXPECT_EQ(qivra_logs_retrieve(
                          d.device,
                          [](const qivra_log_file_entry_t *, void *user) {
                              auto *p = static_cast<probe_t *>(user);
                              qivra_supported_t s;
                              p->same_device = qivra_internal_stream_supported(p->device, QIVRA_INTERNAL_STREAM_CUSTOM, &s);
                          },
                          &logs),
                      QIVRA_ERROR_NO_ERROR);
            const uint8_t request = 1;
            EXPECT_EQ(qivra_send_custom_command(
                          d.device, 1, &request, 1,
                          [](const void *, uint32_t, void *user) {
                              auto *p = static_cast<probe_t *>(user);
                              qivra_supported_t s;
                              p->same_device = qivra_internal_stream_supported(p->device, QIVRA_INTERNAL_STREAM_CUSTOM, &s);
                              // Id 3 was never subscribed. Getting CALLBACK_IN_PROGRESS rather
                              // than NOT_SUBSCRIBED shows that the refusal is decided first.
                              p->custom_stream = qivra_custom_stream_unsubscribe(p->device, 3);
                              // Another thread is not inside the receiver: it waits its turn.
                              p->other = std::thread([p] { p->other_thread = qivra_custom_stream_unsubscribe(p->device, 3); });
                          },
                          &custom),
                      QIVRA_ERROR_NO_ERROR);
            // Joined only after the custom command returned, so the other thread can get its turn
            // once the call releases the device.
            custom.other.join();
        },
        [] {}, "API calls from inside retrieval and custom command receivers");
    EXPECT_EQ(logs.same_device, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(custom.same_device, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(custom.custom_stream, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // The other thread's call ran normally: id 3 is simply not subscribed.
    EXPECT_EQ(custom.other_thread, QIVRA_ERROR_NOT_SUBSCRIBED);
    // The mark is gone once the call returned.
    qivra_supported_t s;
    EXPECT_EQ(qivra_internal_stream_supported(d.device, QIVRA_INTERNAL_STREAM_CUSTOM, &s), QIVRA_ERROR_NO_ERROR);
}

// A custom stream callback unsubscribes while another thread holds the API mutex and waits for
// the callback mutex that delivery holds: the callback is refused at once.
TEST_F(Internal, CustomUnsubscribeFromACallbackDoesNotWaitForTheApiMutex) {
    d.open();
    struct probe_t {
        qivra_device_t *device;
        // Atomic because pump_beside watches it from another thread while the callback sets it.
        std::atomic<bool> in_callback{false};
        qivra_error_t unsubscribe = QIVRA_ERROR_NO_ERROR;
    } probe{d.device};
    auto callback = [](const qivra_custom_stream_data_t *data, void *user) {
        auto *p = static_cast<probe_t *>(user);
        p->in_callback = true;
        // Stalls the callback until another thread holds the API mutex, so the unsubscribe below
        // meets that contention.
        callback_deadlock::wait_for_api_mutex_holder(p->device);
        p->unsubscribe = qivra_custom_stream_unsubscribe(p->device, data->custom_stream_id);
    };
    ASSERT_EQ(qivra_custom_stream_subscribe(d.device, callback, 3, &probe), QIVRA_ERROR_NO_ERROR);
    prp_message_t package = callback_deadlock::package_of(PRP_STREAM_ENUM_CUSTOM);
    package.stream_package.data.custom.custom_stream_id = 3;
    d.server->push({package});
    // Pumps delivery while a custom subscribe of id 4 runs beside it. That subscribe must still
    // succeed once the callback has been refused.
    callback_deadlock::pump_beside(
        d.device, probe.in_callback,
        [&] { EXPECT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 4, nullptr), QIVRA_ERROR_NO_ERROR); },
        "custom stream unsubscribe from a callback beside a custom subscribe");
    EXPECT_EQ(probe.unsubscribe, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
}

TEST_F(Internal, FaceIdInitialValueIsDeliveredOnceOrDroppedByUnsubscribe) {
    d.open();
    d.server->edit([](fakeprp::device_model &m) {
        // The state word 4 must arrive as IDENTIFYING with value 7, and the parameters hold 11.
        m.properties[PRP_PROPERTY_ENUM_FACE_ID_STATE].face_id_state = {4, 7};
        m.properties[PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS].face_id_parameters = 11;
    });
    struct seen_t {
        std::vector<qivra_face_id_state_t> states;
        std::vector<uint32_t> parameters;
    } seen;
    auto state_cb = [](const qivra_face_id_state_t *s, void *user) { static_cast<seen_t *>(user)->states.push_back(*s); };
    auto parameters_cb = [](const uint32_t *p, void *user) { static_cast<seen_t *>(user)->parameters.push_back(*p); };
    ASSERT_EQ(qivra_face_id_state_subscribe(d.device, state_cb, &seen), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_face_id_parameters_subscribe(d.device, parameters_cb, &seen), QIVRA_ERROR_NO_ERROR);
    // The parameters subscription ends before any processing, so its buffered initial value must
    // be dropped.
    ASSERT_EQ(qivra_face_id_parameters_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
    // Processing twice shows that the initial state is delivered once and not on every pass.
    ASSERT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(seen.states.size(), 1u);
    EXPECT_EQ(seen.states[0].state, uint32_t(QIVRA_FACE_ID_STATE_IDENTIFYING));
    EXPECT_EQ(seen.states[0].value, 7u);
    EXPECT_TRUE(seen.parameters.empty()) << "the buffered value went with the subscription";

    // A runtime without face identification refuses the start: its error, and no slot.
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_SUPPORTED}; });
    EXPECT_EQ(qivra_face_id_parameters_subscribe(d.device, parameters_cb, &seen), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(qivra_device::slot_taken(d.device, qivra_device::SLOT_FACE_ID_PARAMETERS));
    // Restores the default script for the rest of the test and for TearDown.
    d.set_script(nullptr);
}

// Every subscription of the family lands in its own slot or list entry, so that a reconnect
// starts exactly its stream again.
TEST_F(Internal, ReconnectStartsEverySubscriptionAgain) {
    d.open();
    ASSERT_EQ(qivra_image_collection_subscribe(d.device, [](const qivra_image_collection_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_low_frequency_head_position_subscribe(d.device, [](const qivra_low_frequency_head_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_multiple_faces_position_subscribe(d.device, [](const qivra_multiple_faces_position_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_diagnostics_image_subscribe(d.device, [](const qivra_diagnostics_image_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_face_id_parameters_subscribe(d.device, [](const uint32_t *, void *) {}, nullptr), QIVRA_ERROR_NO_ERROR);
    // Two custom ids; 12 is removed again, so only 13 may be started after the reconnect.
    ASSERT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 12, nullptr), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_custom_stream_subscribe(d.device, custom_callback, 13, nullptr), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_custom_stream_unsubscribe(d.device, 12), QIVRA_ERROR_NO_ERROR);
    // Only requests sent by the reconnect are collected below.
    d.forget_requests();
    ASSERT_EQ(qivra_device_reconnect(d.device), QIVRA_ERROR_NO_ERROR);
    std::vector<std::pair<int, uint32_t>> started;
    // Keeps every command except the connect itself. The first four bytes of each request identify
    // what was started: the stream, the property or the custom id.
    for (const prp_message_t &m : d.requests()) {
        if (m.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST || m.command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT)
            continue;
        uint32_t first = 0;
        std::memcpy(&first, &m.command_request.request, sizeof first);
        started.push_back({m.command_request.command, first});
    }
    // Both sides are sorted, because the test does not fix the order of the restarts.
    std::sort(started.begin(), started.end());
    const std::vector<std::pair<int, uint32_t>> expected = {
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_IMAGE_COLLECTION},
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION},
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION},
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS},
        {PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 13},
    };
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(started, sorted);
}

TEST_F(Internal, FaceIdWordsMapAndUnknownOnesFallBack) {
    d.open();
    const struct {
        uint32_t prp_state, state;
    } states[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {0xFFFFFFFF, 0}};
    for (const auto &s : states) {
        // The model is edited before each read, so each read sees that round's word; value 42 must
        // pass through unchanged.
        d.server->edit([&](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_FACE_ID_STATE].face_id_state = {s.prp_state, 42}; });
        qivra_face_id_state_t got{};
        ASSERT_EQ(qivra_get_face_id_state(d.device, &got), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(got.state, s.state) << s.prp_state;
        EXPECT_EQ(got.value, 42u);
    }
    const struct {
        uint32_t status;
        qivra_face_id_enroll_result_t result;
    } enrolments[] = {{1, QIVRA_FACE_ID_ENROLL_RESULT_SUCCESS},        {2, QIVRA_FACE_ID_ENROLL_RESULT_NO_FACE},
                      {3, QIVRA_FACE_ID_ENROLL_RESULT_MULTIPLE_FACES}, {4, QIVRA_FACE_ID_ENROLL_RESULT_TIMED_OUT},
                      {0, QIVRA_FACE_ID_ENROLL_RESULT_UNKNOWN},        {9, QIVRA_FACE_ID_ENROLL_RESULT_UNKNOWN}};
    for (const auto &e : enrolments)
        EXPECT_EQ(qivra_internal::face_id_enroll_result_from_prp(e.status), e.result) << e.status;
}

// Records no runtime sends through the codec: counts beyond the public record and outside the
// signed range, and final values the mapping does not know.
TEST(HardwareConfiguration, CountsAreCutToTheRecordAndUnknownFinalValuesGiveZero) {
    const struct {
        uint32_t entries, items, triples;
        int32_t last;
        int32_t want_entries, want_items, want_triples;
        uint32_t want_final;
    } cases[] = {
        {2, 64, 40, 0, 2, 64, 40, 0},
        {3, 65, 41, 1, 2, 64, 40, 0},
        {0xFFFFFFFF, 0x80000000, 0xFFFFFFF0, 3, 0, 0, 0, 2},
        {1, 0, 0, 4, 1, 0, 0, 0},
        {1, 1, 1, -1, 1, 1, 1, 0},
    };
    // Allocated once and reused for every case; the input is reset and the output refilled each
    // round.
    auto in = std::make_unique<prp_type_hardware_configuration_t>();
    auto out = std::make_unique<qivra_hardware_configuration_t>();
    for (const auto &c : cases) {
        *in = {};
        in->camera_count = c.entries;
        // Every camera gets the case's item count and values of 1.0, so whatever is copied up to
        // the cut is non-zero.
        for (auto &camera : in->cameras) {
            camera.value_count = c.items;
            for (double &v : camera.values)
                v = 1.0;
        }
        in->point_count = c.triples;
        in->last_value = c.last;
        // Fills the output with 0x77, so bytes the conversion does not write keep that pattern.
        std::memset(out.get(), 0x77, sizeof *out);
        qivra_internal::hardware_configuration_from_prp(*in, out.get());
        EXPECT_EQ(out->entry_count, c.want_entries) << c.entries;
        EXPECT_EQ(out->triple_count, c.want_triples) << c.triples;
        EXPECT_EQ(out->final_value, c.want_final) << c.last;
        // Every written entry carries the cut item count, e.g. 64 for an input of 65.
        for (int32_t e = 0; e < out->entry_count; ++e)
            EXPECT_EQ(out->entries[e].item_count, c.want_items) << c.items;
        if (out->entry_count < 2) {
            // With fewer than two entries, entry 1 keeps the fill pattern: the conversion writes
            // no entries past the count.
            EXPECT_EQ(out->entries[1].entry_id, 0x77777777u) << "entries beyond the count are not written";
        }
        if (out->entry_count > 0 && out->entries[0].item_count < 64) {
            // The item just past the count keeps the fill pattern, so items past the count are not
            // written.
            EXPECT_EQ(out->entries[0].items[out->entries[0].item_count], 0x7777777777777777u);
        }
    }
}

} // namespace
