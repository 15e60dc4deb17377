// The API context: hooks, error texts and maps, log lines, the callback guard and the clock.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/context/api_context.h"
#include "client/context/api_errors.h"
#include "tests/client/api/api_test_support.h"
#include "tests/support/common/pattern.h"

namespace {

// Each test gets a context built with a counting allocator and a recording log hook, so
// allocations and delivered lines can be checked. TearDown destroys api only if it is still set,
// then requires every block taken through the hook to have been given back, long log lines
// included.
struct ApiContext : ::testing::Test {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;

    // ASSERT_EQ stops the test if create fails, leaving api null; TearDown then skips destroy but
    // still checks that nothing is left allocated.
    void SetUp() override {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
    }
    void TearDown() override {
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
        EXPECT_EQ(allocator.live(), 0);
    }
};

// Each case breaks exactly one argument. The refusal must come before any allocation or log line,
// because after all four cases the test requires zero allocations and zero lines.
TEST(ApiCreate, RefusesIncompleteHooksAndAllocatesNothing) {
    counting_allocator allocator;
    recording_log log;
    qivra_custom_alloc_t no_malloc{&allocator, nullptr, counting_allocator::free_func};
    qivra_custom_alloc_t no_free{&allocator, counting_allocator::malloc_func, nullptr};
    qivra_custom_alloc_t good_alloc = allocator.hook();
    // A log hook that carries user data but has no function is refused. Passing no log hook at all
    // is accepted, as the test at 174 shows.
    qivra_custom_log_t no_log_func{&log, nullptr};
    struct {
        const char *name;
        bool null_out;
        const qivra_custom_alloc_t *alloc;
        const qivra_custom_log_t *log;
    } cases[] = {
        {"null out", true, &good_alloc, nullptr},
        {"allocator without malloc", false, &no_malloc, nullptr},
        {"allocator without free", false, &no_free, nullptr},
        {"log hook without function", false, &good_alloc, &no_log_func},
    };
    for (const auto &c : cases) {
        qivra_api_t *api = reinterpret_cast<qivra_api_t *>(&allocator); // must stay untouched on refusal
        EXPECT_EQ(qivra_api_create(c.null_out ? nullptr : &api, c.alloc, c.log), QIVRA_ERROR_INVALID_PARAMETER)
            << c.name;
    }
    EXPECT_EQ(allocator.allocations, 0);
    EXPECT_EQ(log.count(), 0u);
}

// The allocator fails, so create returns ALLOCATION_FAILED. It also overwrites the seeded non-null
// pointer with null, so the caller never holds a context that was not built. No line is logged.
TEST(ApiCreate, AllocatorThatFailsGivesAllocationFailedWithoutLogging) {
    counting_allocator allocator;
    allocator.fail = true;
    recording_log log;
    qivra_custom_alloc_t a = allocator.hook();
    qivra_custom_log_t l = log.hook();
    qivra_api_t *api = reinterpret_cast<qivra_api_t *>(&allocator);
    EXPECT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(api, nullptr);
    EXPECT_EQ(log.count(), 0u);
}

// With null hooks the library uses its own defaults. A line logged with no hook set must not
// crash. Destroying null is refused with INVALID_PARAMETER rather than ignored.
TEST(ApiCreate, WithoutHooksUsesTheLibraryDefaults) {
    qivra_api_t *api = nullptr;
    ASSERT_EQ(qivra_api_create(&api, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
    internal_logf(api, QIVRA_LOG_LEVEL_ERROR, "goes nowhere %d", 1);
    EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_api_destroy(nullptr), QIVRA_ERROR_INVALID_PARAMETER);
}

TEST(ApiVersion, IsTheLibraryVersion) {
    qivra_version_t v{};
    ASSERT_EQ(qivra_get_api_version(&v), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.revision, 0);
    EXPECT_EQ(v.build, 8784);
    EXPECT_EQ(qivra_get_api_version(nullptr), QIVRA_ERROR_INVALID_PARAMETER);
}

// Known codes have fixed texts. Any other code gets "Undefined error (0x..)" with the code in
// lowercase hex: 19 gives 0x13 and 42 gives 0x2a. A code of -1 gives 0xffffffff, so the code is
// printed as an unsigned 32-bit value.
TEST(ErrorTexts, EveryCodeHasItsTextAndUnknownCodesAreFormatted) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error."},
        {1, "Internal error. Not recoverable. Please contact support."},
        {5, "Connection to the eye tracker was lost or could not be established."},
        {8, "API usage error: Invalid parameter."},
        {16, "API usage error: An API function was called from within an API callback."},
        {18, "A connection failure occurred in the platform runtime driver."},
        {2, "Undefined error (0x2). Please contact support."},
        {19, "Undefined error (0x13). Please contact support."},
        {42, "Undefined error (0x2a). Please contact support."},
        {-1, "Undefined error (0xffffffff). Please contact support."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qivra_error_message(static_cast<qivra_error_t>(c.code)), c.text) << c.code;
    // The second loop only checks that these codes do not fall back to the formatted "Undefined"
    // text, meaning each has a text of its own.
    for (int code : {1, 3, 4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17})
        EXPECT_EQ(std::string(qivra_error_message(static_cast<qivra_error_t>(code))).rfind("Undefined", 0),
                  std::string::npos)
            << code;
}

// The pointer returned for an unknown code must keep its text even after another thread formats a
// different unknown code. So the formatted text cannot sit in storage that is shared between
// threads.
TEST(ErrorTexts, UnknownCodeTextsBelongToTheirThread) {
    const char *mine = qivra_error_message(static_cast<qivra_error_t>(42));
    std::thread other([] { qivra_error_message(static_cast<qivra_error_t>(77)); });
    other.join();
    EXPECT_STREQ(mine, "Undefined error (0x2a). Please contact support.");
}

// qivra_error_name gives the enum identifier for a known code and a formatted name for an unknown
// one: 20 gives 0x14. Failure log lines quote this name, as the test at 258 checks.
TEST(ErrorNames, NameTheCodesOfFailureLines) {
    EXPECT_STREQ(qivra_error_name(QIVRA_ERROR_CALLBACK_IN_PROGRESS), "QIVRA_ERROR_CALLBACK_IN_PROGRESS");
    EXPECT_STREQ(qivra_error_name(QIVRA_ERROR_CONNECTION_FAILED_DRIVER), "QIVRA_ERROR_CONNECTION_FAILED_DRIVER");
    EXPECT_STREQ(qivra_error_name(QIVRA_ERROR_INTERNAL), "QIVRA_ERROR_INTERNAL");
    EXPECT_STREQ(qivra_error_name(static_cast<qivra_error_t>(20)), "Undefined qivra error (0x14).");
}

// expected[prp] is the API code that PRP code prp must become. Several PRP codes collapse into 1,
// the code whose text at 192 is the internal error. Any code outside 0..19, negative ones
// included, maps to QIVRA_ERROR_INTERNAL.
TEST(PrpErrorMap, EveryPrpErrorReachesTheApplicationAsItsApiError) {
    const int expected[] = {0, 1, 3, 5, 11, 12, 1, 13, 8, 1, 7, 4, 1, 1, 15, 10, 17, 2, 18, 19};
    for (int prp = 0; prp < 20; ++prp)
        EXPECT_EQ(qivra_error_from_prp_error_enum(static_cast<prp_error_enum_t>(prp)), expected[prp]) << prp;
    for (int prp : {20, 100, -1})
        EXPECT_EQ(qivra_error_from_prp_error_enum(static_cast<prp_error_enum_t>(prp)), QIVRA_ERROR_INTERNAL) << prp;
}

// A line of 254 characters is formatted without allocating. At 255 characters exactly one block is
// taken from the hook. If that block cannot be had, the line is still delivered, cut to 255
// characters and at its own level. A null context must be a no-op.
TEST_F(ApiContext, FormattedLinesBelow255CharactersNeedNoAllocation) {
    int before = allocator.allocations;
    internal_logf(api, QIVRA_LOG_LEVEL_WARNING, "%s", std::string(254, 'a').c_str());
    EXPECT_EQ(allocator.allocations, before);
    internal_logf(api, QIVRA_LOG_LEVEL_WARNING, "%s", std::string(255, 'b').c_str());
    EXPECT_EQ(allocator.allocations, before + 1);
    internal_logf(api, QIVRA_LOG_LEVEL_INFO, "%s", std::string(1000, 'c').c_str());
    // The allocator fails only around the fourth line, so only that line takes the cut path.
    allocator.fail = true;
    internal_logf(api, QIVRA_LOG_LEVEL_DEBUG, "%s", std::string(1000, 'd').c_str());
    allocator.fail = false;
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, std::string(254, 'a'));
    EXPECT_EQ(lines[1].text, std::string(255, 'b'));
    EXPECT_EQ(lines[2].text, std::string(1000, 'c'));
    EXPECT_EQ(lines[3].text, std::string(255, 'd')); // cut, not lost
    EXPECT_EQ(lines[3].level, QIVRA_LOG_LEVEL_DEBUG);
    internal_logf(nullptr, QIVRA_LOG_LEVEL_ERROR, "no context");
}

// QIVRA_FAIL returns the code it is given and logs an ERROR line of the form unit(line): error
// "NAME" (code as eight hex digits) in function "name". The macro fills in the line number and the
// enclosing function, which inside a gtest body is TestBody, hence the regex. As a worked case, 16
// prints as 00000010, and the unknown 33 prints as 00000021 with its undefined name.
TEST_F(ApiContext, FailureLineNamesUnitLineErrorCodeAndFunction) {
    EXPECT_EQ(QIVRA_FAIL(api, "qivra_streams", QIVRA_ERROR_CALLBACK_IN_PROGRESS), QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    internal_log_qivra_error(api, "device", 77, static_cast<qivra_error_t>(33), "device_create");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, QIVRA_LOG_LEVEL_ERROR);
    EXPECT_TRUE(qivra_test::full_match(lines[0].text,
                                       R"(qivra_streams\(\d+\): error "QIVRA_ERROR_CALLBACK_IN_PROGRESS" )"
                                       R"(\(00000010\) in function "TestBody")"))
        << lines[0].text;
    EXPECT_EQ(lines[1].text,
              "device(77): error \"Undefined qivra error (0x21).\" (00000021) in function \"device_create\"");
}

// One row of the table: attributes go into logging_metadata pairs and tags into a
// logging_tag_list, then the formatted line must equal expected.
struct structured_case {
    const char *name;
    logging_level level;
    const char *tag;
    std::vector<std::pair<const char *, const char *>> attributes;
    std::vector<const char *> tags;
    const char *expected;
};

// As the rows show, the level takes five characters padded with '-'. The tag is padded or cut to
// ten characters, and a null tag shows as ten dashes. Next comes the quoted text, then a brace.
// Each attribute follows as key:"value" with a trailing comma, and pairs with a null key or value
// are skipped. Tags follow as Tags:[...] when they are listed. When nothing goes inside, the line
// ends at the open brace.
TEST(StructuredLogLine, LaysOutLevelTagTextAttributesAndTags) {
    const structured_case cases[] = {
        {"ten-character tag, two attributes, one tag", LOGGING_LEVEL_ERROR, "prp-client",
         {{"FileName", "prp_client(12)"}, {"Function", "connect"}}, {"PRP"},
         R"x(ERROR [prp-client] "boom" {FileName:"prp_client(12)",Function:"connect",Tags:["PRP"]})x"},
        {"short tag padded, attributes only keep their comma", LOGGING_LEVEL_WARNING, "LMC",
         {{"a", "1"}, {"b", "2"}}, {}, R"x(WARN- [LMC-------] "boom" {a:"1",b:"2",})x"},
        {"null tag, two tags", LOGGING_LEVEL_INFO, nullptr, {}, {"x", "y"},
         R"x(INFO- [----------] "boom" {Tags:["x","y"]})x"},
        {"long tag cut to ten, incomplete attributes skipped", LOGGING_LEVEL_DEBUG, "transport-layer",
         {{"k", nullptr}, {nullptr, "v"}}, {}, R"x(DEBUG [transport-] "boom" {)x"},
        {"six tags are not listed", LOGGING_LEVEL_TRACE, "t", {}, {"1", "2", "3", "4", "5", "6"},
         R"x(TRACE [t---------] "boom" {)x"},
    };
    for (const auto &c : cases) {
        logging_metadata attributes{};
        for (const auto &[key, value] : c.attributes)
            attributes.pairs[attributes.count++] = {key, value};
        logging_tag_list tags{};
        for (const char *tag : c.tags)
            tags.tags[tags.count < LOGGING_MAX_TAGS ? tags.count : 0] = tag, ++tags.count;
        char line[4096];
        ASSERT_TRUE(format_structured_log_line(line, sizeof line, c.level, c.tag, "boom", tags, &attributes)) << c.name;
        EXPECT_STREQ(line, c.expected) << c.name;
    }
}

// The formatter returns false and makes no line for level 5.
TEST(StructuredLogLine, UnknownLevelMakesNoLineAndLongPartsStayInside4096Bytes) {
    char line[4096];
    logging_tag_list no_tags{};
    EXPECT_FALSE(format_structured_log_line(line, sizeof line, static_cast<logging_level>(5), "t", "x", no_tags,
                                            nullptr));

    // In a 4096-byte buffer, an attribute whose value alone is 4100 bytes is left out whole, while
    // the attribute after it still appears. A 5000-character text is cut so the line is 4095
    // characters plus the terminator.
    std::string long_text(5000, 't');
    std::string long_value(4100, 'v');
    logging_metadata attributes{};
    attributes.pairs[attributes.count++] = {"big", long_value.c_str()};
    attributes.pairs[attributes.count++] = {"small", "s"};
    ASSERT_TRUE(format_structured_log_line(line, sizeof line, LOGGING_LEVEL_ERROR, "t", "short", no_tags,
                                           &attributes));
    EXPECT_EQ(std::string(line).find(long_value), std::string::npos) << "an attribute that does not fit is left out";
    EXPECT_NE(std::string(line).find(R"(small:"s",})"), std::string::npos) << line;

    ASSERT_TRUE(format_structured_log_line(line, sizeof line, LOGGING_LEVEL_ERROR, "t", long_text.c_str(), no_tags,
                                           &attributes));
    EXPECT_EQ(std::string(line).size(), 4095u);
}

// internal_log passes a known level through to the hook (INFO arrives as QIVRA_LOG_LEVEL_INFO)
// along with the structured layout. A line at an unknown level (9) never reaches the hook.
TEST_F(ApiContext, StructuredLinesReachTheHookAtTheirLevel) {
    logging_tag_list tags{};
    internal_log(LOGGING_LEVEL_INFO, api, "LMC", "connected", tags, nullptr);
    internal_log(static_cast<logging_level>(9), api, "LMC", "dropped", tags, nullptr);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, QIVRA_LOG_LEVEL_INFO);
    EXPECT_EQ(lines[0].text, R"(INFO- [LMC-------] "connected" {)");
}

// What a peer repeats reaches the hook once a second per call site (the site's file and line,
// whatever values its text carries), errors of the layers below too, with the count held back on
// the next one; sites do not hold each other back, and sites without number share a bounded
// number of lines.
TEST_F(ApiContext, StructuredLinesOfOneSiteAreSaidOnceASecondWithTheCountHeldBack) {
    logging_tag_list tags{};
    // say keys the site on the FileName attribute. Because parser(10) keeps the same file while
    // its text changes, only "frame 0" of its 1000 lines gets through. parser(20)'s 1000 errors
    // give one line, and parser(30) passes as its own site, for three lines in all.
    auto say = [&](logging_level level, const char *file, const std::string &text) {
        logging_metadata attributes{};
        attributes.pairs[attributes.count++] = {"FileName", file};
        attributes.pairs[attributes.count++] = {"Function", "receive"};
        internal_log(level, api, "LMSP", text.c_str(), tags, &attributes);
    };
    for (int i = 0; i < 1000; ++i) say(LOGGING_LEVEL_DEBUG, "parser(10)", "frame " + std::to_string(i));
    for (int i = 0; i < 1000; ++i) say(LOGGING_LEVEL_ERROR, "parser(20)", "bad bytes");
    say(LOGGING_LEVEL_DEBUG, "parser(30)", "another site");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find("\"frame 0\""), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[1].level, QIVRA_LOG_LEVEL_ERROR);
    EXPECT_NE(lines[2].text.find("another site"), std::string::npos);

    // A site's next line after the interval carries the count of those held back.
    std::this_thread::sleep_for(std::chrono::microseconds(QIVRA_API_LINE_INTERVAL_US + 50000));
    // After QIVRA_API_LINE_INTERVAL_US plus 50 ms, parser(10)'s next line passes and carries its
    // held-back count: 1000 calls, one said, so 999. parser(30) held nothing back, so its line has
    // no count.
    say(LOGGING_LEVEL_DEBUG, "parser(10)", "frame 1000");
    say(LOGGING_LEVEL_DEBUG, "parser(30)", "another site");
    lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].text.ends_with("(999 more like it held back)")) << lines[0].text;
    EXPECT_EQ(lines[1].text.find("held back"), std::string::npos) << lines[1].text;

    // Sites beyond the table's room share one gate: a bounded number of lines however many.
    std::vector<std::string> files;
    for (int i = 0; i < 1000; ++i) files.push_back("made_up(" + std::to_string(i) + ")");
    // That makes 1000 made-up sites times 10 rounds, or 10000 calls. At most QIVRA_API_LINE_GATES
    // plus one of them may reach the hook, against 1000 if every site had its own gate.
    for (int round = 0; round < 10; ++round)
        for (const std::string &file : files) say(LOGGING_LEVEL_DEBUG, file.c_str(), "x");
    EXPECT_LE(log.take().size(), size_t(QIVRA_API_LINE_GATES) + 1);
}

// A hook that logs through its own context is not handed that line; the count of such lines
// ends the next line it gets, also when that line has to be cut for want of a block.
TEST_F(ApiContext, LinesLoggedInsideTheHookAreCountedOnTheNextLine) {
    // The hook needs the context it logs through. qivra_api_create writes it into hook_state.api
    // before any line is logged.
    struct inner_logging {
        qivra_api_t *api = nullptr;
        std::vector<std::string> lines;
    } hook_state;
    // Each call of the hook logs two lines through its own context. Neither reaches the hook;
    // instead the next delivered line ends with the count. So "first" leads to two dropped lines
    // noted on "second", and the hook call for "second" drops two more, which are noted on the
    // third line.
    const qivra_custom_log_t hook{&hook_state, [](void *user, qivra_log_level_t, const char *text) {
                                      auto *s = static_cast<inner_logging *>(user);
                                      s->lines.emplace_back(text);
                                      internal_logf(s->api, QIVRA_LOG_LEVEL_ERROR, "from the hook");
                                      internal_logf(s->api, QIVRA_LOG_LEVEL_DEBUG, "and again");
                                  }};
    const qivra_custom_alloc_t a = allocator.hook();
    ASSERT_EQ(qivra_api_create(&hook_state.api, &a, &hook), QIVRA_ERROR_NO_ERROR);
    internal_logf(hook_state.api, QIVRA_LOG_LEVEL_INFO, "first");
    internal_logf(hook_state.api, QIVRA_LOG_LEVEL_INFO, "second");
    // With no block for the 300-character line, the text is cut so that text plus the count suffix
    // fill 255 characters, and the suffix stays whole.
    allocator.fail = true;
    internal_logf(hook_state.api, QIVRA_LOG_LEVEL_INFO, "%s", std::string(300, 'x').c_str());
    allocator.fail = false;
    ASSERT_EQ(hook_state.lines.size(), 3u);
    EXPECT_EQ(hook_state.lines[0], "first");
    EXPECT_EQ(hook_state.lines[1], "second (lines logged inside the log hook and dropped: 2)");
    const std::string counted = " (lines logged inside the log hook and dropped: 2)";
    EXPECT_EQ(hook_state.lines[2], std::string(255 - counted.size(), 'x') + counted) << "cut, the count kept";
    EXPECT_EQ(qivra_api_destroy(hook_state.api), QIVRA_ERROR_NO_ERROR);
}

// The in-callback mark is kept per thread and per context. Setting it on api here leaves other
// unmarked, and a fresh thread sees api unmarked. While the mark is set, destroy is refused with
// one failure line naming qivra_api_destroy and the context survives. Once the mark is cleared at
// 423, TearDown can destroy it.
TEST_F(ApiContext, CallbackMarkIsPerThreadAndPerContext) {
    qivra_api_t *other = nullptr;
    ASSERT_EQ(qivra_api_create(&other, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_FALSE(is_callback_in_progress(api));
    set_callback_in_progress(api, true);
    EXPECT_TRUE(is_callback_in_progress(api));
    EXPECT_FALSE(is_callback_in_progress(other));
    bool seen_elsewhere = true;
    // Joining at once ensures seen_elsewhere is written before it is checked.
    std::thread([&] { seen_elsewhere = is_callback_in_progress(api); }).join();
    EXPECT_FALSE(seen_elsewhere);

    // A context cannot be destroyed from inside one of its callbacks.
    EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("\"QIVRA_ERROR_CALLBACK_IN_PROGRESS\" (00000010) in function \"qivra_api_destroy\""),
              std::string::npos)
        << lines[0].text;
    set_callback_in_progress(api, false);
    EXPECT_FALSE(is_callback_in_progress(api));
    EXPECT_EQ(qivra_api_destroy(other), QIVRA_ERROR_NO_ERROR);
}

// The value must fall between two CLOCK_MONOTONIC reads taken around the call, each converted as
// tv_sec times 1000000 plus tv_nsec/1000. Both null cases are refused, but only the null output
// adds a log line.
TEST_F(ApiContext, SystemClockIsTheMonotonicClockInMicroseconds) {
    timespec before{}, after{};
    int64_t now = 0;
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(qivra_system_clock(api, &now), QIVRA_ERROR_NO_ERROR);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
    EXPECT_LE(now, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
    EXPECT_EQ(qivra_system_clock(api, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_system_clock(nullptr, &now), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.take().size(), 1u); // only the null output is logged
}

// Into 4 bytes, "abcdef" becomes "abc": three characters and the terminator. A shorter source is
// copied whole.
TEST(TerminatedStringCopy, AlwaysTerminatesInTheLastByte) {
    char out[4];
    terminated_string_copy(out, "abcdef", sizeof out);
    EXPECT_STREQ(out, "abc");
    terminated_string_copy(out, "x", sizeof out);
    EXPECT_STREQ(out, "x");
}

} // namespace
