// The platform module end to end over USB: the real USB manager and tracker object against a
// simulated tracker in a umockdev testbed. Plugging announces the device as the simulated
// profile describes it, its stored calibration goes back onto the tracker and the tracker's new
// calibration id comes back into the store, unplugging announces the removal; a tracker in
// firmware-upgrade mode is announced as such. A calibration run through the module's commands is
// kept and found in sync when the tracker comes back; log files and diagnostic images arrive as
// file bundles.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ipc/platmod.h"
#include "runtime/platmod/setman.h"
#include "tests/runtime/platmod/platmod_fixture.h"
#include "tests/support/common/bytes.h"
#include "tests/support/common/wait.h"
#include "tests/support/simtracker/sim_bundle.h"
#include "tests/support/simtracker/sim_calibration.h"
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_tracker.h"

namespace platmod_test {
namespace {

class platmod_usb : public ::testing::Test {
protected:
    void SetUp() override {
        tb_ = usbsim::testbed::create();
        ASSERT_NE(tb_, nullptr) << "run under umockdev-wrapper";
        sim_profile_default(&profile_, SIM_FORM_SCREEN_BASED);
        config_ = platmod_rig::desk_family_config(storage_.path().c_str());
        ASSERT_EQ(platmod_create(&module_, &config_), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        if (module_) platmod_destroy(module_);
        devices_.clear(); // after the USB manager let go of their nodes
        backend_.reset();
        if (core_) sim_tracker_destroy(core_);
    }
    void start() {
        ASSERT_EQ(platmod_start(module_, recording_host::on_change, &host_, host_.log_block()), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(tb_->wait_monitor(3000));
    }
    usbsim::device &plug(bool upgrade_mode) {
        core_memory_.resize(sim_tracker_size() + 64);
        EXPECT_EQ(sim_tracker_create(core_memory_.data(), sim_tracker_size(), &profile_, nullptr, nullptr, &core_),
                  SIM_ERROR_NONE);
        backend_ = std::make_unique<usbsim::tracker_backend>(core_);
        usbsim::device_config c;
        c.pack_in = true;
        c.upgrade_mode = upgrade_mode;
        devices_.push_back(std::make_unique<usbsim::device>(*tb_, c, backend_.get()));
        usbsim::device &d = *devices_.back();
        backend_->use_clock_of_core(d);
        d.plug();
        return d;
    }

    std::unique_ptr<usbsim::testbed> tb_;
    sim_profile_t profile_{};
    std::vector<unsigned char> core_memory_;
    sim_tracker_t *core_ = nullptr;
    std::unique_ptr<usbsim::tracker_backend> backend_;
    std::vector<std::unique_ptr<usbsim::device>> devices_;
    runtime_test::scratch_dir storage_;
    platmod_create_config_t config_{};
    platmod_t *module_ = nullptr;
    recording_host host_;
};

std::vector<uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint32_t> sorted(const platmod_id_list_t &l) {
    std::vector<uint32_t> v(l.ids, l.ids + l.count);
    std::sort(v.begin(), v.end());
    return v;
}

// Keeps `blob` as the calibration a previous run stored for the tracker under `id`; returns the
// store's handle.
int32_t keep_calibration(const char *serial, const std::vector<uint8_t> &blob, uint32_t id) {
    int32_t store = -1;
    EXPECT_EQ(setman_open(serial, &store), SETMAN_ERROR_NO_ERROR);
    setman_value_t value{};
    value.handler_id = SETMAN_HANDLER_CALIBRATION;
    value.u.calibration = {uint32_t(blob.size()), const_cast<uint8_t *>(blob.data()), id};
    EXPECT_EQ(setman_store(store, SETMAN_HANDLER_CALIBRATION, &value), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_commit(store, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    return store;
}

std::vector<uint8_t> stored_calibration(int32_t store, uint32_t *id) {
    setman_value_t kept{};
    EXPECT_EQ(setman_fetch(store, SETMAN_HANDLER_CALIBRATION, &kept), SETMAN_ERROR_NO_ERROR);
    std::vector<uint8_t> bytes(kept.u.calibration.data, kept.u.calibration.data + kept.u.calibration.size);
    *id = kept.u.calibration.id;
    setman_value_free(&kept);
    return bytes;
}

TEST_F(platmod_usb, PlugRestoreAndUnplug) {
    // A calibration a previous run kept for this tracker; the tracker itself holds none.
    const std::vector<uint8_t> kept = sim::calibration_block(7, {{0.25, 0.5, 0, 3}, {0.75, 0.5, 0, 3}});
    const int32_t store = keep_calibration(profile_.serial, kept, 7);

    start();
    usbsim::device &dev = plug(false);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    const auto added = host_.changes().at(0);
    const auto &d = *added.data;
    EXPECT_EQ(d.change, uint32_t(PLATMOD_DEVICE_ADDED));
    EXPECT_EQ(d.firmware_upgrading, 0u);
    EXPECT_EQ(std::string(d.device_serial_number), dev.config().serial);
    EXPECT_EQ(d.capabilities_valid, 1u);
    EXPECT_EQ(d.device_info_valid, 1u);
    EXPECT_STREQ(d.serial_number, profile_.serial);
    EXPECT_STREQ(d.model, profile_.model);
    EXPECT_STREQ(d.firmware_version, profile_.firmware);
    EXPECT_STREQ(d.integration_type, profile_.integration_type);
    EXPECT_STREQ(d.calibration_date, profile_.calibration_date);
    // Gaze (4, 5, 7 and the user position guide), image (23), presence (8), diagnostics image
    // (19), image collection (14); clean IR, custom and sync-port streams are not offered.
    EXPECT_EQ(sorted(d.streams), (std::vector<uint32_t>{4, 5, 7, 8, 14, 19, 23}));
    ASSERT_EQ(d.compound_stream_count, 1u);
    EXPECT_EQ(d.compound_streams[0].compound_stream, 3u);
    EXPECT_EQ(ids(d.commands), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 9, 10, 14, 15, 11}));
    const std::vector<uint32_t> readable = ids(d.readable_properties);
    ASSERT_GE(readable.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(readable.begin(), readable.begin() + 8),
              (std::vector<uint32_t>{3, 10, 0, 1, 8, 7, 9, 11}));
    EXPECT_EQ(d.geometry_mounting_valid, 1u);
    EXPECT_EQ(d.geometry_mounting.angle, profile_.mounting_angle);

    // The kept calibration went onto the tracker, which takes the id the blob carries; store and
    // tracker then agree, and the store keeps the same bytes.
    ASSERT_TRUE(host_.wait_log("Restoring calibration from disk, ID: 7, size: " + std::to_string(kept.size())));
    sim_state_t state{};
    ASSERT_TRUE(qivra_test::wait_for(
        [&] { return sim_tracker_get_state(core_, &state) == SIM_ERROR_NONE && state.calibration_id == 7; }));
    uint32_t id = 0;
    EXPECT_EQ(stored_calibration(store, &id), kept);
    EXPECT_EQ(id, 7u);

    dev.unplug();
    ASSERT_TRUE(host_.wait_changes(2, 30s));
    const auto removed = host_.changes().at(1);
    EXPECT_EQ(removed.handle, added.handle);
    EXPECT_EQ(removed.data->change, uint32_t(PLATMOD_DEVICE_REMOVED));
    EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_NO_ERROR);
}

TEST_F(platmod_usb, FirmwareUpgradeModeIsAnnounced) {
    start();
    usbsim::device &dev = plug(true);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    const auto added = host_.changes().at(0);
    EXPECT_EQ(added.data->change, uint32_t(PLATMOD_DEVICE_ADDED));
    EXPECT_EQ(added.data->firmware_upgrading, 1u);
    EXPECT_EQ(added.data->capabilities_valid, 0u);
    EXPECT_EQ(added.data->device_info_valid, 0u);
    EXPECT_EQ(added.data->commands.count + added.data->readable_properties.count + added.data->streams.count +
                  added.data->compound_stream_count,
              0u);
    EXPECT_EQ(std::string(added.data->device_serial_number), dev.config().serial);
    dev.unplug();
    ASSERT_TRUE(host_.wait_changes(2, 30s));
    EXPECT_EQ(host_.changes().at(1).data->change, uint32_t(PLATMOD_DEVICE_REMOVED));
    EXPECT_EQ(host_.changes().at(1).handle, added.handle);
}

// Gaze rows from the simulated tracker at 1,200 Hz for 2 s through the real USB stack and tracker
// object: the three gaze subscribers share one tracker stream, started once and stopped once, and
// each gets every row from its subscribe to its unsubscribe once and in order.
struct row_sink {
    std::mutex lock; // guards the time stamps
    std::vector<int64_t> stamps;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return stamps.size();
    }
    void add(int64_t t) {
        std::lock_guard<std::mutex> g(lock);
        stamps.push_back(t);
    }
    // The simulated tracker stamps row n with start + n * 10^6 / rate microseconds: a lost,
    // repeated or reordered row breaks the step between neighbours.
    bool every_row_once(uint32_t rate) {
        std::lock_guard<std::mutex> g(lock);
        const int64_t step = 1000000 / rate;
        for (size_t i = 1; i < stamps.size(); ++i) {
            const int64_t d = stamps[i] - stamps[i - 1];
            if (d != step && d != step + 1) {
                ADD_FAILURE() << "row " << i << " follows its neighbour by " << d << " us";
                return false;
            }
        }
        return true;
    }
    std::pair<int64_t, int64_t> range() {
        std::lock_guard<std::mutex> g(lock);
        return {stamps.front(), stamps.back()};
    }
};

template <class Record>
void add_row(const Record *r, void *user) {
    static_cast<row_sink *>(user)->add(r->timestamp_us);
}

TEST_F(platmod_usb, GazeSubscribersGetEveryRowOnceAndInOrder) {
    constexpr uint32_t k_subscribe = 1220, k_unsubscribe = 1230;
    profile_.frequency_index = 4;
    ASSERT_EQ(profile_.frequencies[4].output, 1200u);
    start();
    plug(false);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    const platmod_device_handle_t h = host_.changes().at(0).handle;
    const uint64_t subscribes = sim_tracker_request_count(core_, k_subscribe);
    const uint64_t unsubscribes = sim_tracker_request_count(core_, k_unsubscribe);
    row_sink point, origin, advanced;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, h, add_row<platmod_stream_gaze_point_t>, &point),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(module_, h, add_row<platmod_stream_gaze_origin_t>, &origin),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(module_, h, add_row<platmod_stream_advanced_gaze_t>, &advanced),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(qivra_test::wait_for([&] { return advanced.count() >= 2400; }, 60000));
    // Gaze point, subscribed first and unsubscribed last, holds the tracker stream throughout.
    ASSERT_EQ(platmod_stream_advanced_gaze_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_origin_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(core_, k_subscribe) - subscribes, 1u);
    EXPECT_EQ(sim_tracker_request_count(core_, k_unsubscribe) - unsubscribes, 1u);
    EXPECT_TRUE(point.every_row_once(1200));
    EXPECT_TRUE(origin.every_row_once(1200));
    EXPECT_TRUE(advanced.every_row_once(1200));
    // The later subscribers' rows lie within the holder's.
    EXPECT_LE(point.range().first, origin.range().first);
    EXPECT_LE(origin.range().first, advanced.range().first);
    EXPECT_GE(point.range().second, origin.range().second);
    EXPECT_GE(origin.range().second, advanced.range().second);
    sim_state_t state{};
    ASSERT_EQ(sim_tracker_get_state(core_, &state), SIM_ERROR_NONE);
    EXPECT_GE(state.rows_sent, point.count());
}

// A stored calibration that no tracker could have made (an earlier simulated tracker took any
// bytes, and the store kept them) is not pushed back at each start: the tracker would refuse it.
// The store keeps it as it is; the next calibration replaces it.
TEST_F(platmod_usb, AStoredCalibrationNotInATrackersFormatIsNotPushedBack) {
    const std::vector<uint8_t> garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e'};
    const int32_t store = keep_calibration(profile_.serial, garbage, 7);
    start();
    plug(false);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    EXPECT_TRUE(host_.wait_log("Stored calibration ID 7 (7 bytes) of device"));
    EXPECT_FALSE(host_.has_log("Restoring calibration from disk"));
    EXPECT_EQ(sim_tracker_request_count(core_, 1110), 0u) << "nothing applied";
    uint32_t id = 0;
    EXPECT_EQ(stored_calibration(store, &id), garbage);
    EXPECT_EQ(id, 7u);
    // Nor at the end of a calibration that computed nothing.
    platmod_device_handle_t h = host_.changes().at(0).handle;
    ASSERT_EQ(platmod_command_calibration_start(module_, h), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_stop(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(core_, 1110), 0u);
}

// A calibration made through the module on the simulated tracker: the tracker's new id and block
// reach calibration.setpm; attached again, tracker and store agree and nothing is applied.
TEST_F(platmod_usb, CalibrationIsKeptAndInSyncAfterReplug) {
    start();
    usbsim::device &dev = plug(false);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    platmod_device_handle_t h = host_.changes().at(0).handle;
    ASSERT_EQ(platmod_command_calibration_start(module_, h), PLATMOD_ERROR_NO_ERROR);
    for (float x : {0.1f, 0.9f})
        for (float y : {0.1f, 0.9f})
            ASSERT_EQ(platmod_command_calibration_collect_data_2d(module_, h, x, y), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_compute_and_apply(module_, h), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_stop(module_, h), PLATMOD_ERROR_NO_ERROR);
    sim_state_t state{};
    ASSERT_EQ(sim_tracker_get_state(core_, &state), SIM_ERROR_NONE);
    ASSERT_NE(state.calibration_id, 0u);
    const std::string committed = "Commited new calibration with ID " + std::to_string(state.calibration_id);
    ASSERT_TRUE(host_.wait_log(committed, 0, 30s));

    // The file: header length 4, version 1, payload length, then the id and the tracker's block
    // (110 at bytes 4 to 7, the id at 20 to 23).
    std::vector<uint8_t> block;
    ASSERT_EQ(platmod_command_calibration_retrieve(
                  module_, h,
                  [](const void *d, uint32_t n, void *u) {
                      static_cast<std::vector<uint8_t> *>(u)->assign(static_cast<const uint8_t *>(d),
                                                                     static_cast<const uint8_t *>(d) + n);
                  },
                  &block),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_GE(block.size(), 92u);
    EXPECT_EQ(qivra_test::get_le32(block.data() + 4), 110u);
    EXPECT_EQ(qivra_test::get_le32(block.data() + 20), state.calibration_id);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    const auto file = read_file(std::filesystem::path(storage_.path()) / profile_.serial / "calibration.setpm");
    ASSERT_EQ(file.size(), 16 + block.size());
    EXPECT_EQ(qivra_test::get_le32(file.data() + 8), 4 + block.size());
    EXPECT_EQ(qivra_test::get_le32(file.data() + 12), state.calibration_id);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), file.begin() + 16));

    // Attached again: in sync, nothing applied.
    const uint64_t applies = sim_tracker_request_count(core_, 1110);
    const size_t logs = host_.log_count();
    dev.unplug();
    ASSERT_TRUE(host_.wait_changes(2, 30s));
    dev.plug();
    ASSERT_TRUE(host_.wait_changes(3, 30s));
    EXPECT_TRUE(host_.wait_log("Device and local device in sync", logs));
    EXPECT_EQ(sim_tracker_request_count(core_, 1110), applies);
    ASSERT_EQ(sim_tracker_get_state(core_, &state), SIM_ERROR_NONE);
    EXPECT_EQ(qivra_test::get_le32(file.data() + 12), state.calibration_id);
}

// Log files and diagnostic images travel as file bundles over the USB pipes.
TEST_F(platmod_usb, LogFilesAndDiagnosticImagesOverUsb) {
    profile_.image_width = 40;
    profile_.image_height = 30;
    start();
    plug(false);
    ASSERT_TRUE(host_.wait_changes(1, 30s));
    const platmod_device_handle_t h = host_.changes().at(0).handle;
    ASSERT_EQ(sim::bundle_set(core_, 0, {{"m7srv.txt", {'o', 'k'}, 0}, {"backtrace.txt", {'b'}, 2}}), SIM_ERROR_NONE);
    std::vector<std::pair<std::string, std::string>> files;
    ASSERT_EQ(platmod_command_log_files_retrieve(
                  module_, h,
                  [](const platmod_log_file_list_t *l, void *u) {
                      auto *out = static_cast<std::vector<std::pair<std::string, std::string>> *>(u);
                      for (uint32_t i = 0; i < l->count; ++i)
                          out->emplace_back(l->entries[i].name,
                                            std::string(static_cast<const char *>(l->entries[i].data),
                                                        size_t(l->entries[i].size)));
                  },
                  &files),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{{"tracker_m7srv.txt", "ok"}}));

    std::vector<std::pair<std::string, size_t>> images;
    ASSERT_EQ(platmod_command_diagnostic_images_retrieve(
                  module_, h,
                  [](const platmod_diagnostic_image_list_t *l, void *u) {
                      auto *out = static_cast<std::vector<std::pair<std::string, size_t>> *>(u);
                      for (uint32_t i = 0; i < l->count; ++i) out->emplace_back(l->entries[i].type, l->entries[i].size);
                  },
                  &images),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(images, (std::vector<std::pair<std::string, size_t>>(4, {"raw", 40 * 30})));
}

}  // namespace
}  // namespace platmod_test
