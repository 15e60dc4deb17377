// Device properties over the fake tracker: one table row per operation for the checks every
// operation makes (list, pointer, connection, tracker errors) with the exact log line each gives,
// then the values, the subscriber slots and the display-area store per property.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "runtime/platmod/setman_internal.h"
#include "tests/runtime/platmod/platmod_operations.h"
#include "tests/support/common/wait.h"

namespace platmod_test {
namespace {

// Do-nothing callbacks for the table rows: they are passed where a callback must not be null, so
// the pointer check passes and the call goes on to the list, connection and tracker checks.
// Nothing they receive is ever looked at.
void on_value(uint32_t, void *) {}
void on_area(const platmod_display_area_t *, void *) {}
void on_box(const platmod_track_box_t *, void *) {}
void on_frequency(float, void *) {}

// The text stops before the closing quote on purpose: expect_logged only looks for each part
// inside a line, so this matches the "is not connected" message whatever else follows it on the
// line, while k_has_not is the whole quoted message.
constexpr const char *k_is_not = "ERROR \"Device is not connected";
// The line the status-based rows expect when the tracker's get_device_status fails. They expect it
// for tracker error 4 and error 7 alike, with PLATMOD_ERROR_NOT_AVAILABLE both times, so these
// operations give a lost connection and a failure the same answer and leave the connected flag
// set.
constexpr const char *k_status_failed = "WARN \"Could not get device status for device qivra-usbzvp://50\"";

// One row per property operation, in op_row's field order. In the rows, an empty not-listed text
// means an unlisted call is refused without a line, and an empty null text means a null pointer is
// refused without a line. A row with list_kind::none skips the list step but still carries the id.
std::vector<op_row> property_rows() {
    return {
        {"display_area_get", false, list_kind::readable, PLATMOD_PROPERTY_DISPLAY_AREA, "",
         "ERROR \"display_area is null\"", k_has_not, nullptr, {}, "", false, {}, "",
         OP_CALL([&] {
             // The lambda is invoked at once by the trailing (), so OP_CALL returns only the error
             // code. The area is thrown away, since the table checks codes, logs and the connected
             // flag, never values.
             platmod_display_area_t a{};
             // With null_argument the pointer becomes null; that is the path on which
             // run_operation_table expects PLATMOD_ERROR_INVALID_PARAMETER and the "display_area
             // is null" line, with the device disconnected.
             return platmod_property_display_area_get(m, h, null_argument ? nullptr : &a);
         }())},
        {"display_area_set", false, list_kind::writable, PLATMOD_PROPERTY_DISPLAY_AREA, "",
         "ERROR \"display_area is null\"", k_has_not, "set_display_area", PLATMOD_ERROR_CONNECTION_FAILED,
         "INFO \"Connection lost with device qivra-usbzvp://50 during set_display_area\"", true,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Tracker error TRACKER_ERROR_OPERATION_FAILED with device qivra-usbzvp://50 during set_display_area\"",
         OP_CALL([&] {
             // A zeroed area has nine finite coordinates, so the set passes the module's own check
             // and reaches set_display_area, where the scripted tracker errors are injected. A
             // non-finite corner would stop it earlier, as
             // ADisplayAreaWithACornerNotFiniteIsRefused shows.
             platmod_display_area_t a{};
             // This is one of the rows where tracker error 4 clears the connected flag
             // (lost_clears is true). The runner checks the flag is down, then sets it back before
             // trying error 7.
             return platmod_property_display_area_set(m, h, null_argument ? nullptr : &a);
         }())},
        {"display_area_subscribe", false, list_kind::readable, PLATMOD_PROPERTY_DISPLAY_AREA, "",
         "ERROR \"callback is null\"", k_has_not, nullptr, {}, "", false, {}, "",
         OP_CALL(platmod_property_display_area_subscribe(m, h, null_argument ? nullptr : on_area, nullptr))},
        {"display_area_unsubscribe", false, list_kind::readable, PLATMOD_PROPERTY_DISPLAY_AREA, "", nullptr,
         k_has_not, nullptr, {}, "", false, {}, "", OP_CALL(platmod_property_display_area_unsubscribe(m, h))},
        {"track_box_get", false, list_kind::readable, PLATMOD_PROPERTY_TRACK_BOX, "", "ERROR \"track box is null\"",
         k_has_not, nullptr, {}, "", false, {}, "", OP_CALL([&] {
             // The track-box get and subscribe rows have no tracker op, so the walk ends after the
             // list, pointer and connection checks. The get's null pointer logs "track box is
             // null", while the subscribe row's empty null text expects a null callback to be
             // refused without a line.
             platmod_track_box_t b{};
             return platmod_property_track_box_get(m, h, null_argument ? nullptr : &b);
         }())},
        {"track_box_subscribe", false, list_kind::readable, PLATMOD_PROPERTY_TRACK_BOX, "", "", k_has_not, nullptr,
         {}, "", false, {}, "",
         OP_CALL(platmod_property_track_box_subscribe(m, h, null_argument ? nullptr : on_box, nullptr))},
        {"track_box_unsubscribe", false, list_kind::readable, PLATMOD_PROPERTY_TRACK_BOX, "", nullptr, k_has_not,
         nullptr, {}, "", false, {}, "", OP_CALL(platmod_property_track_box_unsubscribe(m, h))},
        {"device_paused_get", false, list_kind::readable, PLATMOD_PROPERTY_DEVICE_PAUSED,
         "ERROR \"Get property for device paused is not supported\"", "", k_has_not, "get_device_status",
         PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         OP_CALL([&] {
             // The paused read goes through get_device_status. Here an unlisted read logs a line
             // and a null pointer is refused without one, the opposite of the display-area rows
             // above.
             platmod_bool_t v = 0;
             return platmod_property_device_paused_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"device_paused_set", false, list_kind::writable, PLATMOD_PROPERTY_DEVICE_PAUSED,
         "ERROR \"Set property for device paused is not supported\"", nullptr, k_has_not, "pause_device",
         PLATMOD_ERROR_CONNECTION_FAILED, "ERROR \"tracker_pause_device() failed\"", false,
         PLATMOD_ERROR_OPERATION_FAILED, "ERROR \"tracker_pause_device() failed\"",
         OP_CALL(platmod_property_device_paused_set(m, h, 5))},
        {"device_paused_subscribe", false, list_kind::none, PLATMOD_PROPERTY_DEVICE_PAUSED, "", "", k_has_not,
         "get_device_status", PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE,
         k_status_failed,
         OP_CALL(platmod_property_device_paused_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"device_paused_unsubscribe", false, list_kind::none, PLATMOD_PROPERTY_DEVICE_PAUSED, "", nullptr, k_has_not,
         nullptr, {}, "", false, {}, "", OP_CALL(platmod_property_device_paused_unsubscribe(m, h))},
        {"device_name_get", false, list_kind::none, PLATMOD_PROPERTY_DEVICE_NAME, "", "ERROR \"device_name is null\"",
         k_has_not, "get_device_name", PLATMOD_ERROR_NOT_AVAILABLE,
         "WARN \"Could not get device name for device qivra-usbzvp://50\"", false, PLATMOD_ERROR_NOT_AVAILABLE,
         "WARN \"Could not get device name for device qivra-usbzvp://50\"", OP_CALL([&] {
             // The buffer is PLATMOD_DEVICE_NAME_SIZE chars. The name row has list_kind::none, so
             // the get is tried whatever the lists hold. A longer tracker name is cut to 63
             // characters and terminated, as ReadsConvertTheTrackersValues checks.
             char name[PLATMOD_DEVICE_NAME_SIZE];
             return platmod_property_device_name_get(m, h, null_argument ? nullptr : name);
         }())},
        {"lens_configuration_get", true, list_kind::readable, PLATMOD_PROPERTY_LENS_CONFIGURATION, "",
         "ERROR \"lens_configuration is null\"", k_has_not, "get_lens_configuration",
         PLATMOD_ERROR_CONNECTION_FAILED, "WARN \"Could not get lens configuration from tracker\"", false,
         PLATMOD_ERROR_OPERATION_FAILED, "WARN \"Could not get lens configuration from tracker\"", OP_CALL([&] {
             // Both lens rows run on the head-mounted device (hmd is true), since the desk device
             // answers 3 for a lens read. Tracker errors 4 and 7 each give a warning and leave the
             // connected flag set.
             platmod_lens_configuration_t l{};
             return platmod_property_lens_configuration_get(m, h, null_argument ? nullptr : &l);
         }())},
        {"lens_configuration_set", true, list_kind::writable, PLATMOD_PROPERTY_LENS_CONFIGURATION, "",
         "ERROR \"lens_configuration is null\"", k_has_not, "set_lens_configuration",
         PLATMOD_ERROR_CONNECTION_FAILED, "WARN \"Could not set lens configuration in tracker\"", false,
         PLATMOD_ERROR_OPERATION_FAILED, "WARN \"Could not set lens configuration in tracker\"", OP_CALL([&] {
             // The set maps error 4 to PLATMOD_ERROR_CONNECTION_FAILED without clearing the flag,
             // unlike the display-area set. Its null-pointer line comes from
             // lens_config_write_to_device, as LogLinesNameTheirSourceAndFunction checks.
             platmod_lens_configuration_t l{};
             return platmod_property_lens_configuration_set(m, h, null_argument ? nullptr : &l);
         }())},
        {"calibration_active_get", false, list_kind::readable, PLATMOD_PROPERTY_CALIBRATION_ACTIVE,
         "ERROR \"Get property for calibration active is not supported\"", "", k_has_not, "get_device_status",
         PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         OP_CALL([&] {
             // The calibration-active rows use three lists: the get needs the readable listing,
             // while subscribe and unsubscribe need the subscribable one, and an unlisted
             // unsubscribe logs the same line as an unlisted subscribe.
             platmod_bool_t v = 0;
             return platmod_property_calibration_active_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"calibration_active_subscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_CALIBRATION_ACTIVE,
         "ERROR \"Notification of calibration active is not supported\"", "", k_has_not, "get_device_status",
         PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         OP_CALL(platmod_property_calibration_active_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"calibration_active_unsubscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_CALIBRATION_ACTIVE,
         "ERROR \"Notification of calibration active is not supported\"", nullptr, k_has_not, nullptr, {}, "", false,
         {}, "", OP_CALL(platmod_property_calibration_active_unsubscribe(m, h))},
        {"calibration_id_get", false, list_kind::readable, PLATMOD_PROPERTY_CALIBRATION_ID,
         "ERROR \"Get property for calibration id is not supported\"", "", k_has_not, "get_device_status",
         PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         OP_CALL([&] {
             // The id is a plain uint32_t, not a boolean, so the value from the status pair comes
             // through as it is. The subscribe row below takes list_kind::none, because that
             // subscribe looks at no subscribable listing.
             uint32_t v = 0;
             return platmod_property_calibration_id_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"calibration_id_subscribe", false, list_kind::none, PLATMOD_PROPERTY_CALIBRATION_ID, "", "", k_has_not,
         "get_device_status", PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE,
         k_status_failed,
         OP_CALL(platmod_property_calibration_id_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"calibration_id_unsubscribe", false, list_kind::none, PLATMOD_PROPERTY_CALIBRATION_ID, "", nullptr,
         k_has_not, nullptr, {}, "", false, {}, "", OP_CALL(platmod_property_calibration_id_unsubscribe(m, h))},
        {"remote_wake_active_get", false, list_kind::readable, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, "",
         "ERROR \"active is null\"", k_is_not, "get_device_status", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when getting remote wake activation in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when getting remote wake activation in device qivra-usbzvp://50\"", OP_CALL([&] {
             // This read takes an int, not a platmod_bool_t. Like the power-save read, it logs the
             // k_is_not prefix when disconnected. Unlike power save, its tracker errors come back
             // as CONNECTION_FAILED and OPERATION_FAILED, each with its own numbered line rather
             // than the shared status warning.
             int v = 0;
             return platmod_property_remote_wake_active_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"remote_wake_active_set", false, list_kind::writable, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, "", nullptr,
         k_has_not, "remote_wake_activate", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when setting remote wake activation in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when setting remote wake activation in device qivra-usbzvp://50\"",
         OP_CALL(platmod_property_remote_wake_active_set(m, h, 1))},
        {"power_save_active_get", false, list_kind::readable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, "",
         "ERROR \"active is null\"", k_is_not, "get_device_status", PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, OP_CALL([&] {
             // Power save reads through get_device_status, so both tracker errors give
             // k_status_failed and NOT_AVAILABLE. Only the not-connected line (k_is_not) differs
             // from the other status reads.
             platmod_bool_t v = 0;
             return platmod_property_power_save_active_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"power_save_active_set", false, list_kind::writable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, "", nullptr,
         k_has_not, "power_save_activate", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when setting power save activation in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when setting power save activation in device qivra-usbzvp://50\"",
         OP_CALL(platmod_property_power_save_active_set(m, h, 1))},
        {"power_save_active_subscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE,
         "ERROR \"Notification of power save active is not supported\"", "", k_has_not, "get_device_status",
         PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed, false, PLATMOD_ERROR_NOT_AVAILABLE, k_status_failed,
         OP_CALL(platmod_property_power_save_active_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"power_save_active_unsubscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE,
         "ERROR \"Notification of power save active is not supported\"", nullptr, k_has_not, nullptr, {}, "", false,
         {}, "", OP_CALL(platmod_property_power_save_active_unsubscribe(m, h))},
        {"output_frequency_get", false, list_kind::none, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, "",
         "ERROR \"frequency is null\"", k_has_not, "get_frequencies", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when reading frequencies in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when reading frequencies in device qivra-usbzvp://50\"", OP_CALL([&] {
             // The frequency get has list_kind::none and reads through get_frequencies. Tracker
             // errors 4 and 7 give numbered lines and the matching platmod errors, and leave the
             // connected flag set.
             float f = 0;
             return platmod_property_advanced_gaze_output_frequency_get(m, h, null_argument ? nullptr : &f);
         }())},
        {"output_frequency_set", false, list_kind::writable, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         "ERROR \"Set property for output frequency is not supported\"", nullptr, k_has_not,
         "set_frequencies_output", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when setting frequencies in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when setting frequencies in device qivra-usbzvp://50\"",
         OP_CALL(platmod_property_advanced_gaze_output_frequency_set(m, h, 120.0f))},
        {"output_frequency_enumerate", false, list_kind::none, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, "",
         "ERROR \"callback is null\"", k_has_not, "enumerate_frequencies", PLATMOD_ERROR_CONNECTION_FAILED,
         "ERROR \"Error 4 from tracker when enumerating frequencies in device qivra-usbzvp://50\"", false,
         PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Error 7 from tracker when enumerating frequencies in device qivra-usbzvp://50\"",
         OP_CALL(platmod_property_advanced_gaze_output_frequency_enumerate(m, h, null_argument ? nullptr : on_frequency,
                                                                       nullptr))},
        {"hardware_configuration_get", false, list_kind::readable, PLATMOD_PROPERTY_HARDWARE_CONFIGURATION,
         "ERROR \"getting hw_config property is not supported\"", "", k_has_not, "hardware_configuration_get",
         PLATMOD_ERROR_CONNECTION_FAILED, "", true, PLATMOD_ERROR_OPERATION_FAILED, "", OP_CALL([&] {
             // make_unique value-initializes, so the configuration starts zeroed. The
             // hardware-configuration and enabled-eye rows expect no line for either tracker
             // error, and error 4 clears the connected flag.
             auto hw = std::make_unique<platmod_hardware_configuration_t>();
             return platmod_property_hardware_configuration_get(m, h, null_argument ? nullptr : hw.get());
         }())},
        {"enabled_eye_get", false, list_kind::readable, PLATMOD_PROPERTY_ENABLED_EYE,
         "ERROR \"getting enabled_eye property is not supported\"", "", k_has_not, "get_enabled_eye",
         PLATMOD_ERROR_CONNECTION_FAILED, "", true, PLATMOD_ERROR_OPERATION_FAILED, "", OP_CALL([&] {
             // platmod_enabled_eye_t starts at 0. Only codes are checked here; the mapping of eye
             // values is in ReadsConvertTheTrackersValues and WritesReachTheTrackerMapped.
             platmod_enabled_eye_t e = 0;
             return platmod_property_enabled_eye_get(m, h, null_argument ? nullptr : &e);
         }())},
        {"enabled_eye_set", false, list_kind::writable, PLATMOD_PROPERTY_ENABLED_EYE,
         "ERROR \"setting enabled_eye property is not supported\"", nullptr, k_has_not, "set_enabled_eye",
         PLATMOD_ERROR_CONNECTION_FAILED, "", true, PLATMOD_ERROR_OPERATION_FAILED, "",
         OP_CALL(platmod_property_enabled_eye_set(m, h, PLATMOD_ENABLED_EYE_FIRST))},
        {"enabled_eye_subscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_ENABLED_EYE,
         "ERROR \"Subscription of property enabled_eye is not supported\"", "", k_has_not, "get_enabled_eye",
         PLATMOD_ERROR_CONNECTION_FAILED, "", true, PLATMOD_ERROR_OPERATION_FAILED, "",
         OP_CALL(platmod_property_enabled_eye_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"enabled_eye_unsubscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_ENABLED_EYE,
         "ERROR \"Unsubscription of the property enabled_eye is not supported\"", nullptr, k_has_not, nullptr, {},
         "", false, {}, "", OP_CALL(platmod_property_enabled_eye_unsubscribe(m, h))},
        {"exclusive_mode_get", false, list_kind::readable, PLATMOD_PROPERTY_EXCLUSIVE_MODE, "", "", "",
         "get_device_status", PLATMOD_ERROR_NOT_AVAILABLE, "", false, PLATMOD_ERROR_NOT_AVAILABLE, "", OP_CALL([&] {
             // The exclusive-mode rows expect silence on every path: an unlisted call, a null
             // pointer, no connection and both tracker errors all answer without a line.
             platmod_bool_t v = 0;
             return platmod_property_exclusive_mode_get(m, h, null_argument ? nullptr : &v);
         }())},
        {"exclusive_mode_subscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_EXCLUSIVE_MODE, "", "", "",
         "get_device_status", PLATMOD_ERROR_NOT_AVAILABLE, "", false, PLATMOD_ERROR_NOT_AVAILABLE, "",
         OP_CALL(platmod_property_exclusive_mode_subscribe(m, h, null_argument ? nullptr : on_value, nullptr))},
        {"exclusive_mode_unsubscribe", false, list_kind::subscribable, PLATMOD_PROPERTY_EXCLUSIVE_MODE, "", nullptr,
         "", nullptr, {}, "", false, {}, "", OP_CALL(platmod_property_exclusive_mode_unsubscribe(m, h))},
    };
}

// gtest builds a fresh fixture for each test, so each test starts with the module started and both
// devices attached, connected and scripted without errors.
class properties : public operations_fixture {};

// Each row ends with its device connected, listed and scripted to NO_ERROR again, so the rows do
// not depend on their order.
TEST_F(properties, EveryOperationChecksInItsOrderAndLogsExactly) { run_operation_table(property_rows()); }

TEST_F(properties, InvalidHandlesAndUnofferedOperations) {
    // The handle differs from desk_ only in bit 40. The module answers it differently from the
    // made-up 12345 below: 7 and a line, instead of 2 and silence.
    const platmod_device_handle_t stale = desk_ ^ (uint64_t(1) << 40);
    platmod_bool_t v = 0;
    // A malformed handle or no module: 2, silent; a stale handle: 7 with a line (exclusive mode
    // stays silent).
    expect_logged("", [&] { EXPECT_EQ(platmod_property_calibration_active_get(nullptr, desk_, &v), 2u); });
    // The malformed handle is refused without any line, just as the null module above is.
    expect_logged("", [&] { EXPECT_EQ(platmod_property_calibration_active_get(module_, 12345, &v), 2u); });
    // The stale handle gives the k_is_not line, the same prefix a disconnected remote-wake or
    // power-save read logs.
    expect_logged(k_is_not, [&] { EXPECT_EQ(platmod_property_calibration_active_get(module_, stale, &v), 7u); });
    // Exclusive mode stays silent for a stale handle too, in line with its silent table rows.
    expect_logged("", [&] { EXPECT_EQ(platmod_property_exclusive_mode_get(module_, stale, &v), 7u); });

    // Face id and the device-name write answer 3 for anything, and never reach the tracker.
    const size_t calls = desk_script_->calls().size();
    // The value serves as a face-id output and as a parameters pointer. The arguments do not
    // matter: null modules, handle 0, handle 7 and null callbacks all get 3 with no line.
    uint32_t value = 0;
    expect_logged("", [&] {
        EXPECT_EQ(platmod_property_device_name_set(nullptr, 0, "x"), 3u);
        EXPECT_EQ(platmod_property_device_name_set(module_, desk_, "x"), 3u);
        EXPECT_EQ(platmod_property_face_id_status_get(nullptr, 0, &value), 3u);
        EXPECT_EQ(platmod_property_face_id_status_subscribe(module_, desk_, nullptr, nullptr), 3u);
        EXPECT_EQ(platmod_property_face_id_status_unsubscribe(module_, desk_), 3u);
        EXPECT_EQ(platmod_property_face_id_parameters_get(module_, 7, nullptr), 3u);
        EXPECT_EQ(platmod_property_face_id_parameters_set(module_, desk_, &value), 3u);
        EXPECT_EQ(platmod_property_face_id_parameters_subscribe(module_, desk_, nullptr, nullptr), 3u);
        EXPECT_EQ(platmod_property_face_id_parameters_unsubscribe(nullptr, desk_), 3u);
    });
    // The tracker's call count is unchanged, so none of these calls reached the tracker.
    EXPECT_EQ(desk_script_->calls().size(), calls);

    // No list of this module holds the wake-display flag; a device that had it would keep it.
    int flag = 5;
    // While the property is absent from both lists, the get and the set answer 3.
    EXPECT_EQ(platmod_property_wake_display_on_presence_get(module_, desk_, &flag), 3u);
    EXPECT_EQ(platmod_property_wake_display_on_presence_set(module_, desk_, 1), 3u);
    // Once the property is listed by hand in the device's offer, the same calls work. The 9 set
    // below is read back as 9, so the value is kept as given, not folded to 0 or 1.
    set_listed(desk_, list_kind::readable, PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE, true);
    set_listed(desk_, list_kind::writable, PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE, true);
    // Unlike the other "is null" lines, this message quotes the name ('active'), and the part to
    // match includes the quotes.
    expect_logged("ERROR \"'active' is null\"",
                  [&] { EXPECT_EQ(platmod_property_wake_display_on_presence_get(module_, desk_, nullptr), 2u); });
    EXPECT_EQ(platmod_property_wake_display_on_presence_set(module_, desk_, 9), 0u);
    EXPECT_EQ(platmod_property_wake_display_on_presence_get(module_, desk_, &flag), 0u);
    EXPECT_EQ(flag, 9);
}

// Each case makes one line, mostly through a null pointer. expect_source checks that the line
// starts with the unit followed by "(" and ends with the function named. Some lines come from an
// inner helper, such as lens_config_write_to_device for the lens set.
TEST_F(properties, LogLinesNameTheirSourceAndFunction) {
    // With the wake-display flag listed, its get gets as far as the null check, whose line is the
    // one checked below.
    set_listed(desk_, list_kind::readable, PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE, true);
    // Copies of the module and handles, so the [=] lambdas kept in the table capture plain values.
    platmod_t *m = module_;
    const platmod_device_handle_t d = desk_, hd = hmd_;
    const struct case_t {
        const char *unit;
        const char *function;
        std::function<void()> call;
    } cases[] = {
        {"property_calibration_active", "platmod_property_calibration_active_unsubscribe",
         [=] { platmod_property_calibration_active_unsubscribe(m, d); }},
        {"property_calibration_id", "platmod_property_calibration_id_unsubscribe",
         [=] { platmod_property_calibration_id_unsubscribe(m, d); }},
        {"property_device_name", "platmod_property_device_name_get",
         [=] { platmod_property_device_name_get(m, d, nullptr); }},
        {"property_device_paused", "platmod_property_device_paused_unsubscribe",
         [=] { platmod_property_device_paused_unsubscribe(m, d); }},
        {"property_display_area", "platmod_property_display_area_get",
         [=] { platmod_property_display_area_get(m, d, nullptr); }},
        {"property_lens_configuration", "platmod_property_lens_configuration_get",
         [=] { platmod_property_lens_configuration_get(m, hd, nullptr); }},
        {"property_lens_configuration", "lens_config_write_to_device",
         [=] { platmod_property_lens_configuration_set(m, hd, nullptr); }},
        {"property_output_frequency", "platmod_property_advanced_gaze_output_frequency_get",
         [=] { platmod_property_advanced_gaze_output_frequency_get(m, d, nullptr); }},
        {"property_power_save", "platmod_property_power_save_active_get",
         [=] { platmod_property_power_save_active_get(m, d, nullptr); }},
        {"property_remote_wake", "platmod_property_remote_wake_active_get",
         [=] { platmod_property_remote_wake_active_get(m, d, nullptr); }},
        {"property_track_box", "platmod_property_track_box_get", [=] { platmod_property_track_box_get(m, d, nullptr); }},
        {"property_general", "general_property_unsubscribe", [=] { platmod_property_enabled_eye_unsubscribe(m, d); }},
        {"property_enabled_eye", "set_platmod_enabled_eye_on_tracker",
         [=] { platmod_property_enabled_eye_set(m, d, 7); }},
        {"property_wake_display_on_presence", "platmod_property_wake_display_on_presence_get",
         [=] { platmod_property_wake_display_on_presence_get(m, d, nullptr); }},
    };
    // Each case must give exactly one line; a call that logged twice or not at all fails on the
    // count before the names are compared.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        expect_source(c.unit, c.function, c.call);
    }
    // The status read logs under its own name.
    desk_script_->set_result("get_device_status", TRACKER_ERROR_OPERATION_FAILED);
    // With get_device_status failing, the calibration-active get logs from the status helper
    // get_calibration_active_state, not from the get itself.
    platmod_bool_t v;
    expect_source("property_calibration_active", "get_calibration_active_state",
                  [&] { platmod_property_calibration_active_get(m, d, &v); });
    // While disconnected, the enabled-eye set is stopped by general_property_handler before
    // set_platmod_enabled_eye_on_tracker. The value 1 is a valid one, so the connection is the
    // only reason for the line.
    set_connected(desk_, false);
    expect_source("property_general", "general_property_handler", [&] { platmod_property_enabled_eye_set(m, d, 1); });
}

// For each status pair, four values with the valid word set must read back as given. Booleans
// become value == 1, so 2 and 9 read as 0, and the id passes through. With the valid word 0, get
// and subscribe answer NOT_SUPPORTED and write nothing. The profile is changed between calls, so
// every get reads the tracker again.
TEST_F(properties, StatusPairsAreReadFreshAndCheckedForValidity) {
    struct case_t {
        const char *name;
        // A pointer to a member of the tracker's status, so one loop can set whichever pair a case
        // names.
        tracker_status_value_t tracker_device_status_t::*pair;
        std::function<platmod_error_t(uint32_t *)> get;
        std::function<platmod_error_t()> subscribe;
        const char *invalid_log; // "" silent
    };
    // Adapts a platmod_bool_t getter to the shared uint32_t* form. It copies the incoming value in
    // before the call and back after it, so a get that writes nothing leaves the caller's 55 in
    // place.
    auto as_bool = [](auto f) {
        return [f](uint32_t *out) {
            platmod_bool_t b = *out;
            const platmod_error_t e = f(&b);
            *out = b;
            return e;
        };
    };
    platmod_t *m = module_;
    const platmod_device_handle_t h = desk_;
    const case_t cases[] = {
        {"calibration active", &tracker_device_status_t::calibration_active,
         as_bool([=](platmod_bool_t *b) { return platmod_property_calibration_active_get(m, h, b); }),
         [=] { return platmod_property_calibration_active_subscribe(m, h, on_value, nullptr); },
         "ERROR \"Calibration active not supported according to tracker lib\""},
        {"power save", &tracker_device_status_t::power_save_active,
         as_bool([=](platmod_bool_t *b) { return platmod_property_power_save_active_get(m, h, b); }),
         [=] { return platmod_property_power_save_active_subscribe(m, h, on_value, nullptr); },
         "ERROR \"Power save active not supported according to tracker lib\""},
        {"device paused", &tracker_device_status_t::device_paused,
         as_bool([=](platmod_bool_t *b) { return platmod_property_device_paused_get(m, h, b); }),
         [=] { return platmod_property_device_paused_subscribe(m, h, on_value, nullptr); },
         "ERROR \"Pause function not supported according to tracker lib\""},
        {"calibration id", &tracker_device_status_t::calibration_id,
         [=](uint32_t *v) { return platmod_property_calibration_id_get(m, h, v); },
         [=] { return platmod_property_calibration_id_subscribe(m, h, on_value, nullptr); },
         "ERROR \"calibration_id function not supported according to tracker lib\""},
        {"exclusive mode", &tracker_device_status_t::exclusive_mode,
         as_bool([=](platmod_bool_t *b) { return platmod_property_exclusive_mode_get(m, h, b); }),
         [=] { return platmod_property_exclusive_mode_subscribe(m, h, on_value, nullptr); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The profile is read once per case and edited in place. The pair is set back to {1, 1} at
        // the end, so the next case starts from a valid status.
        fake_tracker::profile p = desk_script_->get_profile();
        // Boolean pairs hold 1 only for the value 1; the id is the value itself.
        for (uint32_t value : {1u, 2u, 0u, 9u}) {
            (p.status.*c.pair) = {value, 1};
            desk_script_->set_profile(p);
            // 55 matches none of the expected results, so a get that wrote nothing fails the
            // check.
            uint32_t out = 55;
            EXPECT_EQ(c.get(&out), PLATMOD_ERROR_NO_ERROR);
            // For example, value 2 must read as 0 for a boolean pair and as 2 for the calibration
            // id.
            const bool is_id = c.pair == &tracker_device_status_t::calibration_id;
            EXPECT_EQ(out, is_id ? value : uint32_t(value == 1));
        }
        (p.status.*c.pair) = {1, 0};
        desk_script_->set_profile(p);
        uint32_t out = 55;
        // The invalid line is empty only for exclusive mode, which refuses without logging.
        expect_logged(c.invalid_log, [&] { EXPECT_EQ(c.get(&out), PLATMOD_ERROR_NOT_SUPPORTED); });
        // The refused get must leave the sentinel alone, not write 0.
        EXPECT_EQ(out, 55u) << "nothing written";
        // Subscribing to a pair marked not valid is refused with the same code and line as the
        // get.
        expect_logged(c.invalid_log, [&] { EXPECT_EQ(c.subscribe(), PLATMOD_ERROR_NOT_SUPPORTED); });
        (p.status.*c.pair) = {1, 1};
        desk_script_->set_profile(p);
    }
    // Remote wake ignores the valid word.
    int active = 0;
    // desk() sets remote wake to {1, 0}, with the valid word 0, yet the get succeeds and gives 1.
    EXPECT_EQ(platmod_property_remote_wake_active_get(m, h, &active), 0u);
    EXPECT_EQ(active, 1);
}

// Values a subscriber received, with the thread it ran on.
struct value_log {
    // add may run on the thread that delivers tracker notifications while the test reads, so both
    // sides take this lock.
    std::mutex lock; // guards values
    std::vector<uint32_t> values;
    // Has the value-callback form; user is the value_log to append to.
    static void add(uint32_t v, void *user) {
        auto *self = static_cast<value_log *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->values.push_back(v);
    }
    // Returns a copy, so callers can look at the values while add goes on under the lock.
    std::vector<uint32_t> all() {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }
};

// Per property: the first subscriber gets the current value at once, a second is refused with 5
// and gets nothing, an unsubscribe while disconnected fails and keeps the subscriber, and a second
// unsubscribe answers NOT_SUBSCRIBED.
TEST_F(properties, ValueSubscriptionsTakeOneSubscriberAndStartWithTheCurrentValue) {
    // The tracker now says a session runs (the desk tracker came without one): its subscriber
    // starts with 1.
    fake_tracker::profile p = desk_script_->get_profile();
    // With the pair now {1, 1}, the calibration-active subscriber starts with 1.
    p.status.calibration_active = {1, 1};
    desk_script_->set_profile(p);
    struct case_t {
        const char *name;
        platmod_error_t (*subscribe)(platmod_t *, platmod_device_handle_t, platmod_value_callback_t, void *);
        platmod_error_t (*unsubscribe)(platmod_t *, platmod_device_handle_t);
        // The expected first values: calibration id 7 from desk(), device paused 0 because {2, 1}
        // is not the value 1, power save and exclusive mode 1, and enabled eye 2 from the fake
        // tracker's own profile.
        uint32_t initial;
        // Calibration active and power save send their first value without a line; exclusive mode
        // logs nothing on any of these paths.
        const char *initial_log; // "" none
        const char *already_log;
        const char *not_subscribed_log;
    } const cases[] = {
        {"calibration active", platmod_property_calibration_active_subscribe,
         platmod_property_calibration_active_unsubscribe, 1, "", "INFO \"Client is already subscribing to calibration active!\"",
         "INFO \"Client is not subscribing to calibration active changes\""},
        {"calibration id", platmod_property_calibration_id_subscribe, platmod_property_calibration_id_unsubscribe, 7,
         "INFO \"Sending initial callback for calibration id\"",
         "INFO \"Client is already subscribing for calibration id changes!\"",
         "INFO \"Client is not subscribing for calibration id changes\""},
        {"device paused", platmod_property_device_paused_subscribe, platmod_property_device_paused_unsubscribe, 0,
         "INFO \"Sending initial callback for device paused\"",
         "INFO \"Client is already subscribing for device paused changes!\"",
         "INFO \"Client is not subscribing for device paused changes\""},
        {"power save", platmod_property_power_save_active_subscribe, platmod_property_power_save_active_unsubscribe, 1,
         "", "INFO \"Client is already subscribing to power save active!\"",
         "INFO \"Client is not subscribing to power save active changes\""},
        {"exclusive mode", platmod_property_exclusive_mode_subscribe, platmod_property_exclusive_mode_unsubscribe, 1,
         "", "", ""},
        {"enabled eye", platmod_property_enabled_eye_subscribe, platmod_property_enabled_eye_unsubscribe, 2,
         "INFO \"Sending initial callback for enabled_eye\"",
         "INFO \"Client is already subscribing for enabled_eye changes!\"",
         "INFO \"Client is not subscribing for enabled_eye changes\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // second is used only to show the slot takes one subscriber; it must stay empty
        // throughout.
        value_log first, second;
        // The subscriber gets the current value before subscribe returns, since it is checked
        // right after the call.
        expect_logged(c.initial_log, [&] { EXPECT_EQ(c.subscribe(module_, desk_, value_log::add, &first), 0u); });
        EXPECT_EQ(first.all(), std::vector<uint32_t>{c.initial});
        expect_logged(c.already_log, [&] {
            EXPECT_EQ(c.subscribe(module_, desk_, value_log::add, &second), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
        });
        EXPECT_TRUE(second.all().empty());
        // Not connected: 7, and the subscriber stays.
        set_connected(desk_, false);
        // When disconnected, unsubscribe answers 7. The subscription stays, as the
        // ALREADY_SUBSCRIBED just after reconnecting proves.
        EXPECT_EQ(c.unsubscribe(module_, desk_), PLATMOD_ERROR_CONNECTION_FAILED);
        set_connected(desk_, true);
        EXPECT_EQ(c.subscribe(module_, desk_, value_log::add, &second), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
        EXPECT_EQ(c.unsubscribe(module_, desk_), 0u);
        // After the real unsubscribe, a second one answers NOT_SUBSCRIBED with its own line.
        expect_logged(c.not_subscribed_log,
                      [&] { EXPECT_EQ(c.unsubscribe(module_, desk_), PLATMOD_ERROR_NOT_SUBSCRIBED); });
    }
    // Calibration id and device paused need no subscribable list, only a valid pair.
    set_listed(desk_, list_kind::subscribable, PLATMOD_PROPERTY_CALIBRATION_ID, false);
    // With both properties out of the subscribable list, both subscribes still succeed.
    set_listed(desk_, list_kind::subscribable, PLATMOD_PROPERTY_DEVICE_PAUSED, false);
    // One log takes both subscriptions, so their first values arrive in call order: 7 for the id,
    // then 0 for paused.
    value_log got;
    EXPECT_EQ(platmod_property_calibration_id_subscribe(module_, desk_, value_log::add, &got), 0u);
    EXPECT_EQ(platmod_property_device_paused_subscribe(module_, desk_, value_log::add, &got), 0u);
    EXPECT_EQ(got.all(), (std::vector<uint32_t>{7, 0}));
    // Later values come from the tracker's notifications.
    ASSERT_EQ(desk_script_->notify(TRACKER_NOTIFICATION_DEVICE_PAUSED), 1);
    // The notified value can arrive after notify returns, so the test waits for the third value
    // rather than reading at once. The paused notification then gives 1.
    ASSERT_TRUE(qivra_test::wait_for([&] { return got.all().size() == 3; }));
    EXPECT_EQ(got.all().back(), 1u);
}

TEST_F(properties, DisplayAreaWriteGoesToTrackerStoreAndCache) {
    // It holds no lock: in this test its only call is the first value sent inside subscribe,
    // checked right after that call returns.
    struct area_log {
        std::vector<platmod_display_area_t> got;
        static void add(const platmod_display_area_t *a, void *user) {
            static_cast<area_log *>(user)->got.push_back(*a);
        }
    } subscriber;
    // The display area may be subscribed when readable, whatever the subscribable list says.
    set_listed(desk_, list_kind::subscribable, PLATMOD_PROPERTY_DISPLAY_AREA, false);
    // The subscribe succeeds and sends its first value even though the display area is out of the
    // subscribable list, because it is readable.
    expect_logged("INFO \"Sending initial callback for display area\"", [&] {
        EXPECT_EQ(platmod_property_display_area_subscribe(module_, desk_, area_log::add, &subscriber), 0u);
    });
    ASSERT_EQ(subscriber.got.size(), 1u);
    EXPECT_EQ(subscriber.got[0].top_right[1], 1.5f); // the connection set-up's read
    expect_logged("INFO \"Client is already subscribed to display_area\"", [&] {
        // The second subscribe answers 5, with a message worded unlike the other properties'
        // "already subscribing" lines.
        EXPECT_EQ(platmod_property_display_area_subscribe(module_, desk_, area_log::add, &subscriber), 5u);
    });

    platmod_display_area_t area;
    // The nine floats run as three corners of x, y and z from top_left: top left, top right,
    // bottom left. Here they are 10 to 18.
    float *f = &area.top_left[0];
    for (int i = 0; i < 9; ++i) f[i] = 10.0f + float(i);
    expect_logged("INFO \"Commited new screen plane\"",
                  [&] { EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &area), 0u); });
    // The area sent to the tracker is compared byte for byte, so the tracker's struct must hold
    // the same corners in the same order.
    const tracker_display_area_t sent = desk_script_->set_display_area_value();
    EXPECT_EQ(std::memcmp(&sent, &area, sizeof area), 0);
    platmod_display_area_t cached{};
    EXPECT_EQ(platmod_property_display_area_get(module_, desk_, &cached), 0u);
    EXPECT_EQ(std::memcmp(&cached, &area, sizeof area), 0);
    // The write updates the tracker, the cache and the store, but it does not call the subscriber,
    // which still holds only its first value.
    EXPECT_EQ(subscriber.got.size(), 1u) << "a write does not call the subscriber";

    // The file holds the third corner first, then the first and the second.
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    // The store keeps one folder per device serial; the desk device is KX9Q1-0001, and hmd()
    // renames its copy to KX9Q1-0002.
    const auto file = std::filesystem::path(storage_.path()) / "KX9Q1-0001" / "screenplane.setpm";
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is 12 bytes ahead of the nine 4-byte floats, 36 bytes, for 48 in all.
    ASSERT_EQ(bytes.size(), 12u + 36u);
    float stored[9];
    std::memcpy(stored, bytes.data() + 12, sizeof stored);
    // Worked order: the bottom-left corner (16, 17, 18) comes first, then top left (10, 11, 12)
    // and top right (13, 14, 15).
    const float expected[9] = {16, 17, 18, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(std::memcmp(stored, expected, sizeof stored), 0);

    // Calibrating: 8 and a warning, nothing changes.
    desk_script_->set_result("set_display_area", TRACKER_ERROR_BAD_STATE);
    // other differs only in top-left x, so reading 10 again after the refusal shows the cache kept
    // the old area.
    platmod_display_area_t other = area;
    other.top_left[0] = -1;
    expect_logged("WARN \"Could not set the display area while calibration is in progress\"", [&] {
        EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &other), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    });
    EXPECT_EQ(platmod_property_display_area_get(module_, desk_, &cached), 0u);
    // The cache still holds 10, not -1, after the calibration refusal.
    EXPECT_EQ(cached.top_left[0], 10.0f);
    // The result goes back to NO_ERROR so the store-failure part below reaches the tracker.
    desk_script_->set_result("set_display_area", TRACKER_ERROR_NO_ERROR);

    // A store that cannot keep it: the set does not wait for the disk, so it succeeds; the
    // store's writer logs why, and the tracker and the cache hold the area all the same.
    std::filesystem::remove_all(std::filesystem::path(storage_.path()) / "KX9Q1-0001");
    // A plain file now stands where the device's folder was, so the store cannot create
    // screenplane.setpm below it.
    std::ofstream(std::filesystem::path(storage_.path()) / "KX9Q1-0001") << "a file where the directory was";
    const size_t before = host_.log_count();
    // The set returns 0 before anything is written to disk; the failure shows only when the store
    // is flushed.
    EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &other), 0u);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
    const auto logs = host_.logs();
    size_t store_errors = 0;
    // Two checks over the new lines: exactly one store-error line, and any line from
    // property_display_area must be its commit line, so the set itself reports no failure.
    for (size_t i = before; i < logs.size(); ++i) {
        store_errors += logs[i].find("Settings file screenplane.setpm of device KX9Q1-0001 could not be written") !=
                        std::string::npos;
        // The set only committed the area in memory, which it says.
        const bool said = logs[i].find("property_display_area") != std::string::npos;
        EXPECT_TRUE(!said || logs[i].find("Commited new screen plane") != std::string::npos) << logs[i];
    }
    EXPECT_EQ(store_errors, 1u);
    // The tracker got -1 as the first corner's x despite the store failing.
    EXPECT_EQ(desk_script_->set_display_area_value().corner[0].x, -1.0f);
    EXPECT_EQ(platmod_property_display_area_get(module_, desk_, &cached), 0u);
    EXPECT_EQ(cached.top_left[0], -1.0f);
}

// The track box is served only once the module has marked it valid; until then get and subscribe
// answer 4 with the same line.
TEST_F(properties, TrackBoxBeforeItIsKnown) {
    with_device(desk_, [](platmod_device_t *d) {
        // The test takes the device's connection_mutex to change track_box_valid, so the flag is
        // not changed while the module is reading it.
        sif_mutex_guard g(d->connection_mutex);
        d->track_box_valid = false;
    });
    platmod_track_box_t box{};
    expect_logged("ERROR \"Track box is not yet available\"",
                  [&] { EXPECT_EQ(platmod_property_track_box_get(module_, desk_, &box), 4u); });
    expect_logged("ERROR \"Track box is not yet available\"",
                  [&] { EXPECT_EQ(platmod_property_track_box_subscribe(module_, desk_, on_box, nullptr), 4u); });
    with_device(desk_, [](platmod_device_t *d) {
        sif_mutex_guard g(d->connection_mutex);
        d->track_box_valid = true;
    });
    EXPECT_EQ(platmod_property_track_box_get(module_, desk_, &box), 0u);
    // Once the flag is set back, the get succeeds and returns the box the module already holds;
    // nothing here makes a new tracker call.
    EXPECT_EQ(box.corners[7][1], -7.0f);
    EXPECT_EQ(platmod_property_track_box_subscribe(module_, desk_, on_box, nullptr), 0u);
    // A second subscribe answers 5; after unsubscribing, a second unsubscribe answers 6, each with
    // its own line.
    expect_logged("INFO \"Client is already subscribing for track box changes!\"",
                  [&] { EXPECT_EQ(platmod_property_track_box_subscribe(module_, desk_, on_box, nullptr), 5u); });
    EXPECT_EQ(platmod_property_track_box_unsubscribe(module_, desk_), 0u);
    expect_logged("INFO \"Client is not subscribing for track box changes\"",
                  [&] { EXPECT_EQ(platmod_property_track_box_unsubscribe(module_, desk_), 6u); });
}

TEST_F(properties, WritesReachTheTrackerMapped) {
    struct case_t {
        const char *name;
        std::function<platmod_error_t()> write;
        const char *tracker_op;
        // The arguments the script recorded for the op, as doubles; an empty list means the op is
        // called with no value.
        std::vector<double> args;
        const char *log; // "" none
    };
    platmod_t *m = module_;
    const platmod_device_handle_t h = desk_;
    // Worked mappings: 59.9 is truncated to 59, not rounded. Enabled eye 0 goes to 1 and 2 to 3,
    // and the unknown 7 also goes to 3 with a warning. Paused 5 pauses and 0 resumes. Power save
    // and remote wake 1 activate, and 2 deactivates.
    const case_t cases[] = {
        {"frequency 59.9 truncated", [=] { return platmod_property_advanced_gaze_output_frequency_set(m, h, 59.9f); },
         "set_frequencies_output", {59}, ""},
        {"enabled eye 0", [=] { return platmod_property_enabled_eye_set(m, h, 0); }, "set_enabled_eye", {1}, ""},
        {"enabled eye 2", [=] { return platmod_property_enabled_eye_set(m, h, 2); }, "set_enabled_eye", {3}, ""},
        {"enabled eye 7", [=] { return platmod_property_enabled_eye_set(m, h, 7); }, "set_enabled_eye", {3},
         "WARN \"Unknown value for enabled eye 7\""},
        {"paused 5 pauses", [=] { return platmod_property_device_paused_set(m, h, 5); }, "pause_device", {}, ""},
        {"paused 0 resumes", [=] { return platmod_property_device_paused_set(m, h, 0); }, "resume_device", {}, ""},
        {"power save 1", [=] { return platmod_property_power_save_active_set(m, h, 1); }, "power_save_activate", {}, ""},
        {"power save 2 deactivates", [=] { return platmod_property_power_save_active_set(m, h, 2); },
         "power_save_deactivate", {}, ""},
        {"remote wake 1", [=] { return platmod_property_remote_wake_active_set(m, h, 1); }, "remote_wake_activate", {},
         ""},
        {"remote wake 2 deactivates", [=] { return platmod_property_remote_wake_active_set(m, h, 2); },
         "remote_wake_deactivate", {}, ""},
        {"lens", [this] {
             // The lens write goes to the head-mounted device, since the desk device does not
             // offer it.
             platmod_lens_configuration_t l{{1, 2, 3}, {4, 5, 6.5f}};
             return platmod_property_lens_configuration_set(module_, hmd_, &l);
         }, "set_lens_configuration", {1, 2, 3, 4, 5, 6.5}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the lens case runs on the head-mounted device's script; all the others count on the
        // desk's.
        auto script = std::string(c.tracker_op) == "set_lens_configuration" ? hmd_script_ : desk_script_;
        const size_t before = script->count(c.tracker_op);
        expect_logged(c.log, [&] { EXPECT_EQ(c.write(), 0u); });
        EXPECT_EQ(script->count(c.tracker_op), before + 1);
        // args gives the values of the op's latest call, the one just made.
        EXPECT_EQ(script->args(c.tracker_op), c.args);
    }
    // Values the tracker cannot take are refused before it is asked.
    const size_t sets = desk_script_->count("set_frequencies_output");
    // NaN, infinity, a negative value, 4294967296 (2^32, too large for a 32-bit unsigned value)
    // and 1e20 are all refused with INVALID_PARAMETER.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f,
                      4294967296.0f, 1e20f}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, h, bad), PLATMOD_ERROR_INVALID_PARAMETER);
    }
    // No refused frequency reached set_frequencies_output.
    EXPECT_EQ(desk_script_->count("set_frequencies_output"), sets);
    // Lens and calibration: 8.
    hmd_script_->set_result("set_lens_configuration", TRACKER_ERROR_BAD_STATE);
    // A zeroed lens configuration is enough here; the scripted error 8 decides the answer.
    platmod_lens_configuration_t l{};
    expect_logged("WARN \"Could not set lens configuration while calibration is in progress\"", [&] {
        EXPECT_EQ(platmod_property_lens_configuration_set(module_, hmd_, &l), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    });
    // The output frequency is writable only when the tracker offers more than one.
    fake_tracker::profile p = desk();
    // A third serial, so attach makes a device distinct from the desk and head-mounted ones.
    std::strcpy(p.info.serial_number, "KX9Q1-0003");
    p.frequencies_count = 1;
    // attach(52, p) adds the device, and last_change() reports its handle.
    attach(52, p);
    // With one frequency offered, the frequency set answers 3.
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(module_, last_change().handle, 60.0f), 3u);
}

// A corner that is no finite number is refused before the tracker is asked: nothing goes to the
// tracker, the store or the cache, and one warning says why.
TEST_F(properties, ADisplayAreaWithACornerNotFiniteIsRefused) {
    platmod_display_area_t area;
    float *f = &area.top_left[0];
    for (int i = 0; i < 9; ++i) f[i] = 20.0f + float(i);
    // A good area is written and flushed first, so the file exists and its bytes can be compared
    // after each refusal.
    ASSERT_EQ(platmod_property_display_area_set(module_, desk_, &area), 0u);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    const size_t sent = desk_script_->count("set_display_area");
    const auto file = std::filesystem::path(storage_.path()) / "KX9Q1-0001" / "screenplane.setpm";
    const auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The stored bytes; each refused set must leave them unchanged.
    const std::string stored = bytes();
    ASSERT_FALSE(stored.empty());

    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char *name;
        // The index into the nine floats: 0 is top-left x, 4 is top-right y (3 + 1), and 8 is
        // bottom-left z.
        int coordinate; // of the nine, top left x first
        float value;
    } cases[] = {{"NaN top left x", 0, nan}, {"infinite top right y", 4, inf}, {"-infinite bottom left z", 8, -inf}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platmod_display_area_t bad = area;
        (&bad.top_left[0])[c.coordinate] = c.value;
        // Each bad corner gives the same warning and INVALID_PARAMETER.
        expect_logged("WARN \"Invalid display area: a corner is not a finite number\"", [&] {
            EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &bad), PLATMOD_ERROR_INVALID_PARAMETER);
        });
        // The count of tracker sets is unchanged, so the refusal came before the tracker was
        // asked.
        EXPECT_EQ(desk_script_->count("set_display_area"), sent);
        EXPECT_EQ(bytes(), stored);
        platmod_display_area_t cached{};
        EXPECT_EQ(platmod_property_display_area_get(module_, desk_, &cached), 0u);
        // The cache still holds the good area, byte for byte.
        EXPECT_EQ(std::memcmp(&cached, &area, sizeof area), 0);
    }
}


// The display area a user sets again and again costs the store one write per change: the same
// area set again writes nothing, though the tracker gets every set; a stop writes the last one.
TEST_F(properties, DisplayAreaSetsWriteTheStoreOnlyWhenTheAreaChanges) {
    // Static, because the hook takes a captureless lambda; it is reset here, since it keeps its
    // value across runs. The test counts each call of the pause hook as one store write.
    static std::atomic<int> writes;
    writes = 0;
    setman_internal::set_pause_hook([](setman_internal::pause_point_t, void *) { ++writes; }, nullptr);
    platmod_display_area_t area;
    float *f = &area.top_left[0];
    for (int i = 0; i < 9; ++i) f[i] = 30.0f + float(i);
    const size_t sent = desk_script_->count("set_display_area");
    // Twenty sets of the same area: the tracker gets all twenty, while the store is written once.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(platmod_property_display_area_set(module_, desk_, &area), 0u);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(desk_script_->count("set_display_area"), sent + 20);
    EXPECT_EQ(writes.load(), 1);

    platmod_display_area_t moved = area;
    moved.top_left[0] = 50.0f;
    ASSERT_EQ(platmod_property_display_area_set(module_, desk_, &moved), 0u);
    // Destroying the module writes the last change without a flush, which brings the count to 2.
    ASSERT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
    // The module is gone, so the pointer is cleared.
    module_ = nullptr;
    // The hook is removed, so later tests do not count into this test's static.
    setman_internal::set_pause_hook(nullptr, nullptr);
    EXPECT_EQ(writes.load(), 2);
    std::ifstream in(std::filesystem::path(storage_.path()) / "KX9Q1-0001" / "screenplane.setpm", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 12u + 36u);
    float top_left_x = 0;
    // Top-left x comes after the third corner's three floats: 12 + 3 * 4 = byte 24.
    std::memcpy(&top_left_x, bytes.data() + 12 + 3 * sizeof(float), sizeof top_left_x); // after the third corner
    EXPECT_EQ(top_left_x, 50.0f);
}

// A value the client got wrong, refused by the module or by the tracker, is the client's
// mistake: its line is a warning, while the same operation failing otherwise is an error.
TEST_F(properties, ValuesTheClientGotWrongAreSaidAsWarnings) {
    // Each case gives INVALID_PARAMETER and one warning, whether the module or the tracker refused
    // the value.
    struct case_t {
        const char *name;
        const char *tracker_op; // null: refused before the tracker is asked
        std::function<platmod_error_t()> call;
        std::string log;
    };
    platmod_t *m = module_;
    const platmod_device_handle_t h = desk_;
    const char *desk = "qivra-usbzvp://50";
    // Builds the tail of the tracker-error lines, so each case's log needs only its operation
    // name.
    const std::string during = std::string(" with device ") + desk + " during ";
    const std::string refused = "WARN \"Tracker error TRACKER_ERROR_INVALID_PARAMETER" + during;
    const std::string in_device = std::string(" in device ") + desk + "\"";
    // A four-byte blob; the scripted tracker error, not the bytes, decides the answer.
    const uint8_t blob[4] = {1, 2, 3, 4};
    const case_t cases[] = {
        {"calibration point", "calibration_add_point",
         [=] { return platmod_command_calibration_collect_data_2d(m, h, 2.0f, -1.0f); },
         refused + "calibration_collect_data_2d\""},
        {"calibration blob", "calibration_apply", [=] { return platmod_command_calibration_apply(m, h, blob, 4); },
         refused + "calibration_apply\""},
        {"display area", "set_display_area",
         [=] {
             platmod_display_area_t a{};
             return platmod_property_display_area_set(m, h, &a);
         },
         refused + "set_display_area\""},
        {"output frequency", "set_frequencies_output",
         [=] { return platmod_property_advanced_gaze_output_frequency_set(m, h, 12345.0f); },
         "WARN \"Error 3 from tracker when setting frequencies" + in_device},
        {"power save", "power_save_activate", [=] { return platmod_property_power_save_active_set(m, h, 1); },
         "WARN \"Error 3 from tracker when setting power save activation" + in_device},
        {"frequency no tracker takes", nullptr,
         [=] { return platmod_property_advanced_gaze_output_frequency_set(m, h, -1.0f); },
         "WARN \"Invalid output frequency -1.000000\""},
        {"custom command id", nullptr,
         [=] { return platmod_command_custom_command(m, h, 9, "x", 1, [](const void *, uint32_t, void *) {}, nullptr); },
         "WARN \"Unknown custom command id 9\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a tracker op gets TRACKER_ERROR_INVALID_PARAMETER from it; a case without
        // one is refused by the module before the tracker is asked.
        if (c.tracker_op) desk_script_->set_result(c.tracker_op, TRACKER_ERROR_INVALID_PARAMETER);
        expect_logged(c.log, [&] { EXPECT_EQ(c.call(), PLATMOD_ERROR_INVALID_PARAMETER); });
        // The result goes back to NO_ERROR, so the next case's op is not affected.
        if (c.tracker_op) desk_script_->set_result(c.tracker_op, TRACKER_ERROR_NO_ERROR);
    }
}

TEST_F(properties, ReadsConvertTheTrackersValues) {
    fake_tracker::profile p = desk_script_->get_profile();
    // A 70-character name, longer than the 63 characters the get returns.
    p.device_name = std::string(70, 'n');
    p.output_frequency = 120;
    p.frequencies = {{30, 30}, {60, 60}, {120, 120}};
    p.enabled_eye = TRACKER_ENABLED_EYE_RIGHT;
    auto &hw = p.hardware;
    hw.camera_count = 3;
    hw.cameras[0].value_count = 70;
    // Only 64 values are filled while the count says 70; the read must report 64.
    for (int i = 0; i < 64; ++i) hw.cameras[0].values[i] = i;
    hw.cameras[0].k = 4.5;
    // A negative count is passed through, and no values are copied for it.
    hw.cameras[1].value_count = -2;
    hw.cameras[1].values[0] = 99;
    hw.point_count = 41;
    hw.points[39] = {1, 2, 3};
    hw.last_value = -6;
    desk_script_->set_profile(p);

    char name[PLATMOD_DEVICE_NAME_SIZE];
    // The buffer is filled with 'x', so the checks below would fail if the name were not
    // terminated.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(platmod_property_device_name_get(module_, desk_, name), 0u);
    // 70 characters come back as 63 and a terminator.
    EXPECT_EQ(std::string(name), std::string(63, 'n'));

    float frequency = 0;
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_get(module_, desk_, &frequency), 0u);
    EXPECT_EQ(frequency, 120.0f);
    // Offered frequencies reach the receiver on the caller's thread, before the call returns.
    struct offered_t {
        std::vector<float> values;
        std::vector<std::thread::id> threads;
    } offered;
    // The receiver records each value and its thread. All three values arrive in the tracker's
    // order on the calling thread before the call returns.
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(
                  module_, desk_,
                  [](float f, void *user) {
                      auto *o = static_cast<offered_t *>(user);
                      o->values.push_back(f);
                      o->threads.push_back(std::this_thread::get_id());
                  },
                  &offered),
              0u);
    EXPECT_EQ(offered.values, (std::vector<float>{30, 60, 120}));
    EXPECT_EQ(offered.threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));

    // 9 is a sentinel; TRACKER_ENABLED_EYE_RIGHT must come back as PLATMOD_ENABLED_EYE_SECOND.
    platmod_enabled_eye_t eye = 9;
    EXPECT_EQ(platmod_property_enabled_eye_get(module_, desk_, &eye), 0u);
    EXPECT_EQ(eye, PLATMOD_ENABLED_EYE_SECOND);
    p.enabled_eye = 7; // outside the tracker's values: nothing written
    desk_script_->set_profile(p);
    // A tracker value outside its known set still answers 0, but leaves the earlier SECOND in
    // place.
    EXPECT_EQ(platmod_property_enabled_eye_get(module_, desk_, &eye), 0u);
    EXPECT_EQ(eye, PLATMOD_ENABLED_EYE_SECOND);

    auto out = std::make_unique<platmod_hardware_configuration_t>();
    // Every byte is filled with one pattern, so fields the get does not write keep it;
    // cameras[1].values[0] relies on this.
    std::memset(out.get(), 0xee, sizeof *out);
    EXPECT_EQ(platmod_property_hardware_configuration_get(module_, desk_, out.get()), 0u);
    // The tracker's counts are cut: 3 cameras become 2, 70 values 64 and 41 points 40. The count
    // of -2 and last_value -6 pass through.
    EXPECT_EQ(out->camera_count, 2u);
    EXPECT_EQ(out->cameras[0].value_count, 64);
    EXPECT_EQ(out->cameras[0].values[63], 63.0);
    EXPECT_EQ(out->cameras[0].k, 4.5);
    EXPECT_EQ(out->cameras[1].value_count, -2);
    EXPECT_NE(out->cameras[1].values[0], 99.0) << "no values copied for a count of 0 or below";
    EXPECT_EQ(out->point_count, 40u);
    EXPECT_EQ(out->points[39][2], 3.0);
    EXPECT_EQ(out->last_value, -6);

    platmod_lens_configuration_t lens{};
    EXPECT_EQ(platmod_property_lens_configuration_get(module_, hmd_, &lens), 0u);
    // 6.0 comes from hmd()'s second lens point {4, 5, 6}.
    EXPECT_EQ(lens.second[2], 6.0f);
    // A desk device offers no lens configuration; a head-mounted one no display area.
    EXPECT_EQ(platmod_property_lens_configuration_get(module_, desk_, &lens), 3u);
    platmod_display_area_t area;
    EXPECT_EQ(platmod_property_display_area_get(module_, hmd_, &area), 3u);
}

TEST_F(properties, ConnectionLossFromADisplayAreaWriteHoldsUntilReconnected) {
    desk_script_->set_result("set_display_area", TRACKER_ERROR_CONNECTION_FAILED);
    platmod_display_area_t area{};
    // Tracker error 4 from the display-area set clears the connected flag.
    EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &area), 7u);
    // The tracker works again, but the flag stays down until it is set.
    desk_script_->set_result("set_display_area", TRACKER_ERROR_NO_ERROR);
    platmod_bool_t v;
    float f;
    // Reads and writes answer 7 until the flag is set back, whichever tracker op they use.
    EXPECT_EQ(platmod_property_display_area_get(module_, desk_, &area), 7u);
    EXPECT_EQ(platmod_property_calibration_active_get(module_, desk_, &v), 7u);
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_get(module_, desk_, &f), 7u);
    EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &area), 7u);
    set_connected(desk_, true);
    // Once the flag is up again, the same set succeeds.
    EXPECT_EQ(platmod_property_display_area_set(module_, desk_, &area), 0u);
}

// Notifications keep arriving while subscribers come and go: a subscriber is never called once
// its unsubscribe returned (each one lives on the stack of one round only).
TEST_F(properties, NotificationsWhileSubscribersComeAndGo) {
    std::atomic<bool> done{false};
    // The notifier sends 100 rounds of power save on, power save off and an enabled-eye change,
    // while the main thread keeps subscribing and unsubscribing.
    std::thread notifier([&] {
        tracker_notification_t eye{};
        eye.type = TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED;
        for (int i = 0; i < 100; ++i) {
            desk_script_->notify(TRACKER_NOTIFICATION_POWER_SAVE_ON);
            desk_script_->notify(TRACKER_NOTIFICATION_POWER_SAVE_OFF);
            // The eye value cycles through TRACKER_ENABLED_EYE_LEFT and the two values after it.
            eye.value.eye = TRACKER_ENABLED_EYE_LEFT + uint32_t(i % 3);
            desk_script_->notify(eye);
        }
        done = true;
    });
    int rounds = 0;
    // The loop runs until the notifier is done and at least ten rounds have passed, so it runs
    // even if the notifier finishes early.
    while (!done || rounds < 10) {
        // New logs each round, on this round's stack; a callback made after its unsubscribe
        // returned would write into a value_log that no longer exists.
        value_log power, eye;
        ASSERT_EQ(platmod_property_power_save_active_subscribe(module_, desk_, value_log::add, &power), 0u);
        ASSERT_EQ(platmod_property_enabled_eye_subscribe(module_, desk_, value_log::add, &eye), 0u);
        ASSERT_EQ(platmod_property_power_save_active_unsubscribe(module_, desk_), 0u);
        ASSERT_EQ(platmod_property_enabled_eye_unsubscribe(module_, desk_), 0u);
        // Power-save values must be 0 or 1 and eye values 0 to 2, which the module's mapping from
        // tracker values has to produce.
        for (uint32_t v : power.all()) EXPECT_LE(v, 1u);
        for (uint32_t v : eye.all()) EXPECT_LE(v, 2u);
        ++rounds;
    }
    // The notifier is joined before the test ends, so no notify outlives the fixture.
    notifier.join();
}

}  // namespace
}  // namespace platmod_test
