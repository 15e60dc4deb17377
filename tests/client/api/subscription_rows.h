// Rows for a subscribe and unsubscribe pair of the family tables: the subscribe row sends
// `start`, the unsubscribe row (on a subscribed device) sends `stop`; each refusal step first
// restores the state the other one left.
#ifndef QIVRA_TESTS_CLIENT_API_SUBSCRIPTION_ROWS_H
#define QIVRA_TESTS_CLIENT_API_SUBSCRIPTION_ROWS_H

#include <cstring>
#include <string>
#include <vector>

#include "tests/client/api/family_rows.h"

namespace family_test {

// A command request with `command` whose record starts with `word`.
inline std::function<void(const prp_message_t &)> command_sent(prp_command_enum_t command, uint32_t word) {
    return [command, word](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        EXPECT_EQ(m.command_request.command, command);
        uint32_t first = 0;
        std::memcpy(&first, &m.command_request.request, sizeof first);
        EXPECT_EQ(first, word);
    };
}

inline void subscription_pair(std::vector<row_case> &rows, const char *unit, const std::string &name, gate_kind gate,
                              call_fn subscribe, call_fn null_callback, call_fn unsubscribe, prp_command_enum_t start,
                              prp_command_enum_t stop, uint32_t id) {
    auto must = [](const call_fn &f) { return [f](qivra_device_t *d) { ASSERT_EQ(f(d), QIVRA_ERROR_NO_ERROR); }; };
    row_case s;
    s.function = name + "_subscribe";
    s.unit = unit;
    s.gate = gate;
    s.call = subscribe;
    s.null_arguments = {null_callback};
    s.request = command_sent(start, id);
    s.between = must(unsubscribe);
    rows.push_back(s);
    row_case u;
    u.function = name + "_unsubscribe";
    u.unit = unit;
    u.gate = gate;
    u.call = unsubscribe;
    u.prepare = must(subscribe);
    u.between = u.prepare;
    u.request = command_sent(stop, id);
    rows.push_back(u);
}

} // namespace family_test

#endif
