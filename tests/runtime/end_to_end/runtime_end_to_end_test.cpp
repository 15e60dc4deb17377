// The runtime end to end: the daemon under the rig program against a simulated USB tracker at
// 1,200 Hz, client processes streaming gaze through it, the tracker unplugged and plugged back,
// and SIGTERM. The daemon runs as root in a private /var/opt, so its storage is the test's own.
#include "tests/runtime/child_process.h"
#include "tests/runtime/end_to_end/rig_start.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/runtime/unprivileged_user.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/prp/prp_client.h"
#include "qivra/qivra.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/tracker_roads.h"
#include "tests/ipc/zozo_hostile_cases.h"
#include "tests/ipc/zozo_user_cases.h"
#include "tests/support/common/wait.h"
#include "tests/support/prp_client/prp_client.h"
#include "tests/support/common/pattern.h"
#include "tests/support/simtracker/sim_wearable_combined.h"

namespace {

[[maybe_unused]] const bool private_network = runtime_test::enter_private_network();


using namespace std::chrono_literals;
using runtime_test::count_of;
using runtime_test::child_options;
using runtime_test::child_process;
using runtime_test::scratch_dir;
using runtime_test::count_of;

const std::string rig_program = QIVRA_SIM_RIG;
const std::string runtime_program = QIVRA_PLATFORM_RUNTIME;
const std::string console_program = QIVRA_PLATFORM_RUNTIME_CONSOLE;
const std::string client_program = QIVRA_PRP_GAZE_CLIENT;
const std::string application_program = QIVRA_GAZE_RATES;
const std::string name_holder_program = QIVRA_NAME_HOLDER;
const std::string serial = "KX9Q1-SIM-0001";
const std::string device_url = "qivra-prp://" + serial;
constexpr auto wait_limit = 60s;

bool exited_with(const std::optional<int> &status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The runtime is the rig's one child.
pid_t child_of(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
}

int descriptors_of(pid_t pid) {
    int n = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

class RuntimeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
            GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
        ASSERT_EQ(mkdir((dir / "varopt").c_str(), 0755), 0);
        child_options options;
        options.program = rig_program;
        options.arguments = {"--profile", rig_profile};
        if (!rig_rate.empty()) options.arguments.insert(options.arguments.end(), {"--rate", rig_rate});
        if (!rig_control_delay.empty())
            options.arguments.insert(options.arguments.end(), {"--control-delay", rig_control_delay});
        options.arguments.insert(options.arguments.end(), {"--", runtime_program});
        options.arguments.insert(options.arguments.end(), runtime_arguments.begin(), runtime_arguments.end());
        options.directory = dir.path();
        const std::string var_opt = dir / "varopt";
        const bool small_quarantine = measures_memory;
        options.prepare = [var_opt, small_quarantine] {
            // Under AddressSanitizer freed blocks wait in a quarantine of 256 MiB before reuse,
            // which would show as growth in the daemon's memory figures; a small one keeps
            // use-after-free checks and lets the figures settle.
            if (small_quarantine) {
                const char *asan = std::getenv("ASAN_OPTIONS");
                const std::string text = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
                setenv("ASAN_OPTIONS", text.c_str(), 1);
            }
            return runtime_test::enter_private_var_opt(var_opt);
        };
        ASSERT_TRUE(rig.start(options));
        ASSERT_TRUE(rig.wait_for_output("[" + url + "]", wait_limit)) << describe(rig);
        ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", wait_limit)) << describe(rig);
        runtime = child_of(rig.pid());
        ASSERT_GT(runtime, 0);
    }
    void TearDown() override {
        if (runtime <= 0) return;
        // SIGTERM reaches the daemon through the rig; both end with 0.
        ASSERT_TRUE(rig.send_signal(SIGTERM));
        const std::optional<int> status = rig.wait_exit(wait_limit);
        EXPECT_TRUE(exited_with(status, 0)) << describe(rig);
    }
    std::unique_ptr<child_process> client(const std::string &name, std::vector<std::string> extra) {
        auto c = std::make_unique<child_process>();
        child_options options;
        options.program = client_program;
        options.arguments = {"--name", name};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        options.arguments.push_back(device_url);
        EXPECT_TRUE(c->start(options));
        return c;
    }

    scratch_dir dir;
    child_process rig;
    pid_t runtime = -1;
    bool measures_memory = false;
    std::string rig_profile = "screen";
    std::string rig_rate; // the trackers' gaze frequency; empty: the profile's own
    std::string rig_control_delay; // ms the trackers answer each control request late; empty: none
    std::vector<std::string> runtime_arguments; // the daemon's own
    std::string url = device_url;
};

// The hostile cases' witness reads its gaze only while it waits for a package, and a peer
// flooding the daemon delays the answer that stops that gaze by seconds on a loaded machine: at
// 60 Hz what the witness leaves unread meanwhile stays far below what the daemon drops a
// subscriber for, where at 1,200 Hz it was dropped as one that fell behind.
class RuntimeEndToEndMemory : public RuntimeEndToEnd {
protected:
    RuntimeEndToEndMemory() {
        measures_memory = true;
        rig_rate = "60";
    }
};

// Four client processes get 1,200 Hz gaze for two seconds without a gap; the daemon holds the
// same descriptors afterwards.
TEST_F(RuntimeEndToEnd, GazeReachesFourProcessesWithoutAGap) {
    const int descriptors = descriptors_of(runtime);
    std::vector<std::unique_ptr<child_process>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(client(std::string("c").append(std::to_string(i)), {"--seconds", "2"}));
    for (auto &c : clients) {
        const std::optional<int> status = c->wait_exit(wait_limit);
        EXPECT_TRUE(exited_with(status, 0)) << describe(*c);
        std::vector<std::string> m;
        const std::string out = c->out();
        ASSERT_TRUE(qivra_test::pattern("summary: (\\d+) gaze records in [0-9.]+ s, 0 gaps").found_in(out, &m))
            << describe(*c);
        // How many rows the simulated tracker makes in 2 s depends on the machine's load; that
        // none of them was lost is what the gap count (by device time stamps) shows.
        EXPECT_GT(std::stoul(m[1]), 0u) << describe(*c);
        EXPECT_NE(out.find("model \"Qivra Sim Screen\""), std::string::npos) << describe(*c);
    }
    EXPECT_TRUE(qivra_test::wait_for([&] { return descriptors_of(runtime) == descriptors; }))
        << descriptors_of(runtime) << " descriptors, " << descriptors << " before";

}

// How far the simulated tracker fell behind its pace since the last ask (which this one
// restarts): the most a row was late when the rig's tracker built it, in microseconds; nothing
// when the rig gave no report.
std::optional<unsigned long> tracker_lateness_us(child_process &rig) {
    const size_t from = rig.out().size();
    if (!rig.send_signal(SIGHUP)) return std::nullopt;
    const qivra_test::pattern report("tracker " + serial + ": \\d+ rows sent, the latest (\\d+) us late\n");
    std::vector<std::string> m;
    if (!qivra_test::wait_for(
            [&] {
                rig.wait_for_output("\n\x01", 20ms); // reads what arrived
                return report.found_in(rig.out().substr(from), &m);
            },
            60000))
        return std::nullopt;
    return std::stoul(m[1]);
}

// The whole road: an application on the public C API alone (the example, linked to the client
// library only) opens the daemon's device by URL and its gaze callback runs, every sample valid,
// every row the tracker made between the first and the last that arrived there too, with time
// stamps on the application's clock (a wrong clock offset shows as an age of seconds).
// How many rows arrive each second is not judged: a loaded machine slows the simulated tracker
// (it then makes its rows late, in bursts, with their stamps unbroken), the daemon and the
// application alike. An age of a second or more is the clock mapping's fault only while the
// tracker kept its pace: rows it made late are as old as it was late on arrival.
// Runs the example application (C, the public header and the library only) for three seconds,
// preceded by `runner` (an emulator's command line, or nothing), and checks what it printed.
void expect_gaze_on_the_applications_clock(child_process &rig, const std::string &program,
                                           const std::vector<std::string> &runner) {
    ASSERT_TRUE(tracker_lateness_us(rig)) << describe(rig);
    child_process app;
    child_options options;
    options.program = program;
    if (!runner.empty()) {
        options.program = runner.front();
        options.arguments.assign(runner.begin() + 1, runner.end());
        options.arguments.push_back(program);
    }
    options.arguments.insert(options.arguments.end(), {device_url, "3"});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.start(options));
    const std::optional<int> status = app.wait_exit(wait_limit);
    const double ran_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(exited_with(status, 0)) << describe(app);
    const std::optional<unsigned long> late_us = tracker_lateness_us(rig);
    ASSERT_TRUE(late_us) << describe(rig);
    const std::string out = app.out();
    const qivra_test::pattern line("(\\d+) records/s \\((\\d+) valid\\), mean age (-?[0-9.]+) ms");
    int lines = 0;
    double youngest = 1e9;
    for (const auto &groups : line.all_in(out)) {
        ++lines;
        // The simulated tracker's combined gaze point is always valid: a validity lost on the way
        // through the module, the server or the library shows here.
        EXPECT_EQ(groups[2], groups[1]) << describe(app);
        const double age_ms = std::abs(std::stod(groups[3]));
        youngest = std::min(youngest, age_ms);
        // The application's subscribe started the stream, so no row it got was made before it
        // ran, and the tracker stamped each at most as late as it said: an age beyond both is
        // the stamps off the application's clock (however loaded the machine), not a queue.
        EXPECT_LE(age_ms, ran_ms + double(*late_us) / 1000.0)
            << "older than the application's run (" << ran_ms << " ms) and the tracker's lateness; " << describe(app);
    }
    EXPECT_EQ(lines, 3) << describe(app);
    // Rows lost by the stamps: none is missing between the first and the last that arrived,
    // which the tracker made 1,200 a second of its time (stamps 833 or 834 us apart). The mapping
    // onto the application's clock is corrected each second (by half a slow exchange's round trip
    // while none was quick, which a loaded machine makes tens of milliseconds), so the
    // application measures the stretches between its clock updates each on its own, and one row
    // starts each. Within a stretch the margin of a percent; one row lost in two, or a gap, is
    // far beyond.
    std::vector<std::string> summary;
    // A gap is a step over 1.5 periods of the output frequency the application read: at
    // 1,200 Hz one row missing is one.
    ASSERT_TRUE(qivra_test::pattern("(\\d+) records; .*gaps over [0-9.]+ ms \\(1\\.5 periods of the device's output "
                                    "frequency, 1200 Hz, read through the API\\) in the records' timestamps: (\\d+), "
                                    "the longest [0-9.]+ ms; timestamps span ([0-9.]+) ms in (\\d+) stretches between "
                                    "clock updates\n")
                    .found_in(out, &summary))
        << describe(app);
    const long records = std::stol(summary[1]);
    const long made = std::lround(std::stod(summary[3]) * 1.2) + std::stol(summary[4]);
    // Under overload the runtime drops records rather than deliver them late, and says so in its
    // log: rows missing then are the machine holding the runtime back, not a loss of the product.
    if (summary[2] != "0" || std::labs(records - made) > 2 + made / 100) {
        for (const char *said : {" gaze_point records since the last line, missed by every subscriber"}) {
            if (rig.out().find(said) != std::string::npos)
                GTEST_SKIP() << "the runtime, held back by the machine, dropped gaze records and said so (\"" << said
                             << "\"): " << records << " records against " << made << " made";
        }
    }
    EXPECT_GT(records, 0) << describe(app);
    EXPECT_EQ(summary[2], "0") << describe(app);
    EXPECT_GE(records, made - (2 + made / 100)) << "rows made between the first and the last stamp; " << describe(app);
    // More records than the span holds: while no exchange is kept, a row quicker than those before
    // it lowers the offset and the stamps after it close up on the ones held before (never going
    // back), by what the earlier rows' transport took: tens of milliseconds a stretch under load.
    EXPECT_LE(records, made + 2 + made / 20) << "rows made between the first and the last stamp; " << describe(app);
    // A loaded machine lets samples queue up (the age grows second by second), so the youngest
    // second is the one that speaks for the clock mapping.
    if (youngest >= 1000.0 && *late_us >= 500000)
        GTEST_SKIP() << "the simulated tracker missed its 1,200 Hz pace by up to " << *late_us / 1000
                     << " ms, so its rows' age does not show the clock mapping (youngest second's mean age "
                     << youngest << " ms)";
    EXPECT_LT(youngest, 1000.0) << "the tracker late by up to " << *late_us / 1000 << " ms; " << describe(app);
}

TEST_F(RuntimeEndToEnd, AnApplicationOnTheLibraryGetsTheDaemonsGaze) {
    expect_gaze_on_the_applications_clock(rig, application_program, {});
}

// The daemon answers a clock exchange with the tracker's clock, read over USB. Where every read
// is slow (a loaded machine; here the simulated tracker answers each control request 10 ms
// late) no exchange is quick enough to keep, and the application must still get the rows on its
// own clock, not on the tracker's.
class RuntimeEndToEndSlowClock : public RuntimeEndToEnd {
protected:
    RuntimeEndToEndSlowClock() { rig_control_delay = "10"; }
};

TEST_F(RuntimeEndToEndSlowClock, AnApplicationGetsTheGazeOnItsOwnClock) {
    expect_gaze_on_the_applications_clock(rig, application_program, {});
}

// The same application built 32-bit, on the 32-bit library, against this 64-bit daemon: every
// record that crosses between the two widths (connect, subscription, gaze packages, clock
// exchanges) must mean the same on both sides.
TEST_F(RuntimeEndToEnd, AThirtyTwoBitApplicationGetsTheDaemonsGaze) {
#ifdef QIVRA_GAZE_RATES_I386
    std::vector<std::string> runner;
    std::istringstream words(QIVRA_I386_RUNNER);
    for (std::string word; words >> word;) runner.push_back(word);
    expect_gaze_on_the_applications_clock(rig, QIVRA_GAZE_RATES_I386, runner);
#else
    GTEST_SKIP() << "no 32-bit tree beside this one (configure with -DQIVRA_I386_TREE=<32-bit build>)";
#endif
}

// The handler's tables against the daemon and the simulated tracker: reads, a write read back,
// the frequency enumeration, and a compound stream a screen tracker does not have.
TEST_F(RuntimeEndToEnd, PropertiesAndCommandsReachTheTracker) {
    alignas(max_align_t) static uint8_t storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_config_t config{};
    std::snprintf(config.url, sizeof config.url, "%s", device_url.c_str());
    prp_accumulator_alloc_t heap{nullptr, [](void *, size_t n) { return std::malloc(n); },
                                 [](void *, void *p) { std::free(p); }};
    prp_client_t *client = nullptr;
    ASSERT_EQ(prp_client_create(&client, storage, sizeof storage, &config, logging_setup{}, heap, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    auto keep = [](const prp_property_union_t *value, void *user) { *static_cast<prp_property_union_t *>(user) = *value; };
    prp_property_union_t value{};
    EXPECT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, keep, &value),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(value.advanced_gaze_output_frequency, 1200.0f);
    std::vector<float> offered;
    EXPECT_EQ(prp_client_property_enumerate(
                  client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                  [](const prp_enumerable_property_union_t *v, void *user) {
                      static_cast<std::vector<float> *>(user)->push_back(v->advanced_gaze_output_frequency);
                  },
                  &offered),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(offered, (std::vector<float>{60, 120, 250, 600, 1200}));
    prp_property_union_t rate{};
    rate.advanced_gaze_output_frequency = 600;
    EXPECT_EQ(prp_client_property_set(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, &rate),
              PRP_ERROR_ENUM_NO_ERROR);
    value = {};
    EXPECT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, keep, &value),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(value.advanced_gaze_output_frequency, 600.0f);
    EXPECT_EQ(prp_client_compound_stream_start(client, PRP_COMPOUND_STREAM_ENUM_WEARABLE), PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // The runtime's own log files come with the tracker's.
    std::vector<std::string> names;
    EXPECT_EQ(prp_client_command(
                  client, PRP_COMMAND_ENUM_LOGS_RETRIEVE, nullptr,
                  [](const prp_command_response_union_t *r, void *user) {
                      for (uint32_t i = 0; i < r->logs_retrieve.file_count; ++i)
                          static_cast<std::vector<std::string> *>(user)->push_back(r->logs_retrieve.files[i].name);
                  },
                  &names),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_NE(std::find(names.begin(), names.end(), "pr_log0.txt"), names.end()) << names.size() << " files";
    prp_client_destroy(client);
}

// The runtime's memory: the resident set from /proc/<pid>/status, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Reads a child's output on its own thread while a test runs without looking at it: the daemon
// logs every peer it drops, and a full pipe would stop the thread that writes the line.
// The tests fork senders of other users meanwhile: a fork taken while the drain allocates leaves
// the child with the allocator's lock held by a thread it does not have (the sanitizers' allocator
// takes no care of that), so a fork waits until the drain is between reads.
class output_drain {
public:
    explicit output_drain(child_process &child)
        : thread_([this, &child] {
              while (!stop_.load()) {
                  const std::lock_guard<std::mutex> between(fork_guard());
                  child.wait_for_output("\n\x01", 20ms);
              }
          }) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            pthread_atfork([] { fork_guard().lock(); }, [] { fork_guard().unlock(); },
                           [] { fork_guard().unlock(); });
        });
    }
    ~output_drain() {
        stop_ = true;
        thread_.join();
    }

private:
    static std::mutex &fork_guard() {
        static std::mutex guard;
        return guard;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The IPC server's socket cases, run against the daemon.
class daemon_target : public hostile_cases::target {
public:
    explicit daemon_target(std::string log_file) : log_file_(std::move(log_file)) {}
    std::string device_url() override { return ::device_url; }
    int log_count(const std::string &text) override {
        std::ifstream log(log_file_);
        std::string line;
        int n = 0;
        while (std::getline(log, line)) n += line.find(text) != std::string::npos;
        return n;
    }
    // A client streaming gaze at 1,200 Hz fills its socket within seconds once it stops reading,
    // and the cases' clients read only when asked: each subscribes only while it waits for a
    // package.
    void subscribe(prp_test::prp_client &, int) override {}
    bool package_reaches(prp_test::prp_client &client) override {
        const size_t before = client.packages().size();
        if (stream(client, PRP_COMMAND_ENUM_STREAM_START) != PRP_ERROR_ENUM_NO_ERROR) return false;
        const bool reached = client.packages(before + 1).size() > before;
        return stream(client, PRP_COMMAND_ENUM_STREAM_STOP) == PRP_ERROR_ENUM_NO_ERROR && reached;
    }
    prp_test::prp_client &witness() override { return *witness_; }
    bool connect_witness() {
        witness_ = std::make_unique<prp_test::prp_client>(10000);
        return witness_->connect(::device_url);
    }
    void close_witness() { witness_.reset(); }

private:
    // Starts or stops the client's gaze, reading its packages while the answer is on its way, as
    // an application does: the daemon answers a loaded machine's requests seconds late while a
    // client floods it, and a subscriber that left 1,200 Hz gaze unread that long is dropped as
    // one that fell behind.
    static prp_error_enum_t stream(prp_test::prp_client &client, prp_command_enum_t command) {
        prp_message_t m = prp_test::make_command(command);
        m.command_request.request.stream = PRP_STREAM_ENUM_GAZE_POINT;
        const uint32_t transaction = client.send(m);
        const int timeout_ms = client.timeout();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        client.set_timeout(20);
        std::optional<prp_test::received> answer;
        while (!(answer = client.wait_response(transaction)) && std::chrono::steady_clock::now() < deadline)
            client.packages(SIZE_MAX); // reads what came for 20 ms
        client.set_timeout(timeout_ms);
        return answer ? answer->message.command_response.error : PRP_ERROR_ENUM_INTERNAL;
    }
    std::string log_file_;
    std::unique_ptr<prp_test::prp_client> witness_;
};

// Misbehaving peers against the daemon: each case, run after a first round that warms the
// daemon up, leaves it with the descriptors it had and within 512 KiB of its resident memory
// (the two cases of about a thousand connections each would exceed that with a leak of some
// 500 bytes per connection; the cases stay within tens of KiB).
TEST_F(RuntimeEndToEndMemory, HostilePeersLeaveTheDaemonAsTheyFoundIt) {
    output_drain drain(rig);
    daemon_target target(dir / "varopt/reverere/KX9BROAD205/pr_log0.txt");
    const auto &cases = hostile_cases::socket_cases();
    auto run = [&](const hostile_cases::named_case &c) {
        ASSERT_TRUE(target.connect_witness()) << c.name;
        c.run(target);
        target.expect_witness_served();
        target.close_witness();
    };
    const int descriptors = descriptors_of(runtime);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("warm-up: ") + c.name);
        run(c);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(qivra_test::wait_for([&] { return descriptors_of(runtime) == descriptors; }))
        << descriptors_of(runtime) << " descriptors, " << descriptors << " before";
    constexpr long margin_kib = 512;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const long before = resident_kib(runtime);
        run(c);
        EXPECT_TRUE(qivra_test::wait_for([&] { return descriptors_of(runtime) == descriptors; }))
            << descriptors_of(runtime) << " descriptors, " << descriptors << " before";
        const long after = resident_kib(runtime);
        std::printf("%s: resident %ld KiB before, %ld KiB after\n", c.name, before, after);
        EXPECT_LE(after, before + margin_kib) << before << " KiB before, " << after << " KiB after";
    }
}

// A daemon of an unprivileged user whose home cannot be used stores nothing (it says so once)
// and serves the tracker all the same.
TEST(RuntimeEndToEndUnprivileged, ServesTheTrackerWhenNothingCanBeStored) {
    if (getuid() != 0 || !runtime_test::home_is_unusable(runtime_test::unprivileged_id))
        GTEST_SKIP() << "needs root to run the daemon as a user without a usable home";
    scratch_dir bin;
    const std::string rig_copy = runtime_test::reachable_copy(bin, rig_program);
    const std::string runtime_copy = runtime_test::reachable_copy(bin, runtime_program);
    ASSERT_FALSE(rig_copy.empty() || runtime_copy.empty()) << "could not copy the programs to " << bin.path();
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    child_options options;
    options.program = rig_copy;
    options.arguments = {"--", runtime_copy};
    options.directory = dir.path();
    options.prepare = runtime_test::become_unprivileged;
    child_process rig;
    ASSERT_TRUE(rig.start(options));
    EXPECT_TRUE(rig.wait_for_output("storage directory: none\n", wait_limit)) << describe(rig);
    EXPECT_TRUE(rig.wait_for_output("[W] Nothing will be stored (", wait_limit)) << describe(rig);
    ASSERT_TRUE(rig.wait_for_output("[" + device_url + "]", wait_limit)) << describe(rig);
    prp_test::prp_client client;
    ASSERT_TRUE(client.connect(device_url)) << describe(rig);
    const auto answer = client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_TRUE(answer) << describe(rig);
    EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
    client.close();
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
    EXPECT_EQ(rig.out().find("Error creating platmod"), std::string::npos) << describe(rig);
}

// A process of another user (nobody) sends every operation no client may send, with binary data
// that points into its own bytes, and requests cut at every byte: the daemon, which runs as
// root, answers each as it should and serves a client of its own user beside it afterwards.
TEST_F(RuntimeEndToEnd, WhatAnotherUserSendsLeavesTheDaemonServing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the sender as another user";
    const std::string log_file = dir / "varopt/reverere/KX9BROAD205/pr_log0.txt";
    // Forked before the drain's thread exists: the sender then inherits no lock another thread held.
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        if (!runtime_test::become_unprivileged() || getuid() != runtime_test::unprivileged_id) _exit(3);
        daemon_target target(log_file);
        if (!target.connect_witness()) _exit(4);
        hostile_cases::operations_a_client_may_not_send_are_refused(target);
        hostile_cases::requests_cut_anywhere_are_answered(target);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    output_drain drain(rig);
    int status = 0;
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender's status " << status;
    EXPECT_EQ(kill(runtime, 0), 0) << describe(rig);
    daemon_target target(log_file);
    ASSERT_TRUE(target.connect_witness()) << describe(rig);
    target.expect_witness_served();
}

// The daemon says the lines a client's doing causes a few kinds a second: `added` lines while
// `steps` steps took `took` stay under ten for each second begun, however long a loaded machine
// made the steps take, and under one a step (what the daemon writes without the limit).
void expect_a_few_lines_a_second(int added, std::chrono::steady_clock::duration took, int steps, child_process &rig) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LT(added, 10 * int(seconds + 1)) << seconds << " s; " << describe(rig);
    EXPECT_LT(added, steps) << describe(rig);
}

// Clients of other users against the daemon (which runs as root): a burst of connects with
// garbage leaves a handful of lines in its log, the next one said with the count held back, and
// a user taking all it can of every channel keeps a quarter of each while a client of another
// user is still served.
TEST_F(RuntimeEndToEnd, OtherUsersNeitherFillTheLogNorTakeEverySlot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    output_drain drain(rig);
    daemon_target target(dir / "varopt/reverere/KX9BROAD205/pr_log0.txt");
    ASSERT_TRUE(target.connect_witness()) << describe(rig);
    const std::string command = target.command_name();
    const int lines = target.log_count("");
    constexpr int burst = 2000;
    const auto began = std::chrono::steady_clock::now();
    {
        transport_test::other_user flood(user_cases::first_user, user_cases::garbage_cycles(command, burst));
        ASSERT_TRUE(flood.ok());
        // Some 4 s on an idle machine; a loaded one (busy processes beside the sanitized suites)
        // made it take over two minutes: each cycle is a few hand-offs between processes that
        // wait for a processor, which says nothing of the daemon.
        EXPECT_EQ(flood.results(300000), std::vector<long>{burst});
    }
    // One line a connection or more without the limit.
    expect_a_few_lines_a_second(target.log_count("") - lines, std::chrono::steady_clock::now() - began, burst, rig);
    EXPECT_TRUE(qivra_test::wait_for([&] {
        transport_test::other_user again(user_cases::first_user, user_cases::garbage_cycles(command, 1));
        again.results();
        return target.log_count("more like it held back)") > 0;
    }));

    const std::vector<std::string> names = {command, hostile_cases::target::internal_name(target.witness().subscription_url()),
                                            hostile_cases::target::internal_name(target.witness().timesync_url())};
    transport_test::other_user hog(user_cases::first_user, user_cases::take_every_slot(names, 1100));
    ASSERT_TRUE(hog.ok());
    EXPECT_EQ(hog.results(), (std::vector<long>{256, 256, 256}));
    transport_test::other_user other(user_cases::second_user, user_cases::served_client(device_url));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.results(), (std::vector<long>{1, 1, 1})) << describe(rig);
    target.expect_witness_served();
}

// A client sending calibration steps the tracker refuses, whoever its user (root's, the
// daemon's own, as well as another user's): the daemon's lines for them (the module's on the
// command thread, the tracker's on its own thread) are said a few kinds a second, so a flood
// cannot rotate the log history away. Without the limit each step writes at least three lines.
TEST_F(RuntimeEndToEnd, RefusedCalibrationStepsOfAnyUserLeaveAFewLines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    output_drain drain(rig);
    daemon_target target(dir / "varopt/reverere/KX9BROAD205/pr_log0.txt");
    struct user_case {
        const char *name;
        uid_t uid;
    };
    for (const user_case &c : {user_case{"root", 0}, user_case{"another user", user_cases::first_user}}) {
        SCOPED_TRACE(c.name);
        const int lines = target.log_count("");
        constexpr int steps = 500;
        const auto began = std::chrono::steady_clock::now();
        {
            transport_test::other_user flood(c.uid, user_cases::refused_calibration_steps(device_url, steps));
            ASSERT_TRUE(flood.ok());
            EXPECT_EQ(flood.results(), std::vector<long>{steps}) << describe(rig);
        }
        expect_a_few_lines_a_second(target.log_count("") - lines, std::chrono::steady_clock::now() - began, steps, rig);
    }
}

// Unplugging closes the clients' connections; after the tracker is back they are served again.
TEST_F(RuntimeEndToEnd, ClientsAreServedAgainAfterReplug) {
    auto c = client("replug", {"--reconnect", "--wait", "30", "--seconds", "30"});
    ASSERT_TRUE(c->wait_for_output("records in the last second", wait_limit)) << describe(*c);
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    ASSERT_TRUE(c->wait_for_output("connection lost", wait_limit)) << describe(*c) << describe(rig);
    ASSERT_TRUE(rig.wait_for_output("Device '" + serial + "' removed", wait_limit)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    ASSERT_TRUE(c->wait_for_output("reconnected", wait_limit)) << describe(*c) << describe(rig);
    // Gaze flows again: a report after the reconnection counts records.
    const size_t after = c->out().find("reconnected");
    const qivra_test::pattern flowing("gaze: [1-9][0-9]* records in the last second");
    EXPECT_TRUE(qivra_test::wait_for(
        [&] {
            c->wait_for_output("\n\n", 100ms); // reads what arrived
            return flowing.found_in(c->out().substr(after));
        },
        60000))
        << describe(*c);
    c->send_signal(SIGTERM);
    c->wait_exit(wait_limit);
}

// An unplug while the tracker's clock is read back to back (clock exchanges of three clients),
// beside the demo's application, which keeps its clock in step once a second: reads in flight
// when the cable goes fail because the tracker left, and that is the unplug again, not an error
// of its own. The daemon says the unplug once, as the device removed, with no error line; the
// application says once that the tracker is gone and once that it is back.
TEST_F(RuntimeEndToEnd, AnUnplugIsSaidOnceBesideClockReads) {
    child_process app;
    child_options options;
    options.program = application_program;
    options.arguments = {device_url, "20"}; // long enough for the replug on a loaded machine
    ASSERT_TRUE(app.start(options));
    ASSERT_TRUE(app.wait_for_output("records/s", wait_limit)) << describe(app);
    std::atomic<bool> stopping{false};
    std::atomic<long> exchanges{0};
    std::vector<std::thread> exchangers;
    for (int i = 0; i < 3; ++i)
        exchangers.emplace_back([&] {
            prp_test::prp_client client(10000);
            if (!client.connect(device_url)) return;
            // Each ends when its connection is lost with the tracker.
            while (!stopping) {
                const auto answer = client.timesync();
                if (!answer) return;
                ++exchanges;
            }
        });
    ASSERT_TRUE(qivra_test::wait_for([&] { return exchanges.load() >= 30; }, 60000)) << "no clock exchange answered";
    rig.wait_for_output("\n\n", 100ms); // reads what the daemon wrote so far
    const size_t before = rig.out().size();
    const long before_unplug = exchanges.load();
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    ASSERT_TRUE(rig.wait_for_output("Device '" + serial + "' removed", wait_limit)) << describe(rig);
    stopping = true;
    for (auto &t : exchangers) t.join();
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    const std::optional<int> status = app.wait_exit(wait_limit);
    EXPECT_TRUE(exited_with(status, 0)) << describe(app);
    rig.wait_for_output("\n\n", 100ms);
    std::istringstream out(rig.out().substr(before));
    int removed = 0;
    std::vector<std::string> errors;
    for (std::string line; std::getline(out, line);) {
        removed += line.find("Device '" + serial + "' removed") != std::string::npos;
        if (line.find(" [E] ") != std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(removed, 1) << describe(rig);
    EXPECT_EQ(errors, std::vector<std::string>{}) << "error lines at the unplug; clock exchanges made "
                                                  << exchanges.load() - before_unplug << " since the unplug";
    // The application: one line for the tracker gone and one for its return, and none of the
    // library's lines about the same lost connection beside them.
    const auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // Lines that begin so (the closing line counts the time the tracker was gone, inside).
    EXPECT_EQ(count("\n" + app.out() + app.err(), "\ntracker gone"), 1) << describe(app);
    EXPECT_EQ(count("\n" + app.out() + app.err(), "\ntracker back"), 1) << describe(app);
    for (const char *said : {"lost", "connect", "CONNECTION_FAILED"})
        EXPECT_EQ(count(app.err(), said), 0) << said << ": " << describe(app);
}

// The daemon as systemd runs it: every line it writes on standard output carries its priority.
class RuntimeEndToEndJournal : public RuntimeEndToEnd {
protected:
    RuntimeEndToEndJournal() { runtime_arguments = {"--journal"}; }
};

// An unplug and a replug, as a user's cable makes them: everything the daemon writes goes through
// its log (a priority on standard output, the same line in pr_log0.txt), and the tracker that
// left is an ordinary line, not an error.
TEST_F(RuntimeEndToEndJournal, AnUnplugIsLoggedLikeEveryOtherLine) {
    // A client streaming gaze when the cable goes, as in use.
    auto c = client("unplugged", {"--reconnect", "--wait", "30", "--seconds", "30"});
    ASSERT_TRUE(c->wait_for_output("records in the last second", wait_limit)) << describe(*c);
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    ASSERT_TRUE(rig.wait_for_output("Device '" + serial + "' removed", wait_limit)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    ASSERT_TRUE(c->wait_for_output("reconnected", wait_limit)) << describe(*c) << describe(rig);
    c->send_signal(SIGTERM);
    c->wait_exit(wait_limit);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(wait_limit);
    runtime = -1; // stopped here
    EXPECT_TRUE(exited_with(status, 0)) << describe(rig);
    const std::string log_file = runtime_test::read_file(dir / "varopt/reverere/KX9BROAD205/pr_log0.txt");
    std::istringstream out(rig.out());
    int lines = 0;
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("tracker ", 0) == 0) continue; // the rig's own
        ++lines;
        const bool priority = line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
        EXPECT_TRUE(priority) << "a line without a priority: " << line;
        if (!priority) continue;
        EXPECT_NE(log_file.find("] " + line.substr(3) + "\n"), std::string::npos) << "not in pr_log0.txt: " << line;
        // An unplug is no error of the daemon's.
        EXPECT_NE(line.substr(0, 3), "<3>") << line;
    }
    EXPECT_GT(lines, 0);
}

// A head-mounted tracker behind the daemon: the application's wearable record takes the row's
// first combined block as the origin and the second as the direction, as an older tracker's
// road does.
class RuntimeEndToEndHeadMounted : public RuntimeEndToEnd {
protected:
    RuntimeEndToEndHeadMounted() {
        rig_profile = "hmd";
        url = "qivra-prp://KX9Q1-SIMHMD-0001";
    }
    // The first `count` records of one stream an application subscribed to (fewer when the
    // stream stays silent for 300 waits).
    template <typename Record>
    std::vector<Record> first_records(qivra_error_t (*subscribe)(qivra_device_t *, void (*)(const Record *, void *),
                                                                  void *),
                                      size_t count) {
        qivra_api_t *api = nullptr;
        qivra_device_t *device = nullptr;
        std::vector<Record> seen;
        EXPECT_EQ(qivra_api_create(&api, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_device_create(api, url.c_str(), &device), QIVRA_ERROR_NO_ERROR) << describe(rig);
        if (device) {
            const auto keep = [](const Record *data, void *user) {
                static_cast<std::vector<Record> *>(user)->push_back(*data);
            };
            EXPECT_EQ(subscribe(device, keep, &seen), QIVRA_ERROR_NO_ERROR);
            for (int turn = 0; turn < 300 && seen.size() < count; ++turn) {
                if (qivra_wait_for_callbacks(1, &device) == QIVRA_ERROR_NO_ERROR) {
                    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
                }
            }
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        return seen;
    }
};

TEST_F(RuntimeEndToEndHeadMounted, WearableCombinedGazeIsTheRowsOriginAndDirection) {
    const auto seen = first_records<qivra_wearable_data_t>(qivra_wearable_data_subscribe, 1);
    ASSERT_FALSE(seen.empty()) << describe(rig);
    EXPECT_TRUE(sim_wearable::combined_as_sent(seen.front().combined));
}

// The same head-mounted tracker's foveated rows reach the application over the runtime with each
// field holding what its name says: three gaze directions, tracking.
TEST_F(RuntimeEndToEndHeadMounted, FoveatedGazeCarriesTheDirectionsItsNamesSay) {
    const auto seen = first_records<qivra_wearable_foveated_gaze_t>(qivra_wearable_foveated_gaze_subscribe, 3);
    ASSERT_GE(seen.size(), 3u) << describe(rig);
    for (const auto &f : seen)
        EXPECT_TRUE(sim_wearable::foveated_as_sent(f));
}

// An application on the public API with the daemon's device open, its lines recorded.
struct application {
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;

    explicit application(const std::string &url) {
        qivra_custom_log_t hook = log.hook();
        EXPECT_EQ(qivra_api_create(&api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_device_create(api, url.c_str(), &device), QIVRA_ERROR_NO_ERROR);
    }
    ~application() {
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
    }
    tracker_roads::lines_fn lines() {
        return [this] {
            std::vector<std::string> out;
            for (auto &l : log.take()) out.push_back(l.text);
            return out;
        };
    }
};

// A tracker whose control answers come 200 ms late: no clock exchange is quick enough to keep,
// so the rows' arrival bounds the offset, and a reconnect carries the offset it had.
class RuntimeEndToEndSlowControl : public RuntimeEndToEnd {
protected:
    RuntimeEndToEndSlowControl() { rig_control_delay = "200"; }
};

// Unplugged and plugged back behind slow clock reads: the offset carried over the reconnect was
// as good as the rows made it, and the first rows after it, which arrive as late as rows do,
// keep that time base. Stamping them at their own arrival would step the application's time on
// by their transport delay; only a row quicker than every one before could move the offset, and
// then only back (it proves the offset too late), never on.
TEST_F(RuntimeEndToEndSlowControl, AReconnectKeepsTheTimeBaseItCarried) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    struct row {
        int64_t tracker, system, seen;
    };
    struct rows_t {
        qivra_api_t *api;
        std::vector<row> got;
    } rows{app.api, {}};
    const auto keep = [](const qivra_gaze_data_t *data, void *user) {
        auto *r = static_cast<rows_t *>(user);
        int64_t now = 0;
        qivra_system_clock(r->api, &now);
        r->got.push_back({data->tracker_timestamp_us, data->system_timestamp_us, now});
    };
    ASSERT_EQ(qivra_gaze_data_subscribe(app.device, keep, &rows), QIVRA_ERROR_NO_ERROR);
    // Processes until `done` or the connection fails; the result of the last processing.
    const auto process_until = [&](const std::function<bool()> &done) {
        qivra_error_t result = QIVRA_ERROR_NO_ERROR;
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!done() && result == QIVRA_ERROR_NO_ERROR && std::chrono::steady_clock::now() < deadline)
            if (qivra_wait_for_callbacks(1, &app.device) == QIVRA_ERROR_NO_ERROR)
                result = qivra_device_process_callbacks(app.device);
        return result;
    };
    // Three seconds of rows by the tracker's clock: the rows' bound settles on the quickest.
    ASSERT_EQ(process_until([&] { return rows.got.size() > 1 && rows.got.back().tracker - rows.got.front().tracker > 3000000; }),
              QIVRA_ERROR_NO_ERROR)
        << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    ASSERT_NE(process_until([] { return false; }), QIVRA_ERROR_NO_ERROR) << describe(rig);
    ASSERT_FALSE(rows.got.empty());
    const int64_t carried = rows.got.back().system - rows.got.back().tracker;
    const size_t before = rows.got.size();
    ASSERT_TRUE(rig.wait_for_output("Device '" + serial + "' removed", wait_limit)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    ASSERT_TRUE(qivra_test::wait_for([&] { return qivra_device_reconnect(app.device) == QIVRA_ERROR_NO_ERROR; }, 60000))
        << describe(rig);
    // The first second of rows after the reconnect.
    ASSERT_EQ(process_until([&] {
                  return rows.got.size() > before && rows.got.back().tracker - rows.got[before].tracker > 1000000;
              }),
              QIVRA_ERROR_NO_ERROR)
        << describe(rig);
    int64_t quickest = std::numeric_limits<int64_t>::max(), slowest = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < before; ++i) {
        quickest = std::min(quickest, rows.got[i].seen - rows.got[i].tracker);
        slowest = std::max(slowest, rows.got[i].seen - rows.got[i].tracker);
    }
    for (size_t i = before; i < rows.got.size(); ++i) {
        const row &r = rows.got[i];
        EXPECT_LE(r.system - r.tracker, carried)
            << "row " << i - before << " after the reconnect stepped on by " << r.system - r.tracker - carried
            << " us (the rows' arrival before it spread over " << slowest - quickest << " us)";
        EXPECT_LE(r.system, r.seen) << "row " << i - before << " stamped after its arrival";
        if (HasFailure()) break;
    }
}

// Through the runtime, the calibration blob the tracker hands out is one the library reads,
// points and all; one the tracker cannot read is refused and changes nothing.
TEST_F(RuntimeEndToEnd, CollectedPointsComeBackOutOfTheBlobAndUnreadableBlobsAreRefused) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::collected_points_come_back_out_of_the_blob(app.api, app.device);
    tracker_roads::the_tracker_refuses_what_it_cannot_read(app.device, app.lines());
}

// A session stopped without a compute, after a point collected or none, leaves the calibration
// that was in force before it, whichever of two kept calibrations was applied: its id and its
// blob. The tracker clears its calibration at such a stop; the runtime puts the stored one back.
TEST_F(RuntimeEndToEnd, AStopWithoutAComputeLeavesTheCalibrationThatWasInForce) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    qivra_device_t *device = app.device;
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    std::vector<std::vector<uint8_t>> kept;
    for (const float at : {0.25f, 0.75f}) {
        tracker_roads::calibrate(device, {{at, at}, {at, 0.5f}}, true);
        kept.push_back(tracker_roads::retrieve(device, &result));
        ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    }
    ASSERT_NE(tracker_roads::blob_id(kept[0]), tracker_roads::blob_id(kept[1]));
    const std::string stored_file = dir / ("varopt/reverere/KX9BROAD205/" + serial + "/calibration.setpm");
    const auto stored_holds = [&stored_file](const std::vector<uint8_t> &blob) {
        std::ifstream in(stored_file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.find(std::string(blob.begin(), blob.end())) != std::string::npos;
    };
    for (int round = 0; round < 6; ++round) {
        const std::vector<uint8_t> &applied = kept[size_t(round % 2)];
        const bool point = round % 3 != 2;
        SCOPED_TRACE(testing::Message() << "round " << round << ", calibration " << tracker_roads::blob_id(applied)
                                        << (point ? ", one point collected" : ", no point collected"));
        ASSERT_EQ(qivra_calibration_apply(device, applied.data(), uint32_t(applied.size())), QIVRA_ERROR_NO_ERROR);
        // The session begins once the runtime has stored what the apply put in force.
        ASSERT_TRUE(qivra_test::wait_for([&] { return stored_holds(applied); }, 30000)) << describe(rig);
        if (point)
            tracker_roads::calibrate(device, {{0.5f, 0.5f}}, false);
        else
            tracker_roads::calibrate(device, {}, false);
        EXPECT_EQ(tracker_roads::calibration_id_once(device, tracker_roads::blob_id(applied)),
                  tracker_roads::blob_id(applied));
        EXPECT_EQ(tracker_roads::retrieve(device, &result), applied);
        if (HasFailure()) break;
    }
}

// A stop from an application that started no session goes to the runtime while the device says
// a calibration runs (any client may stop one), and is refused at once in the library while none
// runs; the session's own application then finds it ended.
TEST_F(RuntimeEndToEnd, AStopFromAnotherApplicationReachesTheRuntimeWhileACalibrationRuns) {
    application owner(url), other(url);
    ASSERT_NE(owner.device, nullptr) << describe(rig);
    ASSERT_NE(other.device, nullptr) << describe(rig);
    EXPECT_EQ(qivra_calibration_stop(other.device), QIVRA_ERROR_CALIBRATION_NOT_STARTED);
    ASSERT_EQ(qivra_calibration_start(owner.device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_collect_data_2d(owner.device, 0.5f, 0.5f), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_calibration_start(other.device), QIVRA_ERROR_CALIBRATION_BUSY);
    EXPECT_EQ(qivra_calibration_stop(other.device), QIVRA_ERROR_NO_ERROR);
    int32_t active = 1;
    EXPECT_EQ(qivra_get_state_bool(other.device, QIVRA_STATE_CALIBRATION_ACTIVE, &active), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(qivra_calibration_collect_data_2d(owner.device, 0.5f, 0.5f), QIVRA_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(qivra_calibration_start(other.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_calibration_stop(other.device), QIVRA_ERROR_NO_ERROR);
}

// A clear means the same through the runtime as in-process: the calibration in force is
// forgotten (also by the store), and a stop after it leaves none.
TEST_F(RuntimeEndToEnd, AClearForgetsTheCalibrationInForce) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::a_clear_forgets_the_calibration_in_force(app.api, app.device);
    const std::string stored_file = dir / ("varopt/reverere/KX9BROAD205/" + serial + "/calibration.setpm");
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> made = tracker_roads::retrieve(app.device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    // What the store keeps after the clear is the calibration made after it.
    ASSERT_TRUE(qivra_test::wait_for(
        [&] {
            std::ifstream in(stored_file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return bytes.find(std::string(made.begin(), made.end())) != std::string::npos;
        },
        30000))
        << describe(rig);
}

// The runtime says each start and stop of a calibration once, with the current value first.
TEST_F(RuntimeEndToEnd, TheCalibrationStateChangesOncePerStartAndStop) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::the_calibration_state_changes_once_per_start_and_stop(app.device, true);
}

// Every frequency the runtime lists for the tracker can be set, on both simulated profiles.
TEST_F(RuntimeEndToEnd, EveryListedFrequencyCanBeSet) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::every_listed_frequency_can_be_set(app.device, app.lines());
}

// The head-mounted tracker behind the runtime offers what the header says of this road.
TEST_F(RuntimeEndToEndHeadMounted, OffersWhatTheHeaderSaysOfTheRoad) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::a_head_mounted_tracker_offers_what_the_header_says(app.device, tracker_roads::road::runtime);
}

TEST_F(RuntimeEndToEndHeadMounted, EveryListedFrequencyCanBeSet) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    tracker_roads::every_listed_frequency_can_be_set(app.device, app.lines());
}

// Each failure an application meets through the runtime says once what happened and why.
TEST_F(RuntimeEndToEnd, EachFailureIsOneErrorLineWithItsCause) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    qivra_device_t *device = app.device;
    tracker_roads::each_failure_is_one_error_line_with_its_cause(
        app.log, {tracker_roads::no_calibration_yet(device),
                  {"qivra_get_track_box",
                   [device] {
                       qivra_track_box_t box{};
                       return qivra_get_track_box(device, &box);
                   },
                   QIVRA_ERROR_NOT_SUPPORTED,
                   "only an older tracker served in-process has it, not a tracker the runtime serves"}});
}

TEST_F(RuntimeEndToEndHeadMounted, EachFailureIsOneErrorLineWithItsCause) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    qivra_device_t *device = app.device;
    const char *cause = "the runtime does not offer it for this tracker";
    auto cases = tracker_roads::what_a_head_mounted_tracker_lacks(device, cause);
    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    cases.push_back({"qivra_calibration_collect_data_2d",
                     [device] { return qivra_calibration_collect_data_2d(device, 0.5f, 0.5f); },
                     QIVRA_ERROR_NOT_SUPPORTED, cause});
    tracker_roads::each_failure_is_one_error_line_with_its_cause(app.log, cases);
    EXPECT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
}

// A display area with a corner that is no finite number is refused through the runtime: the
// application is told its parameter is invalid, the area the runtime gives stays as it was, the
// screen plane stored for the tracker is untouched, and the runtime says why.
TEST_F(RuntimeEndToEnd, ADisplayAreaWithACornerNotFiniteIsRefused) {
    application app(url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    qivra_display_area_t area{};
    ASSERT_EQ(qivra_get_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
    const std::string plane = dir / ("varopt/reverere/KX9BROAD205/" + serial + "/screenplane.setpm");
    const auto stored = [&] {
        std::ifstream in(plane, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = stored();
    const struct {
        const char *name;
        float qivra_display_area_t::*coordinate;
        float value;
    } cases[] = {{"NaN top left x", &qivra_display_area_t::top_left_x, std::nanf("")},
                 {"infinite bottom left z", &qivra_display_area_t::bottom_left_z, HUGE_VALF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qivra_display_area_t bad = area;
        bad.*c.coordinate = c.value;
        EXPECT_EQ(qivra_set_display_area(app.device, &bad), QIVRA_ERROR_INVALID_PARAMETER);
        qivra_display_area_t now{};
        ASSERT_EQ(qivra_get_display_area(app.device, &now), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(std::memcmp(&now, &area, sizeof area), 0);
        EXPECT_EQ(stored(), before);
    }
    EXPECT_TRUE(rig.wait_for_output("WARN \"Invalid display area: a corner is not a finite number\"", wait_limit))
        << describe(rig);
}

// Display areas set through the runtime and the daemon stopped at once: the file holds the last
// area when the daemon has exited, as the store's writer writes what is pending before the stop
// returns; the same area set again and again meanwhile changes nothing of that.
TEST_F(RuntimeEndToEnd, TheLastDisplayAreaSetIsStoredWhenTheDaemonStops) {
    qivra_display_area_t area{};
    {
        application app(url);
        ASSERT_NE(app.device, nullptr) << describe(rig);
        ASSERT_EQ(qivra_get_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
        for (int i = 1; i <= 5; ++i) {
            area.top_left_x = 100.0f + float(i);
            ASSERT_EQ(qivra_set_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
        }
        for (int i = 0; i < 20; ++i) ASSERT_EQ(qivra_set_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
    }
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
    runtime = -1; // stopped here, not by the tear-down
    std::ifstream in(dir / ("varopt/reverere/KX9BROAD205/" + serial + "/screenplane.setpm"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 12u + 36u);
    // The store keeps the bottom left corner first, then the top left.
    float stored_top_left_x = 0;
    std::memcpy(&stored_top_left_x, bytes.data() + 12 + 3 * sizeof(float), sizeof stored_top_left_x);
    EXPECT_EQ(stored_top_left_x, 105.0f);
}

// ---- The console build stopped by a signal ----

// For a child's `prepare`, after it entered mounts of its own: a small tmpfs over `directory`,
// filled up by the file "filler", so every write there fails with ENOSPC until "filler" goes.
// Allocates nothing (a child forked from a threaded program).
bool mount_a_full_disk(const char *directory) {
    if (mount("tmpfs", directory, "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755") != 0) return false;
    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const int filler = openat(dir, "filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    close(dir);
    if (filler < 0) return false;
    static const char block[4096] = {};
    while (write(filler, block, sizeof block) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(filler);
    return full;
}

// The bytes of the file `name` in the directory open as `dir`; empty when there is none.
std::string read_at(int dir, const char *name) {
    std::string bytes;
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    close(fd);
    return bytes;
}

// The rig running `command` with /var/opt its own ("varopt" in `dir`) and `device_directory`, as
// the runtime sees it, on a full disk; returns once the runtime serves the tracker.
void start_on_a_full_disk(child_process &rig, const scratch_dir &dir, const std::string &device_directory,
                          const std::vector<std::string> &command) {
    const std::string var_opt = dir / "varopt";
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--"};
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.directory = dir.path();
    options.prepare = [var_opt, device_directory] {
        return runtime_test::enter_private_var_opt(var_opt) && mount_a_full_disk(device_directory.c_str());
    };
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("[" + device_url + "]", wait_limit)) << describe(rig);
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", wait_limit)) << describe(rig);
}

// A client sets a display area with top left x `x` while the tracker's directory is on a full
// disk; returns once the runtime said the write failed.
void set_an_area_the_disk_refuses(child_process &rig, float x) {
    application app(device_url);
    ASSERT_NE(app.device, nullptr) << describe(rig);
    qivra_display_area_t area{};
    ASSERT_EQ(qivra_get_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
    area.top_left_x = x;
    ASSERT_EQ(qivra_set_display_area(app.device, &area), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(rig.wait_for_output("Settings file screenplane.setpm of device " + serial + " could not be written",
                                    wait_limit))
        << describe(rig);
}

// Each stop signal, sent to the console right after a display area was set while its device
// directory's disk was full and just after the disk got room again (before the writer's own
// retry is due): the console says its stop lines, ends with 0 and the area is in its file.
TEST(ConsoleStop, EachStopSignalStopsInOrderAndLandsWhatTheDiskRefused) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no mounts of the console's own: " << why;
    for (const int signal_number : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(std::string("signal ") + strsignal(signal_number));
        scratch_dir dir;
        const std::string var_opt = dir / "varopt";
        const std::string base = dir / "storage/";
        const std::string device_directory = base + "KX9BROAD205/" + serial;
        std::error_code made;
        std::filesystem::create_directories(device_directory, made);
        ASSERT_FALSE(made) << made.message();
        ASSERT_EQ(mkdir(var_opt.c_str(), 0755), 0);

        child_process rig;
        ASSERT_NO_FATAL_FAILURE(start_on_a_full_disk(rig, dir, device_directory, {QIVRA_PLATFORM_RUNTIME_CONSOLE, base}));
        const pid_t console = child_of(rig.pid());
        ASSERT_GT(console, 0);
        // The full disk is the rig's own; this descriptor keeps it reachable after the rig ends.
        const int disk = open(("/proc/" + std::to_string(rig.pid()) + "/root" + device_directory).c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(disk, 0) << std::strerror(errno);
        struct closer {
            int fd;
            ~closer() { close(fd); }
        } disk_closer{disk};

        ASSERT_NO_FATAL_FAILURE(set_an_area_the_disk_refuses(rig, 123.0f));
        ASSERT_EQ(unlinkat(disk, "filler", 0), 0) << std::strerror(errno);
        ASSERT_EQ(kill(console, signal_number), 0) << std::strerror(errno);

        // The rig ends with the console's status.
        EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
        EXPECT_NE(rig.out().find("Device manager thread shutting down"), std::string::npos) << describe(rig);
        const std::string bytes = read_at(disk, "screenplane.setpm");
        EXPECT_EQ(bytes.size(), 12u + 36u) << "the area set is not on disk\n" << describe(rig);
        if (bytes.size() != 12u + 36u) continue;
        // The store keeps the bottom left corner first, then the top left.
        float stored_top_left_x = 0;
        std::memcpy(&stored_top_left_x, bytes.data() + 12 + 3 * sizeof(float), sizeof stored_top_left_x);
        EXPECT_EQ(stored_top_left_x, 123.0f);
    }
}

// Each build stopped while the disk refuses a display area it answered: the stop says, at warning
// level, which tracker loses what, and the runtime ends with status 4, not 0, since a restart
// reads the older area.
TEST(StopOnARefusingDisk, SaysWhatItCouldNotStoreAndEndsNonZero) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no mounts of the runtime's own: " << why;
    const struct {
        const char *name;
        bool console;
    } builds[] = {{"platform_runtime_console", true}, {"platform_runtime", false}};
    for (const auto &build : builds) {
        SCOPED_TRACE(build.name);
        scratch_dir dir;
        const std::string var_opt = dir / "varopt";
        const std::string base = dir / "storage/";
        // Where the runtime keeps the tracker's files, as the runtime sees it, and made beforehand
        // so the full disk can go over it.
        const std::string device_directory =
            build.console ? base + "KX9BROAD205/" + serial : "/var/opt/reverere/KX9BROAD205/" + serial;
        const std::string made = build.console ? device_directory : var_opt + "/reverere/KX9BROAD205/" + serial;
        std::error_code error;
        std::filesystem::create_directories(made, error);
        ASSERT_FALSE(error) << error.message();
        std::filesystem::create_directories(var_opt, error);
        ASSERT_FALSE(error) << error.message();

        child_process rig;
        std::vector<std::string> command = {build.console ? console_program : runtime_program};
        if (build.console) command.push_back(base);
        ASSERT_NO_FATAL_FAILURE(start_on_a_full_disk(rig, dir, device_directory, command));
        ASSERT_NO_FATAL_FAILURE(set_an_area_the_disk_refuses(rig, 777.0f));
        ASSERT_TRUE(rig.send_signal(SIGTERM)); // passed on to the runtime; the disk stays full

        EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 4)) << describe(rig);
        const std::string out = rig.out();
        const size_t said = out.find("Settings of device " + serial + " are not stored");
        ASSERT_NE(said, std::string::npos) << "the stop does not say what was lost\n" << describe(rig);
        const std::string line = out.substr(out.rfind('\n', said) + 1, out.find('\n', said) - out.rfind('\n', said));
        EXPECT_NE(line.find("lost: display area"), std::string::npos) << line;
        EXPECT_NE(line.find("WARN"), std::string::npos) << "not a warning: " << line;
    }
}

// ---- What was answered is kept across a crash ----

// A client of one runtime's life: made once that runtime serves the tracker, and let go without
// judging what a killed runtime can no longer answer.
struct client_of_one_runtime {
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    client_of_one_runtime() {
        if (qivra_api_create(&api, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR) return;
        qivra_test::wait_for([&] { return qivra_device_create(api, device_url.c_str(), &device) == QIVRA_ERROR_NO_ERROR; },
                             60000);
    }
    ~client_of_one_runtime() {
        if (device) qivra_device_destroy(device);
        if (api) qivra_api_destroy(api);
    }
    client_of_one_runtime(const client_of_one_runtime &) = delete;
    client_of_one_runtime &operator=(const client_of_one_runtime &) = delete;
};

// The daemon under the rig, started again by a shell each time it ends; each kill is followed by
// the next runtime serving the tracker. The tracker keeps what it was given across a host's
// crash, so a next runtime that reads anything but the last value answered put an older stored
// value back over it.
class KilledAfterAnAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string &unavailable = runtime_test::private_var_opt_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << "no /var/opt of the daemon's own: " << unavailable;
        const std::string var_opt = dir / "varopt";
        std::error_code made;
        ASSERT_TRUE(std::filesystem::create_directory(var_opt, made)) << made.message();
        child_options options;
        options.program = rig_program;
        options.arguments = {"--", "/bin/sh", "-c", "i=0; while [ $i -lt 40 ]; do i=$((i+1)); \"$0\" & wait $!; done",
                             runtime_program};
        options.directory = dir.path();
        options.prepare = [var_opt] { return runtime_test::enter_private_var_opt(var_opt); };
        ASSERT_TRUE(rig.start(options));
        ASSERT_TRUE(next_runtime_serves());
    }
    void TearDown() override {
        if (rig.pid() <= 0) return;
        rig.send_signal(SIGTERM);
        rig.wait_exit(wait_limit);
    }
    // The runtime now running (the shell's child).
    pid_t runtime() { return child_of(child_of(rig.pid())); }
    // The next runtime started and took the tracker over.
    bool next_runtime_serves() {
        ++runtimes;
        const bool served = qivra_test::wait_for(
            [&] {
                rig.wait_for_output("\x01", 50ms); // reads what arrived
                return count_of(rig.out(), "Device '" + serial + "' added") >= runtimes;
            },
            120000);
        EXPECT_TRUE(served) << "runtime " << runtimes << " does not serve the tracker\n" << describe(rig);
        return served;
    }
    // Kills the runtime `delay` after this call, from another thread, while `call` runs; the
    // next runtime serves the tracker when this returns.
    qivra_error_t killed_during(std::chrono::microseconds delay, const std::function<qivra_error_t()> &call) {
        const pid_t pid = runtime();
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        });
        const qivra_error_t answer = call();
        killer.join();
        next_runtime_serves();
        return answer;
    }

    scratch_dir dir;
    child_process rig;
    size_t runtimes = 0;
};

// A calibration of the tracker's own, from `points` collected.
std::vector<uint8_t> computed(qivra_device_t *device, std::initializer_list<std::pair<float, float>> points) {
    EXPECT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    for (const auto &p : points) EXPECT_EQ(qivra_calibration_collect_data_2d(device, p.first, p.second), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    std::vector<uint8_t> blob = tracker_roads::retrieve(device, &result);
    EXPECT_EQ(result, QIVRA_ERROR_NO_ERROR);
    return blob;
}

// The daemon killed at points from 0 to 50 ms after an apply of the other of two calibrations
// began, and once at once after the answer: wherever the apply was answered NO_ERROR, the next
// runtime holds that calibration.
TEST_F(KilledAfterAnAnswer, AnAppliedCalibrationAnsweredIsTheOneTheNextRuntimeHolds) {
    std::vector<uint8_t> in_force, other;
    {
        client_of_one_runtime client;
        ASSERT_NE(client.device, nullptr) << describe(rig);
        other = computed(client.device, {{0.1f, 0.1f}, {0.9f, 0.9f}});
        in_force = computed(client.device, {{0.2f, 0.8f}, {0.5f, 0.5f}, {0.8f, 0.2f}});
        ASSERT_FALSE(in_force.empty() || other.empty() || in_force == other);
    }
    const auto held = [&] {
        client_of_one_runtime client;
        qivra_error_t result = QIVRA_ERROR_INTERNAL;
        std::vector<uint8_t> blob = client.device ? tracker_roads::retrieve(client.device, &result) : blob;
        EXPECT_EQ(result, QIVRA_ERROR_NO_ERROR) << describe(rig);
        return blob;
    };
    size_t answered = 0;
    // Kills this many ms after the apply began, closer where an apply is answered; -1 at once
    // after its answer. Each next runtime takes seconds to take the tracker over.
    const int kills_ms[] = {0, 4, 8, 15, 50, -1};
    for (const int at : kills_ms) {
        const bool after_answer = at < 0;
        SCOPED_TRACE(after_answer ? std::string("killed at once after the answer")
                                  : "killed " + std::to_string(at) + " ms after the apply began");
        qivra_error_t answer = QIVRA_ERROR_INTERNAL;
        {
            client_of_one_runtime client;
            ASSERT_NE(client.device, nullptr) << describe(rig);
            const auto apply = [&] { return qivra_calibration_apply(client.device, other.data(), uint32_t(other.size())); };
            if (after_answer) {
                const pid_t pid = runtime();
                answer = apply();
                kill(pid, SIGKILL);
                next_runtime_serves();
            } else {
                answer = killed_during(std::chrono::milliseconds(at), apply);
            }
        }
        const std::vector<uint8_t> now = held();
        if (answer == QIVRA_ERROR_NO_ERROR) {
            ++answered;
            EXPECT_EQ(now, other) << "the apply was answered, yet the next runtime holds "
                                  << (now == in_force ? "the older calibration" : "another calibration") << "\n"
                                  << describe(rig);
        }
        ASSERT_TRUE(now == other || now == in_force) << describe(rig);
        if (now == other) std::swap(in_force, other);
    }
    EXPECT_GE(answered, 1u);
}

// Display areas set and answered, and the daemon killed at once after the last answer: the next
// runtime reads that area, three times over.
TEST_F(KilledAfterAnAnswer, ADisplayAreaAnsweredIsTheOneTheNextRuntimeReads) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            client_of_one_runtime client;
            ASSERT_NE(client.device, nullptr) << describe(rig);
            qivra_display_area_t area{};
            ASSERT_EQ(qivra_get_display_area(client.device, &area), QIVRA_ERROR_NO_ERROR);
            const pid_t pid = runtime();
            // Areas set back to back, as a screen set-up dialog may: the writer is busy with an
            // earlier one when the last is answered.
            for (int i = 1; i <= 20; ++i) {
                area.top_left_x = float(100 * round + i);
                ASSERT_EQ(qivra_set_display_area(client.device, &area), QIVRA_ERROR_NO_ERROR);
            }
            ASSERT_EQ(kill(pid, SIGKILL), 0) << std::strerror(errno);
        }
        ASSERT_TRUE(next_runtime_serves());
        client_of_one_runtime client;
        ASSERT_NE(client.device, nullptr) << describe(rig);
        qivra_display_area_t area{};
        ASSERT_EQ(qivra_get_display_area(client.device, &area), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(area.top_left_x, float(100 * round + 20)) << "the next runtime put an older area back\n"
                                                            << describe(rig);
    }
}

// The environment of a running process, "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
    return entries;
}

// Two console runtimes of one user under one rig with the same storage: the second, seeing the
// same simulated tracker, refuses with one line and its own exit status before it opens the first
// one's log or claims the tracker, and the first goes on serving a client. Runtimes of this
// process's user meet at their lock (root's in a private /var/opt where the machine allows one);
// a user with no usable home has no place for a lock, and its runtimes meet at the instance name.
TEST(OneRuntimeAtATime, ASecondConsoleRuntimeOfTheSameUserRefusesAndTheFirstKeepsServing) {
    struct row {
        const char *name;
        bool unprivileged;
        const char *refusal; // what the second says on standard error, a pattern
    };
    const row rows[] = {
        {"this process's user", false,
         "platform_runtime_console: not starting: another platform runtime is running in this network namespace "
         "\\(it holds /.*/platform_runtime-net\\d+\\.lock\\)\n"},
        {"a user without a usable home", true,
         "(.*\n)?platform_runtime_console: not starting: another platform runtime is running in this network "
         "namespace \\(it holds @qivra-platform-runtime-instance, as uid 65534\\)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.unprivileged && (getuid() != 0 || !runtime_test::home_is_unusable(runtime_test::unprivileged_id))) {
            std::printf("skipped part: OneRuntimeAtATime for %s: needs root and a user without a usable home\n", r.name);
            continue;
        }
        scratch_dir bin;
        std::string rig_copy = rig_program;
        std::string console_copy = console_program;
        std::string client_copy = client_program;
        if (r.unprivileged) {
            rig_copy = runtime_test::reachable_copy(bin, rig_program);
            console_copy = runtime_test::reachable_copy(bin, console_program);
            client_copy = runtime_test::reachable_copy(bin, client_program);
            ASSERT_FALSE(rig_copy.empty() || console_copy.empty() || client_copy.empty()) << "could not copy the programs";
        }
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir / "varopt").c_str(), 0755), 0);
        const std::string var_opt = dir / "varopt";
        const bool private_var_opt = runtime_test::private_var_opt_available();
        const bool unprivileged = r.unprivileged;
        const std::function<bool()> prepare = [var_opt, private_var_opt, unprivileged] {
            if (unprivileged) return runtime_test::become_unprivileged();
            return !private_var_opt || runtime_test::enter_private_var_opt(var_opt);
        };
        const std::string base = dir / "storage/";
        child_options options;
        options.program = rig_copy;
        options.arguments = {"--", console_copy, base};
        options.directory = dir.path();
        options.prepare = prepare;
        child_process rig;
        ASSERT_TRUE(rig.start(options));
        ASSERT_TRUE(rig.wait_for_output("[" + device_url + "]", wait_limit)) << describe(rig);
        ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", wait_limit)) << describe(rig);
        const pid_t first = child_of(rig.pid());
        ASSERT_GT(first, 0);

        // In the rig's testbed, as the first: its environment names the testbed and the preload.
        const std::vector<std::string> environment = environment_of(first);
        ASSERT_FALSE(environment.empty());
        child_options second_options;
        second_options.program = console_copy;
        second_options.arguments = {base};
        second_options.directory = dir.path();
        second_options.stdin_from_pipe = false; // one that did start would stop at once
        second_options.prepare = [environment, prepare] {
            clearenv();
            for (const std::string &entry : environment) putenv(const_cast<char *>(entry.c_str()));
            return prepare();
        };
        // Several in turn: each one's look at who holds the instance name must find the first.
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            child_process second;
            ASSERT_TRUE(second.start(second_options));
            const std::optional<int> status = second.wait_exit(wait_limit);
            EXPECT_TRUE(exited_with(status, 3)) << describe(second);
            EXPECT_TRUE(qivra_test::pattern(r.refusal).matches(second.err())) << describe(second);
            EXPECT_EQ(second.out(), "") << describe(second);
        }

        // A client of the runtime's own user: the library trusts no other plain user's runtime.
        child_options client_options;
        client_options.program = client_copy;
        client_options.arguments = {"--seconds", "1", device_url};
        if (r.unprivileged) client_options.prepare = runtime_test::become_unprivileged;
        child_process client;
        ASSERT_TRUE(client.start(client_options));
        EXPECT_TRUE(exited_with(client.wait_exit(wait_limit), 0)) << describe(client);
        std::vector<std::string> m;
        ASSERT_TRUE(qivra_test::pattern("summary: (\\d+) gaze records").found_in(client.out(), &m)) << describe(client);
        EXPECT_GT(std::stoul(m[1]), 0u) << describe(client);

        rig.close_stdin();
        EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
        std::ifstream log(base + "KX9BROAD205/pr_log0.txt");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        size_t starts = 0;
        for (size_t at = text.find("Starting KX9BROAD205"); at != std::string::npos;
             at = text.find("Starting KX9BROAD205", at + 1))
            ++starts;
        EXPECT_EQ(starts, 1u) << text;
        // The first runtime never lost the tracker to the second.
        EXPECT_EQ(rig.out().find("removed"), std::string::npos) << describe(rig);
    }
}

// Another user's process holding runtime names (name_holder's arguments), then root's daemon
// under the rig started past it, in a /var/opt of its own.
struct squatted_daemon {
    scratch_dir bin;
    scratch_dir dir;
    std::string var_opt = dir / "varopt";
    child_process holder;
    child_process rig;

    void start(const std::vector<std::string> &names) {
        const std::string holder_copy = runtime_test::reachable_copy(bin, name_holder_program);
        ASSERT_FALSE(holder_copy.empty()) << "could not copy the name holder";
        child_options holder_options;
        holder_options.program = holder_copy;
        holder_options.arguments = names;
        holder_options.prepare = runtime_test::become_unprivileged;
        ASSERT_TRUE(holder.start(holder_options));
        ASSERT_TRUE(holder.wait_for_output("holding\n", wait_limit)) << describe(holder);

        ASSERT_EQ(mkdir(var_opt.c_str(), 0755), 0);
        child_options options;
        options.program = rig_program;
        options.arguments = {"--", runtime_program};
        options.directory = dir.path();
        const std::string private_var_opt = var_opt;
        options.prepare = [private_var_opt] { return runtime_test::enter_private_var_opt(private_var_opt); };
        ASSERT_TRUE(rig.start(options));
        ASSERT_EQ(chmod(squatter_storage.path().c_str(), 0777), 0);
    }

    // A console runtime of the holder's user with storage of its own, standard input at its end (one
    // that did start would stop at once); with `in_roots_var_opt` it meets root's storage as root's
    // runtime does, else it sees this process's /var/opt. An empty program when it cannot be copied.
    child_options squatters_runtime(bool in_roots_var_opt) {
        child_options options;
        options.program = runtime_test::reachable_copy(bin, console_program);
        options.arguments = {squatter_storage / "storage/"};
        options.directory = squatter_storage.path();
        options.stdin_from_pipe = false;
        options.prepare = runtime_test::become_unprivileged;
        if (in_roots_var_opt) {
            options.prepare = [private_var_opt = var_opt] {
                return runtime_test::enter_private_var_opt(private_var_opt) && runtime_test::become_unprivileged();
            };
        }
        return options;
    }

    scratch_dir squatter_storage;
};

// A user who holds the instance name when root's runtime starts, lets it go and at once (or half
// a second later, before the runtime's next try for the name) starts a runtime of her own: it
// refuses, as root's runtime holds the lock of root's place from its start, whoever holds the name.
TEST(OneRuntimeAtATime, ASquattersRuntimeStartedAsSheLetsTheNameGoRefuses) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    for (const int delay_ms : {0, 500}) {
        SCOPED_TRACE("restart after " + std::to_string(delay_ms) + " ms");
        squatted_daemon squat;
        ASSERT_NO_FATAL_FAILURE(squat.start({"--name", "qivra-platform-runtime-instance"}));
        child_process &holder = squat.holder;
        child_process &rig = squat.rig;
        ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", wait_limit)) << describe(rig);
        ASSERT_NE(rig.err().find("@qivra-platform-runtime-instance is held by a process of uid 65534"),
                  std::string::npos)
            << describe(rig);

        // Her runtime meets root's storage as root's does: the same /var/opt.
        const child_options squatter_options = squat.squatters_runtime(true);
        ASSERT_FALSE(squatter_options.program.empty()) << "could not copy the console runtime";
        holder.close_stdin();
        ASSERT_TRUE(exited_with(holder.wait_exit(wait_limit), 0)) << describe(holder);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        child_process squatter;
        ASSERT_TRUE(squatter.start(squatter_options));
        EXPECT_TRUE(exited_with(squatter.wait_exit(wait_limit), 3)) << describe(squatter);
        EXPECT_TRUE(qivra_test::pattern("(.*\n)?platform_runtime_console: not starting: another platform runtime is "
                                        "running in this network namespace \\(it holds "
                                        "/var/opt/reverere/platform_runtime-net\\d+\\.lock\\)\n")
                        .matches(squatter.err()))
            << describe(squatter);
        EXPECT_EQ(squatter.out(), "") << describe(squatter);

        ASSERT_TRUE(rig.send_signal(SIGTERM));
        EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
    }
}

// A process of another user that takes the runtime's names first, the instance name and the
// tracker's command name, is named by its uid and keeps the daemon down neither at start nor
// after: once it lets go, the tracker is served.
TEST(OneRuntimeAtATime, AnotherUsersHoldOfTheNamesKeepsNoRuntimeDown) {
    // Root also runs the holder as another user.
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    squatted_daemon squat;
    ASSERT_NO_FATAL_FAILURE(squat.start({"--name", "qivra-platform-runtime-instance", "--url", device_url}));
    child_process &holder = squat.holder;
    child_process &rig = squat.rig;
    ASSERT_TRUE(rig.wait_for_output(device_url + " is held by a process of uid 65534 (pid " +
                                        std::to_string(holder.pid()) + ")",
                                    wait_limit))
        << describe(rig);
    const std::string instance_holder = "@qivra-platform-runtime-instance is held by a process of uid 65534 (pid " +
                                        std::to_string(holder.pid()) + "), not a runtime this one defers to";
    EXPECT_NE(rig.err().find("platform_runtime: " + instance_holder + "; starting anyway\n"), std::string::npos)
        << describe(rig);
    // In the log too, after the start line.
    const size_t start_line = rig.out().find("Starting KX9BROAD205");
    ASSERT_NE(start_line, std::string::npos) << describe(rig);
    EXPECT_NE(rig.out().find("[W] " + instance_holder + "\n", start_line), std::string::npos) << describe(rig);

    holder.close_stdin();
    EXPECT_TRUE(exited_with(holder.wait_exit(wait_limit), 0)) << describe(holder);
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", wait_limit)) << describe(rig);

    // The runtime takes the instance name once it is free, so a runtime the squatter's user starts
    // now finds it there and refuses, as it would beside a runtime that had it from the start.
    EXPECT_TRUE(rig.wait_for_output("[I] @qivra-platform-runtime-instance is free again; this runtime holds it now\n",
                                    wait_limit))
        << describe(rig);
    const child_options second_options = squat.squatters_runtime(false);
    ASSERT_FALSE(second_options.program.empty()) << "could not copy the console runtime";
    child_process second;
    ASSERT_TRUE(second.start(second_options));
    EXPECT_TRUE(exited_with(second.wait_exit(wait_limit), 3)) << describe(second);
    EXPECT_TRUE(qivra_test::pattern("(.*\n)?platform_runtime_console: not starting: another platform runtime is running "
                                    "in this network namespace \\(it holds @qivra-platform-runtime-instance, as uid "
                                    "0\\)\n")
                    .matches(second.err()))
        << describe(second);
    child_options client_options;
    client_options.program = client_program;
    client_options.arguments = {"--seconds", "1", device_url};
    child_process client;
    ASSERT_TRUE(client.start(client_options));
    EXPECT_TRUE(exited_with(client.wait_exit(wait_limit), 0)) << describe(client);
    EXPECT_TRUE(qivra_test::pattern("summary: [1-9]\\d* gaze records").found_in(client.out())) << describe(client);

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    EXPECT_TRUE(exited_with(rig.wait_exit(wait_limit), 0)) << describe(rig);
}

} // namespace
