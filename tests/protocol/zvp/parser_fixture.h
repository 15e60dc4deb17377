// A zvp parser in a test-owned block, with its log lines and large-payload blocks recorded.
#ifndef QIVRA_TESTS_PROTOCOL_ZVP_PARSER_FIXTURE_H
#define QIVRA_TESTS_PROTOCOL_ZVP_PARSER_FIXTURE_H

#include "foundation/qivra_build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/zvp/zvp_parser.h"
#include "tests/protocol/zvp/wire.h"

#if !QIVRA_IS_CLIENT_BUILD
inline constexpr bool runtime_build = true;
#else
inline constexpr bool runtime_build = false;
#endif

struct parser_fixture {
    std::vector<uint64_t> block;
    zvp_parser_t *p = nullptr;
    std::vector<std::string> lines;
    std::vector<size_t> allocations;
    long live = 0;

    static void log(void *user, int level, const char *text) {
        EXPECT_EQ(level, 0);
        static_cast<parser_fixture *>(user)->lines.push_back(text);
    }
    static void *alloc(void *user, size_t n) {
        auto *self = static_cast<parser_fixture *>(user);
        self->allocations.push_back(n);
        ++self->live;
        return std::malloc(n);
    }
    static void release(void *user, void *block) {
        --static_cast<parser_fixture *>(user)->live;
        std::free(block);
    }

    // 12,000 bytes plus the 12,016 a tracker keeps for long rows.
    explicit parser_fixture(size_t size = 24016) : block((size + 7) / 8) {
        EXPECT_EQ(zvp_parser_create(&p, block.data(), static_cast<uint32_t>(size), log, this, alloc, release, this),
                  ZVP_PARSER_ERROR_NO_ERROR);
    }
    ~parser_fixture() {
        EXPECT_EQ(zvp_parser_destroy(p), ZVP_PARSER_ERROR_NO_ERROR);
        EXPECT_EQ(live, 0);
    }

    // Hands over `input` and parses until more data is needed; returns the first result that
    // is not NEED_MORE_DATA (or NEED_MORE_DATA) with the message in `out`.
    int parse_one(const wire::bytes &input, zvp_message_t &out) {
        input_ = input;
        EXPECT_EQ(zvp_parser_add_data(p, input_.data(), static_cast<uint32_t>(input_.size())), 0);
        return zvp_parser_parse(p, &out);
    }

  private:
    wire::bytes input_;
};

#endif
