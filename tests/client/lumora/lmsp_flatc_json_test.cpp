// Frames made by the library's builders, decoded by flatc with the schema: a reader that shares
// no code with the module, so a field under a wrong id, a default written or a wrong union type
// shows up as JSON that differs from what was built.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/client/lumora/lmsp_test_support.h"

namespace lmsp_test {
namespace {

// A private directory per test process, so parallel runs never read each other's output.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = ::testing::TempDir() + "lmsp_json_XXXXXX";
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~scratch_dir() {
        for (const std::string &f : files_) std::remove(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Runs flatc directly (no shell) on the frame's body and returns its JSON with the whitespace
// taken out, so a field can be searched for as one exact piece of text.
std::string flatc_json(scratch_dir &dir, const std::string &stem, const bytes &frame) {
    const std::string binary = dir.file(stem + ".bin"), json = dir.file(stem + ".json");
    {
        std::ofstream out(binary, std::ios::binary);
        out.write(reinterpret_cast<const char *>(frame.data() + LMSP_FRAME_HEADER_SIZE),
                  std::streamsize(frame.size() - LMSP_FRAME_HEADER_SIZE));
    }
    const pid_t child = fork();
    if (child == 0) {
        const char *argv[] = {LMSP_FLATC, "--json", "--strict-json", "--raw-binary", "-o", dir.path().c_str(),
                              LMSP_SCHEMA, "--", binary.c_str(), nullptr};
        execv(LMSP_FLATC, const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = -1;
    EXPECT_GT(child, 0);
    if (child > 0) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flatc status " << status;
    std::ifstream in(json);
    EXPECT_TRUE(in.good()) << json;
    std::string text;
    for (char c : std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
    }
    return text;
}

class LmspFlatcJson : public context_fixture {};

TEST_F(LmspFlatcJson, BuiltFramesReadByFlatc) {
    const lmsp_send_hook_t hook = &frame_sink::hook;
    const float position[3] = {1.5f, -0.0f, 0.0f}, rotation[3] = {0.0f, 2.5f, -3.0f};
    const int valid[3] = {1, 1, 1};
    const lmsp_profile_t profiles[2] = {{"p1", 1, 2}, {"p2", 7, 0}};
    const lmsp_stream_t started[] = {LMSP_STREAM_GAZE_POINT, LMSP_STREAM_HEAD_POSE};
    lmsp_property_value_t text{};
    std::strcpy(text.text_value.text, "name");
    text.text_value.first_value = 11;
    lmsp_advanced_gaze_t gaze{};
    gaze.first_timestamp = 9;
    gaze.eyes[1].pupil_validity = true;
    gaze.eyes[1].pupil_diameter = 3.25f;

    struct oracle_case {
        const char *name;
        std::function<int()> build;
        std::vector<std::string> present; // pieces of the decoded JSON
        std::vector<std::string> absent;  // field names that must not be written
    };
    const oracle_case cases[] = {
        {"result_at_default", [&] { return lmsp_response_headpose_start(context, 7, LMSP_OP_ERROR_NO_ERROR, hook, &sent); },
         {R"("id":7,)", R"("message_type":"ResponseHeadposeStart","message":{})"},
         {R"("result")"}},
        {"head_pose_defaults",
         [&] { return lmsp_subscription_headpose(context, 0, 5, position, rotation, 1, valid, hook, &sent); },
         {R"("message_type":"SubscriptionHeadpose")", R"("timestamp_low":5,"position_x":1.5,"rotation_y":2.5,"rotation_z":-3.0)"},
         {R"("id")", R"("timestamp_high")", R"("position_y")", R"("position_z")", R"("rotation_x")",
          R"("position_validity")", R"("rotation_validity_x")", R"("rotation_validity_z")"}},
        {"property_union",
         [&] { return lmsp_request_property_set(context, 3, LMSP_PROPERTY_TEXT_VALUE, &text, hook, &sent); },
         {R"("message_type":"RequestPropertySet")", R"("value_type":"TextValue","value":{"text":"name","first_value":11})"},
         {R"("second_value")"}},
        {"stream_data_union", [&] { return lmsp_subscription_advanced_gaze(context, 4, &gaze, hook, &sent); },
         {R"("message_type":"StreamData")", R"("data_type":"AdvancedGaze")", R"("first_timestamp":{"low":9})",
          R"("v8":true,"value9":3.25})"},
         {R"("high")"}},
        {"profile_vector",
         [&] { return lmsp_response_list_profiles(context, 5, LMSP_OP_ERROR_2, profiles, 2, hook, &sent); },
         // A profile value outside 1..2 goes out as 0, so it is left out.
         {R"("message_type":"ResponseListProfiles")",
          R"("result":2,"profiles":[{"name":"p1","first_value":1,"second_value":2},{"name":"p2"}])"},
         {}},
        {"stream_vectors",
         [&] { return lmsp_request_notify_stream_status(context, 6, started, 2, nullptr, 0, hook, &sent); },
         {R"("message_type":"RequestNotifyStreamStatus")", R"("started":[1,13],"stopped":[])"},
         {}},
    };
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const oracle_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.build(), 0);
        const std::string json = flatc_json(dir, c.name, last_frame());
        for (const std::string &piece : c.present) EXPECT_NE(json.find(piece), std::string::npos) << piece << " in " << json;
        for (const std::string &field : c.absent) EXPECT_EQ(json.find(field), std::string::npos) << field << " in " << json;
    }
}

} // namespace
} // namespace lmsp_test
