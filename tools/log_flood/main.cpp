// log_flood: what a flood of log retrievals does to the other clients of a runtime device. A
// witness client subscribes to gaze points and reads a property every few milliseconds; first
// alone, then while N other clients each ask for the runtime's logs (command 25) over and over.
// Per phase it prints the witness's property-read latency (p50, p99, max), the longest wait
// between two gaze records and the samples missing, how many retrievals completed and how many
// the runtime refused as not available, and, with --newcomers, how long new clients took to
// connect (open and device connect) and how many failed. With --slow-readers, clients that ask
// for the logs and read each answer slowly, to see that a slow reader costs only itself. With
// --readers, clients that keep property reads in flight (a busy user); --turn-witnesses adds to
// the witness a client keeping 4 reads in flight and one sending a retrieval and a read together,
// whose longest waits tell whether each client gets its turn. With --pipeliners, clients that send
// property reads as fast as their sockets take them and never read, to see that the request bytes
// one user has the runtime hold stay within its share. With --setters, clients that set the
// display area as fast as they are answered, to see what stored values cost the other clients.
// With --exchangers, clients that make clock exchanges back to back, to see what one user's
// exchanges cost the others.
// --calibration-leave and --calibration-start are one-shot clients: one starts a calibration
// and leaves without stopping it, the other tries to start one until the device lets it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/prp/prp_client.h"
#include "foundation/transport/transport.h"
#include "tools/common/option_number.h"
#include "tests/support/prp_client/prp_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char *const usage_text =
    "usage: log_flood [options] qivra-prp://<device id>\n"
    "       log_flood --make-logs DIR\n"
    "A witness client of the device subscribes to gaze points and reads a property every few\n"
    "milliseconds, first alone, then while N other clients each ask for the runtime's logs over\n"
    "and over. Per phase: the witness's read latency (p50, p99, max, reads over 5 s), the longest\n"
    "wait between two gaze records, the samples missing, the retrievals completed and refused\n"
    "(not available), and with --newcomers the new clients' connect times.\n"
    "  --retrievers N   clients asking for the logs (default 4)\n"
    "  --pipeline K     requests each retriever keeps in flight (default 1; the runtime takes\n"
    "                   up to 4 from one client)\n"
    "  --non-readers M  of the retrievers, M never read their answers: each sends its requests,\n"
    "                   waits until the runtime drops it, and connects again (default 0)\n"
    "  --seconds S      length of each phase (default 10)\n"
    "  --flood-seconds S  length of the second phase (default: --seconds)\n"
    "  --read-every MS  the witness's read interval (default 20)\n"
    "  --rate HZ        the tracker's gaze rate, for counting missing samples (default 1200)\n"
    "  --slow-readers R R more clients ask for the logs and read each answer slowly, BYTES\n"
    "                   every SECONDS (a reader at 64 KiB every 4 s keeps ahead of the no-progress\n"
    "                   rule, not of the least rate a large answer needs); per phase the answers\n"
    "                   they got whole, those the runtime gave up, and the bytes they read (default 0)\n"
    "  --slow-bytes B   what a slow reader reads at each turn (default 65536)\n"
    "  --slow-every S   seconds between a slow reader's turns (default 4)\n"
    "  --readers N      clients keeping --pipeline property reads in flight each, over and over\n"
    "                   (default 0)\n"
    "  --turn-witnesses beside the witness, a client keeping 4 property reads in flight and one\n"
    "                   sending a log retrieval and a read together, over and over; per phase the\n"
    "                   first's longest wait for an answer, the second's longest wait for its read\n"
    "                   after the retrieval's answer came, and their answers\n"
    "  --pipeliners P   P more clients connect and send property reads as fast as their sockets\n"
    "                   take them, never reading an answer; per phase the reads they sent and\n"
    "                   the times the runtime dropped one (it connects again) (default 0)\n"
    "  --reader-every MS  each reader sends its next read MS milliseconds after the last one\n"
    "                   (default 0: at once), so N readers ask about N*1000/MS reads a second\n"
    "  --setters N      N clients set the display area over and over, each set sent once the\n"
    "                   last was answered, to the value it read first (default 0)\n"
    "  --changing       the setters' value changes with every set\n"
    "  --exchangers N   N clients make clock exchanges (timesync, command 22) back to back, each\n"
    "                   sent once the last was answered (default 0)\n"
    "  --rounds R       the second phase runs R times, each printed as a round of its own, so\n"
    "                   others can start and stop their load between rounds (default 1)\n"
    "  --calibration-leave  start a calibration on the device and leave without stopping it; exit\n"
    "                   status 0 when the start was answered without error\n"
    "  --calibration-start S  try to start a calibration every 5 ms until the device lets it or S\n"
    "                   seconds pass; print how long that took and how many starts were refused,\n"
    "                   stop the calibration and leave; exit status 0 when one started\n"
    "  --newcomers MS   a new client connects (and leaves) every MS milliseconds; its connect\n"
    "                   time (p99, max) and the connects that failed are printed (default: none)\n"
    "  --make-logs DIR  write five full log files (pr_log0.txt to pr_log4.txt, about 6 MiB\n"
    "                   each) into DIR, the runtime's storage directory, and exit; run it before\n"
    "                   the runtime starts so a retrieval carries about 30 MB\n"
    "Example (the runtime's storage under /tmp/lf, one simulated tracker; the console runtime\n"
    "stops at the end of its input):\n"
    "  mkdir -p /tmp/lf/KX9BROAD205 && log_flood --make-logs /tmp/lf/KX9BROAD205\n"
    "  sim_rig -- sh -c 'sleep 40 | platform_runtime_console /tmp/lf & sleep 3;\n"
    "                    log_flood qivra-prp://KX9Q1-SIM-0001; wait'\n"
    "A slow reader of another user beside a witness of root's (as root):\n"
    "  setpriv --reuid 65534 --regid 65534 --clear-groups log_flood --retrievers 0 \\\n"
    "      --slow-readers 1 qivra-prp://KX9Q1-SIM-0001 &\n"
    "  log_flood --retrievers 1 --newcomers 200 qivra-prp://KX9Q1-SIM-0001\n"
    "tools/fairness.sh runs these against the installed runtime, one user against another.\n"
    "Exit status: 0 after the last phase; 1 when the witness cannot connect or loses the device\n"
    "(it says so, and no phase runs after the loss); 2 for a usage error.\n";

struct options {
    std::string url;
    int retrievers = 4;
    int pipeline = 1;
    int non_readers = 0;
    int slow_readers = 0;
    int pipeliners = 0;
    int readers = 0;
    int setters = 0;
    int exchangers = 0;
    int rounds = 1;
    bool changing = false;
    bool calibration_leave = false;
    double calibration_start_s = 0; // 0: no calibration prober
    double reader_every_ms = 0;
    bool turn_witnesses = false;
    double slow_bytes = 65536;
    double slow_every_s = 4;
    double seconds = 10;
    double flood_seconds = 0; // 0: `seconds`
    double read_every_ms = 20;
    double rate_hz = 1200;
    double newcomer_every_ms = 0;
    std::string make_logs;
};

using tools::option_number;

// 0: run; 1: refused; 2: help printed.
int parse(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 2;
        }
        if (arg.rfind("--", 0) != 0) {
            if (!o->url.empty()) return 1;
            o->url = arg;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        double v = 0;
        bool ok = value != nullptr;
        if (ok && arg == "--retrievers") {
            ok = option_number(value, 0, 64, &v);
            o->retrievers = int(v);
        } else if (ok && arg == "--pipeline") {
            ok = option_number(value, 1, 16, &v);
            o->pipeline = int(v);
        } else if (ok && arg == "--non-readers") {
            ok = option_number(value, 0, 64, &v);
            o->non_readers = int(v);
        } else if (ok && arg == "--slow-readers") {
            ok = option_number(value, 0, 64, &v);
            o->slow_readers = int(v);
        } else if (ok && arg == "--readers") {
            ok = option_number(value, 0, 256, &v);
            o->readers = int(v);
        } else if (arg == "--turn-witnesses" || arg == "--changing" || arg == "--calibration-leave") {
            (arg == "--changing" ? o->changing : arg == "--calibration-leave" ? o->calibration_leave : o->turn_witnesses) =
                true;
            --i;
            ok = true;
        } else if (ok && arg == "--setters") {
            ok = option_number(value, 0, 256, &v);
            o->setters = int(v);
        } else if (ok && arg == "--exchangers") {
            ok = option_number(value, 0, 256, &v);
            o->exchangers = int(v);
        } else if (ok && arg == "--rounds") {
            ok = option_number(value, 1, 100, &v);
            o->rounds = int(v);
        } else if (ok && arg == "--reader-every") {
            ok = option_number(value, 0, 60000, &o->reader_every_ms);
        } else if (ok && arg == "--calibration-start") {
            ok = option_number(value, 0.001, 3600, &o->calibration_start_s);
        } else if (ok && arg == "--pipeliners") {
            ok = option_number(value, 0, 1024, &v);
            o->pipeliners = int(v);
        } else if (ok && arg == "--slow-bytes") {
            ok = option_number(value, 1, 64 * 1024 * 1024, &o->slow_bytes);
        } else if (ok && arg == "--slow-every") {
            ok = option_number(value, 0.001, 3600, &o->slow_every_s);
        } else if (ok && arg == "--flood-seconds") {
            ok = option_number(value, 0.5, 3600, &o->flood_seconds);
        } else if (ok && arg == "--seconds") {
            ok = option_number(value, 0.5, 3600, &o->seconds);
        } else if (ok && arg == "--read-every") {
            ok = option_number(value, 1, 10000, &o->read_every_ms);
        } else if (ok && arg == "--rate") {
            ok = option_number(value, 1, 100000, &o->rate_hz);
        } else if (ok && arg == "--newcomers") {
            ok = option_number(value, 1, 60000, &o->newcomer_every_ms);
        } else if (ok && arg == "--make-logs") {
            o->make_logs = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "log_flood: bad option or value: %s\n%s", arg.c_str(), usage_text);
            return 1;
        }
    }
    if (!o->make_logs.empty()) return 0;
    if (o->url.rfind("qivra-prp://", 0) != 0 || o->url.size() >= PRP_CLIENT_URL_SIZE) {
        std::fprintf(stderr, "log_flood: wants one qivra-prp:// URL\n%s", usage_text);
        return 1;
    }
    return 0;
}

// Five log files just under the rotation size, of log-like lines.
int make_logs(const std::string &directory) {
    const std::string line = "2026-01-01 00:00:00.000 [I] [GENERAL] [ThreadID=7f0000000000] a line of an old log\n";
    const size_t target = 6u * 1024u * 1024u - 4096u;
    std::string content;
    while (content.size() + line.size() <= target) content += line;
    for (int n = 0; n < 5; ++n) {
        const std::string path = directory + "/pr_log" + std::to_string(n) + ".txt";
        FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
            std::fprintf(stderr, "log_flood: cannot write %s\n", path.c_str());
            if (file != nullptr) std::fclose(file);
            return 1;
        }
        std::fclose(file);
    }
    std::printf("wrote 5 log files of %zu bytes into %s\n", content.size(), directory.c_str());
    return 0;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now().time_since_epoch()).count();
}

prp_accumulator_alloc_t heap() {
    prp_accumulator_alloc_t a{};
    a.alloc = [](void *, size_t size) { return std::malloc(size); };
    a.free = [](void *, void *block) { std::free(block); };
    return a;
}

// One client in storage of its own.
struct client_box {
    alignas(max_align_t) uint8_t storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_t *client = nullptr;
};

bool connect(client_box &box, const std::string &url, prp_client_stream_callback_t on_stream, void *user) {
    prp_client_config_t config{};
    std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    config.version_major = 1;
    config.stream_callback = on_stream;
    config.stream_user = user;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (prp_client_create(&box.client, box.storage, sizeof box.storage, &config, logging_setup{}, heap(), nullptr,
                              nullptr) == PRP_ERROR_ENUM_NO_ERROR)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Connects a test client, trying for some 10 s while the runtime is still starting.
void connect_patiently(prp_test::prp_client &client, const std::string &url) {
    for (int attempt = 0; attempt < 50 && !client.connect(url); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// What the witness saw in one phase.
struct witness_tally {
    std::mutex mutex;
    std::vector<int64_t> read_us;
    uint64_t read_failures = 0;
    uint64_t gaze = 0;
    uint64_t missing = 0;
    int64_t longest_gap_us = 0;
    int64_t last_arrival_us = 0;
    int64_t last_device_us = 0;
    int64_t period_us = 833;
    // The witness's connection failed (its subscription channel or a read): it does not connect
    // again, so the run ends there. Set by the pump and the reading thread, without the mutex.
    std::atomic<bool> lost{false};

    // Said at once, the first time: the clients of the flood may take their time-outs to end.
    void lose(prp_error_enum_t e) {
        if (!lost.exchange(true))
            std::fprintf(stderr, "log_flood: the witness lost the device (%s); no phase runs after this one\n",
                         string_from_prp_error_enum(e));
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        read_us.clear();
        read_failures = gaze = missing = 0;
        longest_gap_us = 0;
        last_arrival_us = last_device_us = 0;
    }
};

void on_gaze(uint32_t stream, const void *package, void *user) {
    if (stream != PRP_STREAM_ENUM_GAZE_POINT) return;
    auto &t = *static_cast<witness_tally *>(user);
    const int64_t device_us = static_cast<const prp_stream_gaze_point_t *>(package)->timestamp_us;
    const int64_t now = now_us();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.last_arrival_us != 0) t.longest_gap_us = std::max(t.longest_gap_us, now - t.last_arrival_us);
    if (t.last_device_us != 0) {
        const int64_t step = device_us - t.last_device_us;
        if (step > t.period_us + t.period_us / 2) t.missing += uint64_t((step + t.period_us / 2) / t.period_us - 1);
    }
    t.last_arrival_us = now;
    t.last_device_us = device_us;
    ++t.gaze;
}

int64_t percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

struct flood {
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> retrievals{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> refused{0}; // answered not available: the user had its share waiting
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> dropped{0}; // non-readers the runtime dropped
    std::atomic<uint64_t> slow_whole{0};    // answers slow readers got whole
    std::atomic<uint64_t> slow_given_up{0}; // answers the runtime gave up on a slow reader
    std::atomic<uint64_t> slow_chunks{0};   // reads of at most 4 KiB by slow readers
    std::atomic<uint64_t> reads{0};         // answered reads of the readers
    std::atomic<uint64_t> piped{0};         // property reads the pipeliners sent
    std::atomic<uint64_t> piped_dropped{0}; // pipeliners the runtime dropped
    std::atomic<uint64_t> sets{0};          // display-area sets answered without error
    std::atomic<uint64_t> sets_refused{0};  // answered with an error
    std::atomic<uint64_t> exchanges{0};     // clock exchanges answered without error
};

// What the turn witnesses saw in one phase: the pipelining client's answers and longest wait for
// one, and the retrieval-and-read client's pairs and longest wait for its read after the
// retrieval's answer came (and from when it was sent).
struct turn_tally {
    std::mutex mutex;
    uint64_t answers = 0;
    int64_t longest_wait_us = 0;
    uint64_t pairs = 0;
    int64_t longest_read_after_us = 0;
    int64_t longest_read_us = 0;
    uint64_t failures = 0;
    std::atomic<bool> stopping{false};
    // What is waiting now (sent or answered at, 0: nothing), so a wait still open at a phase's end
    // counts too: the oldest read of the pipelining client, the pair sent, its retrieval answered.
    std::atomic<int64_t> oldest_sent_us{0};
    std::atomic<int64_t> pair_sent_us{0};
    std::atomic<int64_t> retrieved_us{0};

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        answers = pairs = failures = 0;
        longest_wait_us = longest_read_after_us = longest_read_us = 0;
    }
};

// Keeps 4 property reads in flight, each answer waited for in turn; the wait counts from the
// read's sending.
void pipelined_witness(const std::string &url, turn_tally *t) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    std::deque<std::pair<uint32_t, int64_t>> in_flight;
    while (!t->stopping) {
        while (in_flight.size() < 4) {
            const uint32_t id = client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
            if (id == 0) break;
            in_flight.emplace_back(id, now_us());
        }
        if (in_flight.empty()) return;
        t->oldest_sent_us = in_flight.front().second;
        const auto answer = client.wait_response(in_flight.front().first);
        const int64_t waited = now_us() - in_flight.front().second;
        in_flight.pop_front();
        std::lock_guard<std::mutex> lock(t->mutex);
        if (!answer) {
            ++t->failures;
            return;
        }
        ++t->answers;
        t->longest_wait_us = std::max(t->longest_wait_us, waited);
    }
}

// Sends a log retrieval and a property read together, waits for both, and again.
void retrieval_and_read(const std::string &url, turn_tally *t) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    while (!t->stopping) {
        const int64_t sent = now_us();
        t->pair_sent_us = sent;
        const uint32_t logs = client.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
        const uint32_t read = client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
        const bool retrieved = logs != 0 && client.wait_response(logs).has_value();
        const int64_t retrieved_at = now_us();
        t->retrieved_us = retrieved_at;
        const bool answered = retrieved && read != 0 && client.wait_response(read).has_value();
        const int64_t read_at = now_us();
        t->pair_sent_us = 0;
        t->retrieved_us = 0;
        std::lock_guard<std::mutex> lock(t->mutex);
        if (!answered) {
            ++t->failures;
            return;
        }
        ++t->pairs;
        t->longest_read_after_us = std::max(t->longest_read_after_us, read_at - retrieved_at);
        t->longest_read_us = std::max(t->longest_read_us, read_at - sent);
    }
}

uint64_t log_bytes(const prp_message_t &response) {
    uint64_t total = 0;
    const auto &logs = response.command_response.response.logs_retrieve;
    for (uint32_t i = 0; i < logs.file_count && i < PRP_MAX_LOG_FILES; ++i) total += logs.files[i].data.size;
    return total;
}

// Runs `session` on a new connection pair, again and again while the flood runs: each session
// ends when the runtime drops its client (or the flood stops), and the next connects anew.
template <typename Session>
void while_flooding(const std::string &url, int timeout_ms, flood *f, Session session) {
    while (!f->stopping) {
        if (!f->running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        prp_test::prp_client client(timeout_ms);
        if (!client.connect(url)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        session(client);
    }
}

// A non-reader asks and never reads its command connection; the runtime gives up writing to it
// and drops its pair (seen on the subscription connection), and it comes back.
void non_reader(const std::string &url, int pipeline, flood *f) {
    while_flooding(url, 60000, f, [&](prp_test::prp_client &client) {
        for (int i = 0; i < pipeline; ++i) client.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
        if (client.subscription_closed()) ++f->dropped;
    });
}

// A pipeliner sends property reads, a frame at a time, for as long as its socket takes them
// and never reads; a send that the runtime's pause holds past its deadline is tried again (a
// frame goes whole or not at all). Dropped, it connects again.
void pipeliner(const std::string &url, flood *f) {
    const prp_message_t read = prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    while_flooding(url, 60000, f, [&](prp_test::prp_client &client) {
        while (!f->stopping) {
            if (client.send(read) != 0) {
                ++f->piped;
                continue;
            }
            client.set_timeout(0);
            const bool dropped = client.subscription_closed();
            client.set_timeout(60000);
            if (dropped) {
                ++f->piped_dropped;
                return;
            }
        }
    });
}

// A slow reader asks for the logs and reads the answer `bytes` at a time (in reads of at most
// 4 KiB), `every_s` seconds apart, then asks again; given up, it connects again. The runtime's
// giving up shows on the subscription connection, which it closes with the pair, long before the
// reader would have taken what its command connection still holds.
void slow_reader(const std::string &url, double bytes, double every_s, flood *f) {
    const int per_turn = std::max(1, int(bytes / 4096));
    const int timeout_ms = int(every_s * 1000) + 10000;
    while_flooding(url, timeout_ms, f, [&](prp_test::prp_client &client) {
        while (!f->stopping) {
            const uint32_t id = client.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
            int chunks = 0;
            bool dropped = false;
            const auto answer = client.read_response_chunkwise(id, [&] {
                ++f->slow_chunks;
                if (++chunks % per_turn != 0) return !f->stopping.load();
                client.set_timeout(0);
                dropped = client.subscription_closed();
                client.set_timeout(timeout_ms);
                if (dropped) return false;
                const auto until = clock_type::now() + std::chrono::microseconds(int64_t(every_s * 1e6));
                while (clock_type::now() < until) {
                    if (f->stopping) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return true;
            });
            if (f->stopping) return;
            if (!answer || answer->message.command_response.error != PRP_ERROR_ENUM_NO_ERROR) {
                ++f->slow_given_up;
                return;
            }
            ++f->slow_whole;
        }
    });
}

// A client keeps `pipeline` copies of `request` in flight on its own connection pair while the
// flood runs, answers matched by transaction id, so it can ask as hard as the runtime lets one
// client; `tally` counts each answer (none: it did not come), false to end.
template <typename Tally>
void keep_in_flight(const std::string &url, int pipeline, const prp_message_t &request, flood *f, Tally tally) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    std::deque<uint32_t> in_flight;
    while (!f->stopping) {
        if (!f->running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        while (int(in_flight.size()) < pipeline) {
            const uint32_t id = client.send(request);
            if (id == 0) break;
            in_flight.push_back(id);
        }
        if (in_flight.empty()) {
            ++f->failures;
            return;
        }
        const auto answer = client.wait_response(in_flight.front());
        in_flight.pop_front();
        if (!tally(answer)) return;
    }
}

// A retriever asks for the logs over and over.
void retriever(const std::string &url, int pipeline, flood *f) {
    keep_in_flight(url, pipeline, prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE), f,
                   [f](const std::optional<prp_test::received> &answer) {
                       if (answer && answer->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR) {
                           ++f->retrievals;
                           f->bytes += log_bytes(answer->message);
                       } else if (answer && answer->message.command_response.error == PRP_ERROR_ENUM_NOT_AVAILABLE) {
                           ++f->refused;
                       } else {
                           ++f->failures;
                       }
                       return true;
                   });
}

// A reader reads a property over and over, its next read `every_ms` after the last (0: at once).
void reader(const std::string &url, int pipeline, double every_ms, flood *f) {
    const auto every = std::chrono::microseconds(int64_t(every_ms * 1000));
    auto next = clock_type::now();
    keep_in_flight(url, pipeline, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME), f,
                   [f, every, &next](const std::optional<prp_test::received> &answer) {
                       if (!answer) {
                           ++f->failures;
                           return false;
                       }
                       ++f->reads;
                       if (every.count() > 0) {
                           next = std::max(next + every, clock_type::now() - every); // late: no burst after
                           std::this_thread::sleep_until(next);
                       }
                       return true;
                   });
}

// A setter sets the display area over and over to the value it read first, or, `changing`, to
// a value a little different each time; one set in flight.
void setter(const std::string &url, bool changing, flood *f) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    const auto first = client.property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA);
    if (!first || first->message.property_get_response.error != PRP_ERROR_ENUM_NO_ERROR) {
        ++f->failures;
        return;
    }
    prp_message_t set;
    prp_init_message(&set);
    set.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
    set.property_set_request.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    set.property_set_request.value = first->message.property_get_response.value;
    prp_type_display_area_t &area = set.property_set_request.value.display_area;
    const float x = area.top_left[0];
    for (uint32_t n = 0; !f->stopping; ++n) {
        if (!f->running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (changing) area.top_left[0] = x + 0.001f * float(n % 1000 + 1);
        const auto answer = client.request(set);
        if (!answer) {
            ++f->failures;
            return;
        }
        ++(answer->message.property_set_response.error == PRP_ERROR_ENUM_NO_ERROR ? f->sets : f->sets_refused);
    }
}

// An exchanger makes clock exchanges over and over, the next sent once the last was answered.
void exchanger(const std::string &url, flood *f) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    while (!f->stopping) {
        if (!f->running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto answer = client.timesync();
        if (!answer) {
            ++f->failures;
            return;
        }
        if (answer->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR) ++f->exchanges;
    }
}

// Starts a calibration and leaves without stopping it.
int calibration_leave(const std::string &url) {
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    const auto answer = client.command(PRP_COMMAND_ENUM_CALIBRATION_START);
    const prp_error_enum_t e = answer ? answer->message.command_response.error : PRP_ERROR_ENUM_CONNECTION_FAILED;
    std::printf("calibration start: %s; leaving without stopping it\n", string_from_prp_error_enum(e));
    return e == PRP_ERROR_ENUM_NO_ERROR ? 0 : 1;
}

// Tries to start a calibration every 5 ms until one starts or `seconds` pass.
int calibration_start(const std::string &url, double seconds) {
    const int64_t began = now_us();
    prp_test::prp_client client(60000);
    connect_patiently(client, url);
    const int64_t start = now_us();
    const int64_t end = start + int64_t(seconds * 1e6);
    uint64_t refused = 0;
    prp_error_enum_t last = PRP_ERROR_ENUM_NO_ERROR;
    while (now_us() < end) {
        const auto answer = client.command(PRP_COMMAND_ENUM_CALIBRATION_START);
        last = answer ? answer->message.command_response.error : PRP_ERROR_ENUM_CONNECTION_FAILED;
        if (last == PRP_ERROR_ENUM_NO_ERROR) {
            std::printf("calibration started after %.1f ms (connect %.1f ms), %llu starts refused before\n",
                        double(now_us() - start) / 1000, double(start - began) / 1000,
                        static_cast<unsigned long long>(refused));
            client.command(PRP_COMMAND_ENUM_CALIBRATION_STOP);
            return 0;
        }
        if (!answer) break;
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("calibration start refused for %.1f s (connect %.1f ms), %llu starts refused, the last: %s\n",
                double(now_us() - start) / 1e6, double(start - began) / 1000, static_cast<unsigned long long>(refused),
                string_from_prp_error_enum(last));
    return 1;
}

void on_property(const prp_property_union_t *, void *) {}

// New clients connecting while a phase runs: how long each open and device connect took.
struct newcomer_tally {
    std::mutex mutex;
    std::vector<int64_t> connect_us;
    uint64_t failed = 0;
    std::atomic<bool> active{false};
    std::atomic<bool> stopping{false};

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        connect_us.clear();
        failed = 0;
    }
};

void newcomers(const std::string &url, double every_ms, newcomer_tally *n) {
    while (!n->stopping) {
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(every_ms * 1000)));
        if (!n->active) continue;
        prp_test::prp_client client(60000);
        const int64_t before = now_us();
        const bool connected = client.connect(url);
        const int64_t took = now_us() - before;
        std::lock_guard<std::mutex> lock(n->mutex);
        if (connected) {
            n->connect_us.push_back(took);
        } else {
            ++n->failed;
        }
    }
}

// Runs one phase: the witness reads a property every `read_every_ms` while its gaze is tallied.
void phase(const char *name, prp_client_t *witness, witness_tally &t, flood &f, newcomer_tally &n, turn_tally &turns,
           const options &o, double seconds) {
    t.reset();
    n.reset();
    turns.reset();
    n.active = true;
    const uint64_t retrievals_before = f.retrievals, failures_before = f.failures, bytes_before = f.bytes,
                   dropped_before = f.dropped, refused_before = f.refused, slow_whole_before = f.slow_whole,
                   slow_given_up_before = f.slow_given_up, slow_chunks_before = f.slow_chunks, reads_before = f.reads,
                   piped_before = f.piped, piped_dropped_before = f.piped_dropped, sets_before = f.sets,
                   sets_refused_before = f.sets_refused, exchanges_before = f.exchanges;
    const int64_t start = now_us();
    const int64_t end = start + int64_t(seconds * 1e6);
    const int64_t every = int64_t(o.read_every_ms * 1000);
    for (int64_t next = start; now_us() < end; next += every) {
        const int64_t wait = next - now_us();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        const int64_t before = now_us();
        const prp_error_enum_t e = prp_client_property_get(witness, PRP_PROPERTY_ENUM_DISPLAY_AREA, on_property, nullptr);
        const int64_t took = now_us() - before;
        std::lock_guard<std::mutex> lock(t.mutex);
        t.read_us.push_back(took);
        if (e != PRP_ERROR_ENUM_NO_ERROR) ++t.read_failures;
        if (e == PRP_ERROR_ENUM_CONNECTION_FAILED || e == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER) t.lose(e);
        if (t.lost) break; // the witness connects no more: the rest of the phase is no measurement
        if (now_us() > next + every) next = now_us() - every; // a late read does not make a burst
    }
    n.active = false;
    const double elapsed = double(now_us() - start) / 1e6;
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto over_5s = std::count_if(t.read_us.begin(), t.read_us.end(), [](int64_t us) { return us > 5000000; });
    // The gap still open at the end counts too.
    const int64_t open_gap = t.last_arrival_us != 0 ? now_us() - t.last_arrival_us : int64_t(elapsed * 1e6);
    std::printf("%-9s reads %5zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  >5s %3ld  failed %3llu | gaze %6llu  "
                "longest gap %8.2f ms  missing %6llu | retrievals %4llu (%6.1f MB/s) refused %llu failed %llu, "
                "non-readers dropped %llu\n",
                name, t.read_us.size(), double(percentile(t.read_us, 0.5)) / 1000,
                double(percentile(t.read_us, 0.99)) / 1000,
                double(t.read_us.empty() ? 0 : *std::max_element(t.read_us.begin(), t.read_us.end())) / 1000,
                long(over_5s), static_cast<unsigned long long>(t.read_failures), static_cast<unsigned long long>(t.gaze),
                double(std::max(t.longest_gap_us, open_gap)) / 1000, static_cast<unsigned long long>(t.missing),
                static_cast<unsigned long long>(f.retrievals - retrievals_before),
                double(f.bytes - bytes_before) / 1e6 / elapsed,
                static_cast<unsigned long long>(f.refused - refused_before),
                static_cast<unsigned long long>(f.failures - failures_before),
                static_cast<unsigned long long>(f.dropped - dropped_before));
    if (o.slow_readers > 0)
        std::printf("%-9s slow readers: answers whole %llu, given up %llu, read at most %.1f MB (%.0f KiB/s)\n", name,
                    static_cast<unsigned long long>(f.slow_whole - slow_whole_before),
                    static_cast<unsigned long long>(f.slow_given_up - slow_given_up_before),
                    double(f.slow_chunks - slow_chunks_before) * 4096 / 1e6,
                    double(f.slow_chunks - slow_chunks_before) * 4 / elapsed);
    if (o.readers > 0)
        std::printf("%-9s readers: reads answered %llu (%.0f a second)\n", name,
                    static_cast<unsigned long long>(f.reads - reads_before), double(f.reads - reads_before) / elapsed);
    if (o.setters > 0)
        std::printf("%-9s setters: display-area sets answered %llu (%.0f a second), refused %llu\n", name,
                    static_cast<unsigned long long>(f.sets - sets_before), double(f.sets - sets_before) / elapsed,
                    static_cast<unsigned long long>(f.sets_refused - sets_refused_before));
    if (o.exchangers > 0)
        std::printf("%-9s exchangers: clock exchanges answered %llu (%.0f a second)\n", name,
                    static_cast<unsigned long long>(f.exchanges - exchanges_before),
                    double(f.exchanges - exchanges_before) / elapsed);
    if (o.turn_witnesses) {
        std::lock_guard<std::mutex> turn_lock(turns.mutex);
        const int64_t now = now_us();
        const auto open = [now](int64_t since) { return since != 0 ? now - since : 0; };
        turns.longest_wait_us = std::max(turns.longest_wait_us, open(turns.oldest_sent_us));
        turns.longest_read_after_us = std::max(turns.longest_read_after_us, open(turns.retrieved_us));
        turns.longest_read_us = std::max(turns.longest_read_us, open(turns.pair_sent_us));
        std::printf("%-9s turns: 4 in flight: answers %llu, longest wait %8.2f ms | retrieval and read: pairs %llu, "
                    "longest read after the retrieval's answer %8.2f ms (from sending %8.2f ms) | failed %llu\n",
                    name, static_cast<unsigned long long>(turns.answers), double(turns.longest_wait_us) / 1000,
                    static_cast<unsigned long long>(turns.pairs), double(turns.longest_read_after_us) / 1000,
                    double(turns.longest_read_us) / 1000, static_cast<unsigned long long>(turns.failures));
    }
    if (o.pipeliners > 0)
        std::printf("%-9s pipeliners: reads sent %llu, dropped %llu\n", name,
                    static_cast<unsigned long long>(f.piped - piped_before),
                    static_cast<unsigned long long>(f.piped_dropped - piped_dropped_before));
    if (o.newcomer_every_ms > 0) {
        std::lock_guard<std::mutex> newcomer_lock(n.mutex);
        const int64_t longest = n.connect_us.empty() ? 0 : *std::max_element(n.connect_us.begin(), n.connect_us.end());
        std::printf("%-9s newcomers connected %4zu  p99 %8.2f ms  max %8.2f ms  failed %llu\n", name,
                    n.connect_us.size(), double(percentile(n.connect_us, 0.99)) / 1000, double(longest) / 1000,
                    static_cast<unsigned long long>(n.failed));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    options o;
    const int parsed = parse(argc, argv, &o);
    if (parsed != 0) return parsed == 2 ? 0 : 2;
    if (!o.make_logs.empty()) return make_logs(o.make_logs);
    signal(SIGPIPE, SIG_IGN);
    if (o.calibration_leave) return calibration_leave(o.url);
    if (o.calibration_start_s > 0) return calibration_start(o.url, o.calibration_start_s);

    witness_tally tally;
    tally.period_us = int64_t(1e6 / o.rate_hz);
    auto witness = std::make_unique<client_box>();
    if (!connect(*witness, o.url, on_gaze, &tally) ||
        prp_client_stream_start(witness->client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR) {
        std::fprintf(stderr, "log_flood: the witness cannot connect to %s and subscribe to gaze\n", o.url.c_str());
        return 1;
    }
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        while (pumping) {
            if (transport_wait_object_t *object = prp_client_acquire_wait_object(witness->client)) {
                int ready = 0;
                transport_wait(&object, 1, 10000, &ready);
                prp_client_release_wait_object(witness->client);
            }
            if (const prp_error_enum_t e = prp_client_process_subscriptions(witness->client);
                e != PRP_ERROR_ENUM_NO_ERROR) {
                tally.lose(e);
                break;
            }
        }
    });

    flood f;
    newcomer_tally arrivals;
    std::thread arriving;
    if (o.newcomer_every_ms > 0) arriving = std::thread(newcomers, o.url, o.newcomer_every_ms, &arrivals);
    std::vector<std::thread> retrievers;
    for (int i = 0; i < o.retrievers; ++i) {
        if (i < o.non_readers)
            retrievers.emplace_back(non_reader, o.url, o.pipeline, &f);
        else
            retrievers.emplace_back(retriever, o.url, o.pipeline, &f);
    }
    for (int i = 0; i < o.slow_readers; ++i) retrievers.emplace_back(slow_reader, o.url, o.slow_bytes, o.slow_every_s, &f);
    for (int i = 0; i < o.pipeliners; ++i) retrievers.emplace_back(pipeliner, o.url, &f);
    for (int i = 0; i < o.readers; ++i) retrievers.emplace_back(reader, o.url, o.pipeline, o.reader_every_ms, &f);
    for (int i = 0; i < o.setters; ++i) retrievers.emplace_back(setter, o.url, o.changing, &f);
    for (int i = 0; i < o.exchangers; ++i) retrievers.emplace_back(exchanger, o.url, &f);
    turn_tally turns;
    std::vector<std::thread> turn_witnesses;
    if (o.turn_witnesses) {
        turn_witnesses.emplace_back(pipelined_witness, o.url, &turns);
        turn_witnesses.emplace_back(retrieval_and_read, o.url, &turns);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    phase("alone", witness->client, tally, f, arrivals, turns, o, o.seconds);
    f.running = true;
    char name[32];
    std::snprintf(name, sizeof name, "flood %dx%d", o.retrievers, o.pipeline);
    if (o.slow_readers > 0) std::snprintf(name, sizeof name, "%d+%dslow", o.retrievers, o.slow_readers);
    if (o.non_readers > 0) std::snprintf(name, sizeof name, "%d+%dnr x%d", o.retrievers - o.non_readers, o.non_readers, o.pipeline);
    if (o.readers > 0) std::snprintf(name, sizeof name, "%d+%dr x%d", o.retrievers, o.readers, o.pipeline);
    if (o.pipeliners > 0) std::snprintf(name, sizeof name, "%d+%dpipe", o.retrievers, o.pipeliners);
    if (o.setters > 0) std::snprintf(name, sizeof name, "%d+%dset%s", o.retrievers, o.setters, o.changing ? "~" : "=");
    if (o.exchangers > 0) std::snprintf(name, sizeof name, "%d+%dsync", o.retrievers, o.exchangers);
    const size_t named = std::strlen(name);
    for (int round = 1; round <= o.rounds && !tally.lost; ++round) {
        if (o.rounds > 1) std::snprintf(name + named, sizeof name - named, " #%d", round);
        phase(name, witness->client, tally, f, arrivals, turns, o, o.flood_seconds > 0 ? o.flood_seconds : o.seconds);
    }
    f.stopping = true;
    turns.stopping = true;
    for (auto &t : turn_witnesses) t.join();
    arrivals.stopping = true;
    for (auto &t : retrievers) t.join();
    if (arriving.joinable()) arriving.join();
    pumping = false;
    pump.join();
    // A witness that lost the device measured nothing from then on: the run failed.
    if (tally.lost) {
        prp_client_destroy(witness->client);
        return 1;
    }
    prp_client_stream_stop(witness->client, PRP_STREAM_ENUM_GAZE_POINT);
    prp_client_destroy(witness->client);
    return 0;
}
