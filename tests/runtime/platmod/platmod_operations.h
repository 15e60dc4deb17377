// Device operations (properties and commands) over the fake tracker: a desk and a head-mounted
// device that offer everything, switches for the lists and the connected flag, a check of what
// one call logs, and the table runner that walks every operation through the checks each makes
// before and after it reaches the tracker.
#ifndef QIVRA_TESTS_RUNTIME_PLATMOD_PLATMOD_OPERATIONS_H
#define QIVRA_TESTS_RUNTIME_PLATMOD_PLATMOD_OPERATIONS_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {

enum class list_kind { none, readable, writable, subscribable, commands };

using call_fn = std::function<platmod_error_t(platmod_t *, platmod_device_handle_t, bool null_argument)>;

// One operation's call: `m` the module, `h` the device, `null_argument` whether to pass a null
// pointer where the operation takes one.
#define OP_CALL(expr) \
    [](platmod_t *m, platmod_device_handle_t h, bool null_argument) -> platmod_error_t { return expr; }

constexpr const char *k_has_not = "ERROR \"Device has not connected\"";

// What one operation does on each failing path. An empty log text means nothing is logged; a
// null `null_log` means the operation takes no pointer to test; a null `bad_state_log` means
// the row does not look at tracker error 9.
struct op_row {
    const char *name;
    bool hmd; // run on the head-mounted device
    list_kind list;
    uint32_t id; // property or command
    const char *not_listed_log;
    const char *null_log;
    const char *not_connected_log; // null: the operation does not look at the connection
    const char *tracker_op;        // null: the operation does not reach the tracker
    platmod_error_t on_lost;       // tracker error 4
    const char *lost_log;
    bool lost_clears; // the connected flag is cleared by error 4
    platmod_error_t on_failed; // tracker error 7
    const char *failed_log;
    call_fn call;
    const char *bad_state_log = nullptr;
    platmod_error_t on_bad_state = PLATMOD_ERROR_NO_ERROR;
};

class operations_fixture : public platmod_fixture {
protected:
    void SetUp() override {
        platmod_fixture::SetUp();
        start();
        desk_script_ = attach(50, desk());
        desk_ = last_change().handle;
        hmd_script_ = attach(51, hmd());
        hmd_ = last_change().handle;
    }

    // Every optional property offered, every status pair valid.
    static fake_tracker::profile desk() {
        fake_tracker::profile p = fake_tracker::desk_profile();
        p.properties.power_save_supported = p.properties.power_save_supported_present = 1;
        p.properties.remote_wake_supported = p.properties.remote_wake_supported_present = 1;
        p.capabilities.flags[0] = 1; // enabled eye
        p.capabilities.flags[1] = 1; // diagnostic images
        p.capabilities.flags[4] = 1; // pause
        p.capabilities.flags[6] = 1; // hardware configuration
        p.display_area_writable = 1;
        p.frequencies_count = 2;
        p.status.power_save_active = {1, 1};
        p.status.remote_wake_active = {1, 0};
        p.status.device_paused = {2, 1};
        p.status.exclusive_mode = {1, 1};
        p.status.calibration_active = {0, 1}; // valid, and not calibrating: no session left to end
        p.status.calibration_id = {7, 1};
        return p;
    }
    static fake_tracker::profile hmd() {
        fake_tracker::profile p = desk();
        std::strcpy(p.info.serial_number, "KX9Q1-0002");
        std::strcpy(p.properties.integration_type, "HMD");
        p.lens.point[0] = {1, 2, 3};
        p.lens.point[1] = {4, 5, 6};
        return p;
    }

    static platmod_id_list_t platmod_device_list_changed_data_t::*list_of(list_kind k) {
        switch (k) {
        case list_kind::readable: return &platmod_device_list_changed_data_t::readable_properties;
        case list_kind::writable: return &platmod_device_list_changed_data_t::writable_properties;
        case list_kind::subscribable: return &platmod_device_list_changed_data_t::subscribable_properties;
        case list_kind::commands: return &platmod_device_list_changed_data_t::commands;
        default: return nullptr;
        }
    }
    void set_listed(platmod_device_handle_t h, list_kind k, uint32_t id, bool on) {
        auto member = list_of(k);
        ASSERT_NE(member, nullptr);
        ASSERT_EQ(with_device(h,
                              [&](platmod_device_t *d) {
                                  platmod_id_list_t &l = d->offer.*member;
                                  auto end = std::remove(l.ids, l.ids + l.count, id);
                                  l.count = uint32_t(end - l.ids);
                                  if (on) l.ids[l.count++] = id;
                              }),
                  PLATMOD_ERROR_NO_ERROR);
    }
    bool connected(platmod_device_handle_t h) {
        bool c = false;
        with_device(h, [&](platmod_device_t *d) { c = platmod::is_connected(d); });
        return c;
    }
    void set_connected(platmod_device_handle_t h, bool on) {
        with_device(h, [&](platmod_device_t *d) { platmod::set_connected(d, on); });
    }
    // Runs `f` and checks what it logged: nothing for an empty text, else exactly one line per
    // '\n'-separated part, in order, each holding its part.
    void expect_logged(const std::string &text, const std::function<void()> &f) {
        const size_t before = host_.log_count();
        f();
        const auto logs = host_.logs();
        std::vector<std::string> added(logs.begin() + long(before), logs.end());
        std::vector<std::string> parts;
        for (size_t from = 0; !text.empty() && from <= text.size();) {
            const size_t end = std::min(text.find('\n', from), text.size());
            parts.push_back(text.substr(from, end - from));
            from = end + 1;
        }
        ASSERT_EQ(added.size(), parts.size()) << text << (added.empty() ? "" : "\nfirst: " + added.front());
        for (size_t i = 0; i < parts.size(); ++i) EXPECT_NE(added[i].find(parts[i]), std::string::npos) << added[i];
    }

    // Runs `f`, which logs one line, and checks the source and function names the line carries.
    void expect_source(const std::string &unit, const std::string &function, const std::function<void()> &f) {
        const size_t before = host_.log_count();
        f();
        const auto logs = host_.logs();
        ASSERT_EQ(logs.size(), before + 1) << unit;
        const std::string &line = logs.back();
        EXPECT_EQ(line.rfind(unit + "(", 0), 0u) << line;
        const std::string tail = "in function \"" + function + "\"";
        EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }

    // Walks each row through its failing paths: the list and pointer checks are made with the
    // device not connected, so a connection check made before them shows.
    void run_operation_table(const std::vector<op_row> &rows) {
        for (const op_row &r : rows) {
            SCOPED_TRACE(r.name);
            const platmod_device_handle_t h = r.hmd ? hmd_ : desk_;
            auto script = r.hmd ? hmd_script_ : desk_script_;
            const size_t calls = script->calls().size();
            if (r.list != list_kind::none) {
                set_listed(h, r.list, r.id, false);
                set_connected(h, false);
                expect_logged(r.not_listed_log,
                              [&] { EXPECT_EQ(r.call(module_, h, false), PLATMOD_ERROR_NOT_SUPPORTED); });
                set_connected(h, true);
                set_listed(h, r.list, r.id, true);
            }
            if (r.null_log) {
                set_connected(h, false);
                expect_logged(r.null_log,
                              [&] { EXPECT_EQ(r.call(module_, h, true), PLATMOD_ERROR_INVALID_PARAMETER); });
                set_connected(h, true);
            }
            if (r.not_connected_log) {
                set_connected(h, false);
                expect_logged(r.not_connected_log,
                              [&] { EXPECT_EQ(r.call(module_, h, false), PLATMOD_ERROR_CONNECTION_FAILED); });
                set_connected(h, true);
            }
            EXPECT_EQ(script->calls().size(), calls) << "the tracker was reached before the checks passed";
            if (!r.tracker_op) continue;
            script->set_result(r.tracker_op, TRACKER_ERROR_CONNECTION_FAILED);
            expect_logged(r.lost_log, [&] { EXPECT_EQ(r.call(module_, h, false), r.on_lost); });
            EXPECT_EQ(connected(h), !r.lost_clears);
            set_connected(h, true);
            script->set_result(r.tracker_op, TRACKER_ERROR_OPERATION_FAILED);
            expect_logged(r.failed_log, [&] { EXPECT_EQ(r.call(module_, h, false), r.on_failed); });
            EXPECT_TRUE(connected(h));
            if (r.bad_state_log) {
                script->set_result(r.tracker_op, TRACKER_ERROR_BAD_STATE);
                expect_logged(r.bad_state_log, [&] { EXPECT_EQ(r.call(module_, h, false), r.on_bad_state); });
                EXPECT_TRUE(connected(h));
            }
            script->set_result(r.tracker_op, TRACKER_ERROR_NO_ERROR);
        }
    }

    std::shared_ptr<fake_tracker::device_script> desk_script_, hmd_script_;
    platmod_device_handle_t desk_ = 0, hmd_ = 0;
};

}  // namespace platmod_test

#endif
