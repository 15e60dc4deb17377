// One parameterised test over the rows of a family's table: every public function that follows
// the shared pattern is put through the same steps.
//   - a null device: INVALID_PARAMETER, no line;
//   - each null argument, in parameter order: INVALID_PARAMETER with the function's failure line,
//     nothing sent;
//   - called from inside a callback: CALLBACK_IN_PROGRESS, logged, nothing sent, also where the
//     runtime does not offer it (unless the row says its gate answers first);
//   - a runtime that does not offer it (or a function only older trackers have): NOT_SUPPORTED,
//     logged, nothing sent;
//   - a function only older trackers have, on one served in-process: it reaches the module's
//     operation of the same name once and returns its result, logged where the row says so;
//   - the request the runtime saw, and the output converted from its answer;
//   - a refusal: mapped (PRP 14 arrives as CALIBRATION_BUSY), logged, the output untouched.
#ifndef QIVRA_TESTS_CLIENT_API_FAMILY_ROWS_H
#define QIVRA_TESTS_CLIENT_API_FAMILY_ROWS_H

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/context/api_context.h"
#include "tests/client/api/family_fixture.h"
#include "tests/client/api/inprocess_fixture.h"

namespace family_test {

using call_fn = std::function<qivra_error_t(qivra_device_t *)>;

// Output storage a row's calls write to; filled with a mark before each call so that an
// untouched output can be told apart.
struct output_t {
    static constexpr uint8_t mark = 0xA5;
    alignas(8) std::array<uint8_t, 1024> bytes;
    void reset() { bytes.fill(mark); }
    bool untouched() const {
        for (uint8_t b : bytes)
            if (b != mark)
                return false;
        return true;
    }
    template <typename T> T *as() { return reinterpret_cast<T *>(bytes.data()); }
};

enum class gate_kind { gated, legacy_only, ungated };

struct row_case {
    std::string function;
    std::string unit;
    gate_kind gate = gate_kind::gated;
    std::shared_ptr<output_t> out = std::make_shared<output_t>();
    call_fn call;                        // good arguments; outputs go to `out`
    std::vector<call_fn> null_arguments; // one null argument each, in parameter order
    std::function<void(qivra_device_t *)> prepare = {}; // on the open device, before the call
    std::function<void(qivra_device_t *)> between = {}; // after the success, before the refusal
    std::function<void(fakeprp::device_model &)> model = {};
    // The request the call must send (checked on the last request); null: none is sent.
    std::function<void(const prp_message_t &)> request = {};
    std::function<void(output_t &)> output = {}; // after success
    bool gate_before_guard = false;              // the gate answers first, inside a callback too
    // The call retries what a loaded machine made fail at debug level (an exchange too slow to
    // keep): its success is judged by the lines above debug.
    bool retries_at_debug = false;
};

// A function only trackers served through the legacy module have.
inline row_case legacy_only_row(std::string unit, std::string function, call_fn call, std::vector<call_fn> nulls) {
    row_case c;
    c.function = std::move(function);
    c.unit = std::move(unit);
    c.gate = gate_kind::legacy_only;
    c.call = std::move(call);
    c.null_arguments = std::move(nulls);
    return c;
}

inline void PrintTo(const row_case &c, std::ostream *os) { *os << c.function; }

inline std::string row_name(const ::testing::TestParamInfo<row_case> &info) { return info.param.function; }

class FamilyRows : public ::testing::TestWithParam<row_case> {
protected:
    family_device d;
    void TearDown() override { d.close(); }
    std::string failure(const char *error, unsigned code) {
        return failure_pattern(GetParam().unit, error, code, GetParam().function);
    }
};

// The legacy-only function on a tracker served in-process: its module operation (the function's
// name without "qivra_", as "zvp_..."), called once per call, its result returned, a failure with
// the function's one failure line with the tracker's failure as its cause.
inline void run_on_module(const row_case &c, const std::function<std::string(const char *, unsigned)> &failure) {
    inprocess_test::inprocess_device m;
    ASSERT_EQ(m.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = m.fake();
    fake.set_supported_streams({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    if (c.prepare)
        c.prepare(m.device);
    m.lines();
    const std::string operation = c.function.substr(sizeof "qivra_" - 1);
    const int before = fake.count("zvp_" + operation);
    EXPECT_EQ(c.call(m.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(fake.count("zvp_" + operation), before + 1) << "platmod_zvp_" << operation;
    EXPECT_TRUE(m.lines().empty());
    fake.set_zvp_result(operation, QIVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(c.call(m.device), QIVRA_ERROR_OPERATION_FAILED) << "the module's result as it is";
    const auto lines = m.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        qivra_test::full_match(lines[0], failure("QIVRA_ERROR_OPERATION_FAILED", 13) + ": the tracker could not do it"))
        << lines[0];
}

inline void run_row_case(family_device &d, const row_case &c,
                         const std::function<std::string(const char *, unsigned)> &failure) {
    d.open();
    if (c.model)
        d.server->edit(c.model);
    if (c.prepare)
        c.prepare(d.device);
    d.forget_requests();
    d.lines();

    EXPECT_EQ(c.call(nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.lines().empty()) << "a null device has nothing to log through";

    for (size_t i = 0; i < c.null_arguments.size(); ++i) {
        EXPECT_EQ(c.null_arguments[i](d.device), QIVRA_ERROR_INVALID_PARAMETER) << "argument " << i;
        EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_INVALID_PARAMETER", 8))) << "argument " << i;
    }

    set_callback_in_progress(d.api, true);
    c.out->reset();
    EXPECT_EQ(c.call(d.device), QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    set_callback_in_progress(d.api, false);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_CALLBACK_IN_PROGRESS", 16)));
    EXPECT_TRUE(c.out->untouched());
    EXPECT_TRUE(d.requests().empty()) << "refused before anything is sent";

    if (c.gate == gate_kind::legacy_only) {
        EXPECT_EQ(c.call(d.device), QIVRA_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_NOT_SUPPORTED", 3)));
        EXPECT_TRUE(d.requests().empty());
        d.close();
        run_on_module(c, failure);
        return;
    }

    c.out->reset();
    ASSERT_EQ(c.call(d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(c.retries_at_debug ? d.lines_above_debug().empty() : d.lines().empty());
    const auto sent = d.requests();
    if (c.request) {
        ASSERT_FALSE(sent.empty());
        c.request(sent.back());
    } else {
        EXPECT_TRUE(sent.empty()) << "answered locally";
    }
    if (c.output)
        c.output(*c.out);

    if (c.request) {
        // A refusal: mapped, logged, the output untouched.
        if (c.between)
            c.between(d.device);
        d.set_script([](const fakeprp::request_record &) {
            return fakeprp::reply{.error = PRP_ERROR_ENUM_CALIBRATION_INPROGRESS};
        });
        d.lines();
        c.out->reset();
        EXPECT_EQ(c.call(d.device), QIVRA_ERROR_CALIBRATION_BUSY);
        EXPECT_TRUE(d.last_line(failure("QIVRA_ERROR_CALIBRATION_BUSY", 15)));
        EXPECT_TRUE(c.out->untouched());
        d.set_script(nullptr);
    }
    d.close();

    if (c.gate == gate_kind::gated) {
        d.open(offer_nothing);
        // Inside a callback the guard answers before the gate.
        if (!c.gate_before_guard) {
            set_callback_in_progress(d.api, true);
            EXPECT_EQ(c.call(d.device), QIVRA_ERROR_CALLBACK_IN_PROGRESS);
            set_callback_in_progress(d.api, false);
            EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_CALLBACK_IN_PROGRESS", 16)));
        }
        EXPECT_EQ(c.call(d.device), QIVRA_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_NOT_SUPPORTED", 3)));
        EXPECT_TRUE(d.requests().empty()) << "the gate answers from the connect answer";
    }
}

} // namespace family_test

#endif
