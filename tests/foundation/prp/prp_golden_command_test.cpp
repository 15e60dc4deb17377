// Golden frames of property values, enumerations and command records, in both directions.
#include <gtest/gtest.h>

#include <string>

#include "prp_test_util.h"

using namespace prpt;

namespace {

// Notifications in this file use transaction id 3 and operation 2, matching notification_frame's
// root(3, 2).
prp_message_t notification(prp_property_enum_t property) {
    prp_message_t m = blank(3, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    m.property_notification.property = property;
    return m;
}

// The operation record holds only the property id, and value is the property's own record.
Bytes notification_frame(uint32_t property, const Rec &value) {
    return frame({root(3, 2), Rec{property}, value});
}

TEST(PrpGoldenProperty, GetRequestPrintedFrame) {
    prp_message_t m = blank(7, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    m.property_get_request.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    // Spelled out, the frame is: magic, body length 32, check word (32 XOR the magic), root {12,
    // id 7, op 5}, its extension word 4, property record {8, 9}, extension word 4 and the zero
    // terminator. 12 + 32 gives 44 bytes.
    const Bytes printed = {0x51, 0x50, 0x52, 0x50, 32, 0, 0, 0, 0x71, 0x50, 0x52, 0x50,
                           12, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0,
                           8, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(printed.size(), 44u);
    expect_golden(m, printed);
    // Matching the helper's output against the printed bytes ties frame() to a literal layout, and
    // the other golden frames rely on frame().
    expect_golden(m, frame({root(7, 5), Rec{9}}));
}

// Each value record must appear unchanged in all four operations that carry a value; only the
// operation record differs between them.
TEST(PrpGoldenProperty, EveryValueRecordInEachCarryingOperation) {
    struct Case {
        prp_property_enum_t property;
        std::function<void(prp_property_union_t &)> fill;
        Rec value;
    };
    std::vector<Case> cases = {
        {PRP_PROPERTY_ENUM_INVALID, [](auto &) {}, Rec{}},
        {PRP_PROPERTY_ENUM_DISPLAY_AREA,
         [](auto &u) {
             // The corners hold 1 to 3, 4 to 6 and 7 to 9, so the nine floats appear in corner
             // order.
             for (int k = 0; k < 3; ++k) {
                 u.display_area.top_left[k] = float(1 + k);
                 u.display_area.top_right[k] = float(4 + k);
                 u.display_area.bottom_left[k] = float(7 + k);
             }
         },
         Rec{F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9)}},
        {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, [](auto &u) { u.power_save_active = true; }, Rec{1}},
        {PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, [](auto &u) { u.remote_wake_active = false; }, Rec{0}},
        {PRP_PROPERTY_ENUM_DEVICE_PAUSED, [](auto &u) { u.device_paused = true; }, Rec{1}},
        {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, [](auto &u) { u.exclusive_mode = true; }, Rec{1}},
        {PRP_PROPERTY_ENUM_CALIBRATION_ID, [](auto &u) { u.calibration_id = 0xCAFE; }, Rec{0xCAFE}},
        {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, [](auto &u) { u.calibration_active = true; }, Rec{1}},
        {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](auto &u) { u.advanced_gaze_output_frequency = 120.0f; }, Rec{F(120.0f)}},
        {PRP_PROPERTY_ENUM_LENS_CONFIGURATION,
         [](auto &u) {
             for (int k = 0; k < 3; ++k) {
                 u.lens_configuration.first[k] = float(k) + 0.5f;
                 u.lens_configuration.second[k] = float(k) - 0.5f;
             }
         },
         Rec{F(0.5f), F(1.5f), F(2.5f), F(-0.5f), F(0.5f), F(1.5f)}},
        {PRP_PROPERTY_ENUM_USER_PRESENCE,
         [](auto &u) {
             // 64-bit values are written high word first, so 0x123456789A splits into 0x12 and
             // 0x3456789A.
             u.user_presence.timestamp_us = 0x123456789A;
             u.user_presence.status = 2;
         },
         Rec{0x12, 0x3456789A, 2}},
        {PRP_PROPERTY_ENUM_FACE_ID_STATE,
         [](auto &u) { u.face_id_state.state = 5, u.face_id_state.value = 6; }, Rec{5, 6}},
        {PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, [](auto &u) { u.face_id_parameters = 42; }, Rec{42}},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](auto &u) { u.enabled_eye = 2; }, Rec{2}},
    };
    Rec box;
    // box.add appends each float as a fixed-part word, 24 in all, matching corners[k / 3][k % 3]
    // row by row.
    for (int k = 0; k < 24; ++k) box.add({F(float(k) * 10)});
    cases.push_back({PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE,
                     [](auto &u) {
                         for (int k = 0; k < 24; ++k)
                             u.track_box_combined_gaze.corners[k / 3][k % 3] = float(k) * 10;
                     },
                     box});
    Rec name;
    // The record's single word is the offset that text() returns for the appended name.
    name.words = {name.text("Tracker One")};
    cases.push_back({PRP_PROPERTY_ENUM_DEVICE_NAME,
                     [](auto &u) { std::strcpy(u.device_name, "Tracker One"); }, name});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.property);
        prp_message_t m = notification(c.property);
        c.fill(m.property_notification.value);
        expect_golden(m, notification_frame(c.property, c.value));

        // A set request uses operation 3, with a record holding the property id.
        m = blank(4, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
        m.property_set_request.property = c.property;
        c.fill(m.property_set_request.value);
        expect_golden(m, frame({root(4, 3), Rec{uint32_t(c.property)}, c.value}));

        m = blank(5, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
        m.property_get_response.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
        m.property_get_response.property = c.property;
        c.fill(m.property_get_response.value);
        // A get response puts the error first: NOT_AVAILABLE is written as 11, followed by the
        // property.
        expect_golden(m, frame({root(5, 6), Rec{11, uint32_t(c.property)}, c.value}));

        // The response to a notification start has operation record {0, 5} (error, command), then
        // a record holding the property, then the value record.
        m = blank(6, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
        m.command_response.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START;
        m.command_response.response.property_notifications_start.property = c.property;
        c.fill(m.command_response.response.property_notifications_start.value);
        expect_golden(m, frame({root(6, 10), Rec{0, 5}, Rec{uint32_t(c.property)}, c.value}));
    }
}

// Every double takes the next value of v, so each one in the frame is distinct and a misplaced
// field changes the bytes.
TEST(PrpGoldenProperty, HardwareConfiguration) {
    prp_message_t m = notification(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION);
    auto &h = m.property_notification.value.hardware_configuration;
    h.camera_count = 2;
    h.point_count = 2;
    h.last_value = -7;
    double v = 1;
    Rec rec;
    std::vector<std::vector<uint32_t>> camera_words(2);
    std::vector<std::vector<uint32_t>> value_lists(2);
    // A double is written as two words, high half first.
    auto d = [](std::vector<uint32_t> &w, double x) { w.insert(w.end(), {hi(D(x)), lo(D(x))}); };
    for (int c = 0; c < 2; ++c) {
        auto &cam = h.cameras[c];
        auto &w = camera_words[c];
        cam.a = -1 - c, cam.b = 0.5f, cam.c = 1.5f;
        w.insert(w.end(), {uint32_t(cam.a), F(0.5f), F(1.5f)});
        for (double &x : cam.d) d(w, x = v++);
        for (double &x : cam.e) d(w, x = v++);
        cam.f = 10, cam.g = -11, cam.h = 12;
        // The two trailing zeros are placeholders for the value count and the value-list offset,
        // words 42 and 43 of the element, filled once the lists have offsets.
        w.insert(w.end(), {10, uint32_t(-11), 12, 0, 0}); // value list patched below
        cam.value_count = uint32_t(c + 1);
        for (uint32_t k = 0; k < cam.value_count; ++k) d(value_lists[c], cam.values[k] = v++);
        for (double &x : cam.i) d(w, x = v++);
        for (double &x : cam.j) d(w, x = v++);
        d(w, cam.k = v++);
        // 58 words make 232 bytes per camera element.
        ASSERT_EQ(w.size(), 58u);
    }
    std::vector<uint32_t> points;
    for (int p = 0; p < 2; ++p)
        for (double &x : h.points[p]) d(points, x = v++);
    // Element array, then each camera's value list, then the point array.
    uint32_t cameras_at = rec.here();
    uint32_t lists_at[2];
    for (auto &w : camera_words) rec.list(w);
    for (int c = 0; c < 2; ++c) lists_at[c] = rec.list(value_lists[c]);
    // rec.list copied the placeholder zeros, so the two words are rewritten byte by byte,
    // little-endian, inside ext. The index is the offset minus 4 plus the camera's 232-byte
    // stride.
    for (int c = 0; c < 2; ++c) {
        camera_words[c][42] = uint32_t(c + 1);
        camera_words[c][43] = lists_at[c];
        for (int k = 0; k < 2; ++k) // rewrite the two words inside the element array
            for (int b = 0; b < 4; ++b)
                rec.ext[cameras_at - 4 + c * 232 + (42 + k) * 4 + b] =
                    uint8_t(camera_words[c][42 + k] >> (8 * b));
    }
    uint32_t points_at = rec.list(points);
    // Camera count, camera array offset, point count, point array offset and last value.
    rec.words = {2, cameras_at, 2, points_at, uint32_t(-7)};
    expect_golden(m, notification_frame(12, rec));
}

TEST(PrpGoldenProperty, SetResponseAndRequestsWithoutValue) {
    prp_message_t m = blank(9, PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE);
    m.property_set_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    m.property_set_response.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    // NOT_SUPPORTED is written as 2, followed by property 1.
    expect_golden(m, frame({root(9, 4), Rec{2, 1}}));

    m = blank(9, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST);
    m.property_enumeration_request.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    expect_golden(m, frame({root(9, 7), Rec{9}}));

    m = blank(9, PRP_OPERATION_ENUM_INVALID_OPERATION);
    m.invalid_operation_id = 0xDEADBEEF;
    // An invalid operation's record holds the unknown id exactly as given.
    expect_golden(m, frame({root(9, 0), Rec{0xDEADBEEF}}));

    // An initialised message with only an id and the operation asks for property 0.
    m = blank(9, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    expect_golden(m, frame({root(9, 5), Rec{0}}));
}

TEST(PrpGoldenProperty, EnumerationResponse) {
    prp_message_t m = blank(8, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    auto &e = m.property_enumeration_response;
    e.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    e.value_count = 3;
    e.values[0].advanced_gaze_output_frequency = 30;
    e.values[1].advanced_gaze_output_frequency = 60;
    e.values[2].advanced_gaze_output_frequency = 120;
    // The operation record carries error 0, property 9 and count 3, and each value follows as its
    // own record.
    expect_golden(m, frame({root(8, 8), Rec{0, 9, 3}, Rec{F(30)}, Rec{F(60)}, Rec{F(120)}}));

    e.property = PRP_PROPERTY_ENUM_INVALID;
    e.value_count = 2;
    std::memset(e.values, 0, sizeof e.values);
    // With the invalid property every value record is empty, but one is still written for each
    // counted value.
    expect_golden(m, frame({root(8, 8), Rec{0, 0, 2}, Rec{}, Rec{}}));

    // 40 announced values: the first 32 are kept.
    std::vector<Rec> recs = {root(8, 8), Rec{0, 9, 40}};
    for (int k = 0; k < 40; ++k) recs.push_back(Rec{F(float(k))});
    prp_message_t d;
    ASSERT_EQ(decode(frame(recs), d), PRP_ERROR_NO_ERROR);
    // Of 40 announced values, 32 are kept, and values[31] holds 31, so the kept values are the
    // first ones.
    EXPECT_EQ(d.property_enumeration_response.value_count, 32);
    EXPECT_EQ(d.property_enumeration_response.values[31].advanced_gaze_output_frequency, 31.0f);
}

TEST(PrpGoldenCommand, RequestRecords) {
    static const char args[] = "--fast", path[] = "/usr/bin/app", blob[] = "xyz";
    auto request = [](prp_command_enum_t c) {
        prp_message_t m = blank(21, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        m.command_request.command = c;
        return m;
    };
    // Request frames use id 21 and operation 9, and the operation record is only the command id.
    auto framed = [](uint32_t c, const Rec &r) { return frame({root(21, 9), Rec{c}, r}); };

    prp_message_t m = request(PRP_COMMAND_ENUM_DEVICE_CONNECT);
    auto &dc = m.command_request.request.device_connect;
    dc.subscription_client_id = 5;
    dc.version_major = 1, dc.version_minor = 13, dc.version_revision = 15, dc.version_build = 0;
    dc.process_id = 4242;
    dc.arguments = {args, 6};
    dc.executable_path = {path, 12};
    Rec rec;
    // Binary data is appended to the extension before the words are set, because the record needs
    // the offsets that bytes() returns.
    uint32_t a = rec.bytes(args, 6), p = rec.bytes(path, 12);
    rec.words = {5, 0, 0, 0, 0, 1, 13, 15, 0, 6, a, 12, p, 4242};
    // The callback compares the binary fields of the decoded and original messages by content
    // through same_binary.
    expect_golden(m, framed(1, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.command_request.request.device_connect.arguments,
                    o.command_request.request.device_connect.arguments);
        same_binary(d.command_request.request.device_connect.executable_path,
                    o.command_request.request.device_connect.executable_path);
    });

    m = request(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
    m.command_request.request.custom_command.custom_command_id = 99;
    m.command_request.request.custom_command.data = {blob, 3};
    rec = Rec{};
    a = rec.bytes(blob, 3);
    // Custom command record: custom id, size, offset.
    rec.words = {99, 3, a};
    expect_golden(m, framed(2, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.command_request.request.custom_command.data,
                    o.command_request.request.custom_command.data);
    });

    m = request(PRP_COMMAND_ENUM_CALIBRATION_APPLY);
    m.command_request.request.calibration_apply.data = {blob, 3};
    rec = Rec{};
    a = rec.bytes(blob, 3);
    // Calibration data record: size and offset only.
    rec.words = {3, a};
    expect_golden(m, framed(18, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.command_request.request.calibration_apply.data,
                    o.command_request.request.calibration_apply.data);
    });

    // One-word records.
    struct OneWord {
        prp_command_enum_t command;
        uint32_t value;
    };
    // Commands whose record is a single word; the switch below stores the value in the member each
    // command uses.
    for (OneWord c : {OneWord{PRP_COMMAND_ENUM_STREAM_START, 3}, {PRP_COMMAND_ENUM_STREAM_STOP, 4},
                      {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, 8},
                      {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP, 16},
                      {PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 1000},
                      {PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 1001},
                      {PRP_COMMAND_ENUM_COMPOUND_STREAM_START, 1},
                      {PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, 2},
                      {PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, 6},
                      {PRP_COMMAND_ENUM_FACE_ID_ENROLL, 7}}) {
        SCOPED_TRACE(c.command);
        m = request(c.command);
        auto &u = m.command_request.request;
        switch (c.command) {
        case PRP_COMMAND_ENUM_STREAM_START:
        case PRP_COMMAND_ENUM_STREAM_STOP: u.stream = prp_stream_enum_t(c.value); break;
        case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START:
        case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP: u.property = prp_property_enum_t(c.value); break;
        case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
        case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP:
            u.compound_stream = prp_compound_stream_enum_t(c.value);
            break;
        case PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR: u.face_id_enroll_clear.value = c.value; break;
        case PRP_COMMAND_ENUM_FACE_ID_ENROLL: u.face_id_enroll.value = c.value; break;
        default: u.custom_stream_id = c.value; break;
        }
        expect_golden(m, framed(c.command, Rec{c.value}));
    }

    m = request(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D);
    m.command_request.request.calibration_collect_data_2d = {0.1f, 0.9f};
    // Two-float records for 2D calibration points and three-float records for 3D ones.
    expect_golden(m, framed(11, Rec{F(0.1f), F(0.9f)}));
    m = request(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D);
    m.command_request.request.calibration_discard_data_2d = {0.2f, 0.8f};
    expect_golden(m, framed(13, Rec{F(0.2f), F(0.8f)}));
    m = request(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D);
    m.command_request.request.calibration_collect_data_3d = {1, 2, 3};
    expect_golden(m, framed(12, Rec{F(1), F(2), F(3)}));
    m = request(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D);
    m.command_request.request.calibration_discard_data_3d = {4, 5, 6};
    expect_golden(m, framed(14, Rec{F(4), F(5), F(6)}));

    // Commands whose request record is empty, holding only the length word.
    for (uint32_t c : {0u, 9u, 10u, 15u, 16u, 17u, 19u, 20u, 21u, 22u, 25u}) {
        SCOPED_TRACE(c);
        expect_golden(request(prp_command_enum_t(c)), framed(c, Rec{}));
    }
}

TEST(PrpGoldenCommand, ResponseRecords) {
    static const char blob[] = "calibration!";
    auto response = [](prp_command_enum_t c) {
        prp_message_t m = blank(31, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
        m.command_response.error = PRP_ERROR_ENUM_OPERATION_FAILED;
        m.command_response.command = c;
        return m;
    };
    // Responses use id 31 and operation 10. OPERATION_FAILED appears as the first operation-record
    // word, 7, before the command.
    auto framed = [](uint32_t c, const Rec &r) { return frame({root(31, 10), Rec{7, c}, r}); };

    prp_message_t m = response(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
    m.command_response.response.custom_command.custom_command_id = 12;
    m.command_response.response.custom_command.data = {blob, 12};
    Rec rec;
    uint32_t a = rec.bytes(blob, 12);
    rec.words = {12, 12, a};
    expect_golden(m, framed(2, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.command_response.response.custom_command.data,
                    o.command_response.response.custom_command.data);
    });

    m = response(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
    // Only 11 of the 12 bytes are sent, so the size word is 11.
    m.command_response.response.calibration_retrieve.data = {blob, 11};
    rec = Rec{};
    a = rec.bytes(blob, 11);
    rec.words = {11, a};
    expect_golden(m, framed(17, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.command_response.response.calibration_retrieve.data,
                    o.command_response.response.calibration_retrieve.data);
    });

    // The time stamp 0x0000000100000002 travels as w1 = 1, w2 = 2.
    m = response(PRP_COMMAND_ENUM_TIMESYNC);
    m.command_response.response.timesync.timestamp_us = 0x0000000100000002;
    expect_golden(m, framed(22, Rec{1, 2}));

    m = response(PRP_COMMAND_ENUM_FACE_ID_ENROLL);
    m.command_response.response.face_id_enroll.status = 3;
    expect_golden(m, framed(27, Rec{3}));

    // Responses that echo one id: streams, the property and custom stream ids carry 3, compound
    // streams carry 1, and c >= 23 selects the compound cases.
    for (uint32_t c : {3u, 4u, 6u, 7u, 8u, 23u, 24u}) {
        SCOPED_TRACE(c);
        m = response(prp_command_enum_t(c));
        auto &u = m.command_response.response;
        if (c == 3 || c == 4) u.stream = PRP_STREAM_ENUM_GAZE_POINT;
        else if (c == 6) u.property = PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE;
        else if (c == 23 || c == 24) u.compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
        else u.custom_stream_id = 3;
        expect_golden(m, framed(c, Rec{c >= 23 ? 1u : 3u}));
    }
    for (uint32_t c : {0u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 18u, 19u, 20u, 26u}) {
        SCOPED_TRACE(c);
        expect_golden(response(prp_command_enum_t(c)), framed(c, Rec{}));
    }
}

TEST(PrpGoldenCommand, ImagesAndLogs) {
    static const uint8_t one[5] = {1, 2, 3, 4, 5}, two[2] = {6, 7};
    prp_message_t m = blank(41, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m.command_response.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
    auto &im = m.command_response.response.diagnostic_images_retrieve;
    im.image_count = 2;
    std::strcpy(im.images[0].name, "left");
    im.images[0].data = {one, 5};
    std::strcpy(im.images[1].name, "right-009");
    im.images[1].data = {two, 2};
    Rec rec;
    // The six-word array (name offset, size and data offset for each image) is appended first, at
    // the start of ext. Its bytes are ext[0] to ext[23], overwritten below once the names and data
    // have offsets.
    uint32_t array_at = rec.list({0, 0, 0, 0, 0, 0});
    uint32_t n0 = rec.text("left"), d0 = rec.bytes(one, 5);
    uint32_t n1 = rec.text("right-009"), d1 = rec.bytes(two, 2);
    uint32_t elements[] = {n0, 5, d0, n1, 2, d1};
    // Writes the elements little-endian: word k / 4, byte k % 4.
    for (int k = 0; k < 24; ++k) rec.ext[k] = uint8_t(elements[k / 4] >> (8 * (k % 4)));
    rec.words = {2, array_at};
    auto patch_images = [](prp_message_t &d, const prp_message_t &o) {
        for (int k = 0; k < 2; ++k)
            same_binary(d.command_response.response.diagnostic_images_retrieve.images[k].data,
                        o.command_response.response.diagnostic_images_retrieve.images[k].data);
    };
    expect_golden(m, frame({root(41, 10), Rec{0, 21}, rec}), patch_images);

    m = blank(42, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    auto &lg = m.command_response.response.logs_retrieve;
    lg.file_count = 1;
    std::strcpy(lg.files[0].name, "tracker.log");
    lg.files[0].data = {one, 5};
    rec = Rec{};
    // Logs use the same three-word element: name offset, size, data offset.
    array_at = rec.list({0, 0, 0});
    n0 = rec.text("tracker.log");
    d0 = rec.bytes(one, 5);
    uint32_t file[] = {n0, 5, d0};
    for (int k = 0; k < 12; ++k) rec.ext[k] = uint8_t(file[k / 4] >> (8 * (k % 4)));
    rec.words = {1, array_at};
    // Operation record {0, 25}: error 0 and the logs-retrieve command.
    expect_golden(m, frame({root(42, 10), Rec{0, 25}, rec}),
                  [](prp_message_t &d, const prp_message_t &o) {
                      same_binary(d.command_response.response.logs_retrieve.files[0].data,
                                  o.command_response.response.logs_retrieve.files[0].data);
                  });
}

} // namespace
