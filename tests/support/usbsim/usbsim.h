// Simulated USB trackers in a umockdev testbed: sysfs records, hot-plug uevents, usbdevfs answers.
//
// The process must run under umockdev-wrapper (or the preload), and `testbed::create` must come
// before any code opens a udev monitor. Each plugged device gets a fresh device node (a FIFO kept
// full, so that poll shows POLLOUT exactly when a URB is reapable) with an ioctl handler that
// runs on umockdev's worker thread and answers every request at once (it never parks a reap).
// Operational mode speaks the channel protocol (vendor requests, 8-byte frames on bulk 5/0x83),
// upgrade mode the download state machine; hot-plug and re-enumeration run on a device thread.
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbsim {

class testbed {
public:
    // Null when the process does not run in a mock environment.
    static std::unique_ptr<testbed> create();
    ~testbed();
    testbed(const testbed &) = delete;
    testbed &operator=(const testbed &) = delete;

    std::string root() const { return root_; }
    // Waits until `count` monitor sockets are bound, so that uevents are not lost.
    bool wait_monitor(int timeout_ms, int count = 1);
    // A device with no usbdevfs behind it (for filter tests); a null serial leaves the attribute out.
    std::string add_plain(uint16_t vendor, uint16_t product, const char *serial);
    void remove(const std::string &syspath);   // "remove" uevent, then the sysfs entry

    // For devices: testbed calls are serialised here.
    UMockdevTestbed *raw() { return tb_; }
    std::mutex &lock() { return lock_; }
    int next_devnum();
    std::string add_usb(uint16_t vendor, uint16_t product, const char *serial, int devnum);

    // Gives each tracker node plugged from now on to `group`, read and write, as the trackers'
    // udev rule does on a machine, lets other users into the testbed and the group make its
    // hot-plug event sockets there: a runtime run as the service user then reaches the trackers
    // and sees them come and go. False when the testbed cannot be opened up.
    bool give_nodes_to(gid_t group);
    // A device's node (and its ioctl socket) was made; called with the testbed's lock held,
    // before the device's "add" event goes out.
    void node_made(const std::string &devnode);

private:
    testbed() = default;
    UMockdevTestbed *tb_ = nullptr;
    std::string root_;
    std::string hub_;   // root hub: its events follow removals
    std::mutex lock_;
    int devnum_ = 1;
    gid_t node_group_ = gid_t(-1);
};

class device;

// What a simulated device keeps of its IN traffic for a host that does not read, as a device's
// FIFO does: past this many bytes it drops image rows; past the second, other stream rows too
// (a few seconds of gaze at 1,200 Hz: a host held back that long loses it). Answers it keeps.
constexpr size_t in_backlog_bytes = 1u << 20;
constexpr size_t in_backlog_rows_bytes = 4u << 20;

// What an IN frame is to a device whose backlog is full.
enum class in_frame : uint8_t {
    kept,        // an answer, a notification, anything that is not a whole stream row
    row,         // one stream row: dropped when no image row is queued
    image_row,   // one image row: dropped first
};

// Sees the bytes of each bulk IN transfer as the host reaps it: `endpoint` and the `length`
// bytes delivered. Runs on the ioctl handler's thread with the device's lock held, so it must
// not call back into the device. A benchmark reads its clock here: from the reap on, every host
// runs its own code.
typedef void (*reap_observer_fn)(void *user, uint8_t endpoint, const uint8_t *bytes, size_t length);

// A pause point: sees each usbdevfs request number as the handler takes it up, before it reads
// the request's memory or touches the device. Runs on the handler's thread with no lock held,
// and may block to hold the request there (a test that kills the host meanwhile).
using request_gate = std::function<void(unsigned long request)>;

// Device side of the logical channels; called without the device lock held, on the ioctl
// handler's thread. Output goes back through device::send_frame.
struct channel_backend {
    virtual ~channel_backend() = default;
    virtual void on_open(device &dev, uint32_t channel) {}
    virtual void on_data(device &dev, uint32_t channel, const uint8_t *bytes, size_t length) = 0;
    virtual void on_close(device &dev, uint32_t channel) {}
};

// Echoes every payload back on the channel it came from.
struct echo_backend : channel_backend {
    void on_data(device &dev, uint32_t channel, const uint8_t *bytes, size_t length) override;
};

// What a tracker does at the leave-upgrade request after it refused the image it was sent.
enum class refusal {
    stay,                  // answers and stays in upgrade mode
    restart_upgrade,       // re-enumerates in upgrade mode again
    restart_operational,   // re-enumerates operational with the firmware it had
};

struct device_config {
    uint16_t vendor = 0x3A7C;
    uint16_t product_operational = 0x0120;
    uint16_t product_upgrade = 0x0102;
    std::string serial = "KX9Q1SIM0001";
    std::string version = "1.0.0-sim";
    bool upgrade_mode = false;       // plug in upgrade mode
    bool ctrl1_clock = true;         // answer the single-request clock read
    uint8_t dfu_initial_status = 0;  // first GETSTATUS answers
    uint8_t dfu_initial_state = 2;
    int manifest_busy_polls = 1;     // GETSTATUS polls answered "busy" before "manifest"
    int64_t busy_progress = -1;      // progress count of a "busy" answer; -1: half the package
    refusal on_refused = refusal::stay;
    bool leave_drops_off = false;    // a taken image: restarts at the leave request before answering it
    uint64_t clock_offset_us = 1000000;
    // Queued IN bytes fill each transfer up to its length, as a busy device packs its frames;
    // off, every queued chunk completes a transfer of its own (tests that place boundaries).
    bool pack_in = false;
};

struct control_record {
    uint8_t request_type, request;
    uint16_t value, index, length;
};

class device {
public:
    device(testbed &tb, device_config config, channel_backend *backend = nullptr);
    ~device();
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    void plug();
    void unplug();   // pending URBs fail, later requests get ENODEV, then the remove uevent
    bool plugged();
    bool upgrade_mode();
    std::string version();
    std::string devnode();
    const device_config &config() const { return config_; }
    int plug_count();

    // Device to host: one bulk IN transfer of raw bytes (split when longer than the URB).
    void send_in(const void *bytes, size_t length);
    // One channel frame {mask, 8 + length} in one transfer.
    void send_frame(uint32_t mask, const void *bytes, size_t length, in_frame what = in_frame::kept);
    // Producer asked for more IN bytes whenever a URB waits and nothing is queued (benchmarks).
    void set_in_source(std::function<size_t(uint8_t *buffer, size_t capacity)> source);
    uint64_t clock_us();
    // Replaces the device's own clock (for example with a simulated core's).
    void set_clock(std::function<uint64_t()> clock);
    // Null `fn`: no observer (the default).
    void set_reap_observer(reap_observer_fn fn, void *user);
    // An empty gate: none (the default).
    void set_request_gate(request_gate gate);
    // Answers every control request `delay` late, as a slow or busy device does; its clock is
    // read when the request arrives, and other descriptors' requests go on meanwhile. umockdev
    // answers one descriptor's requests in turn, so the same descriptor's next request waits
    // (sim_rig makes its delay in the host instead: usbsim_late_control.c). Zero: at once.
    void set_control_delay(std::chrono::milliseconds delay);

    // What the host did.
    std::vector<control_record> controls();
    std::vector<size_t> bulk_out_sizes(uint8_t endpoint);
    std::vector<uint8_t> received_image();
    std::vector<uint32_t> open_channels();
    int submitted_urbs();
    // Stream frames dropped so far because the host did not read (see in_backlog_bytes), and
    // how many of them were image rows.
    uint64_t dropped_frames();
    uint64_t dropped_images();

    // Fault switches.
    void fail_requests(uint8_t request, bool fail);   // stall a vendor request number
    void fail_bulk_out(bool fail);
    void fail_claim(bool fail);   // CLAIMINTERFACE answers EBUSY
    // Refuses every image at the leave-upgrade request, sound or not, as one whose sum fails, and
    // then does `then` (for the images it refuses by this switch; config().on_refused stays for
    // the others). A switch of the device, kept across its re-enumerations.
    void refuse_images(bool refuse, refusal then = refusal::stay);
    // Whether the switch is on, and what the tracker then does in `then` (when not null).
    bool refuses_images(refusal *then = nullptr);
    // The next `count` open-channel requests stall, as a tracker that is not ready yet refuses
    // them: a host's connection fails at the tracker's arrival.
    void fail_channel_opens(int count);
    // A host that goes away without closing its channels (killed) leaves them open here and
    // what was queued for it stays queued, as a tracker never hears of it: the next host reads
    // it first. Off (the default), the device forgets that host's channels and queued bytes.
    void keep_for_gone_hosts(bool keep);
    int claim_calls();

    // Waits for a condition polled every 2 ms.
    bool wait_until(const std::function<bool()> &condition, int timeout_ms);
    void wait_idle();   // deferred hot-plug actions have run

    struct node;     // one plug: device node, FIFO, URB queues
    struct handler_access;

private:
    friend struct handler_access;
    void defer(std::function<void()> action);
    void plug_locked_mode(bool upgrade);
    void unplug_now();
    void reenumerate(bool upgrade);
    void action_thread();
    void deliver_locked(node &n);
    void queue_in_locked(node &n, const uint8_t *bytes, size_t length, in_frame what);
    void trim_backlog_locked(node &n);

    testbed &tb_;
    device_config config_;
    channel_backend *backend_;
    std::unique_ptr<echo_backend> echo_;

    // Guards everything below and every node's state. Lock order: the testbed's lock, then this
    // one; channel backends and hot-plug actions run with neither held.
    std::mutex lock_;
    std::vector<std::unique_ptr<node>> nodes_;   // kept until destruction: hosts may hold old fds
    node *current_ = nullptr;
    std::string syspath_;
    bool upgrade_ = false;
    std::string version_;
    int plugs_ = 0;
    std::vector<control_record> controls_;
    std::vector<std::vector<size_t>> bulk_sizes_ = std::vector<std::vector<size_t>>(16);
    std::vector<uint8_t> out_stream_;   // channel frames not yet complete
    bool channel_open_[12] = {};
    std::vector<uint8_t> fail_request_ = std::vector<uint8_t>(256);
    bool fail_bulk_ = false;
    bool fail_claim_ = false;
    bool refuse_images_ = false;
    refusal refused_then_ = refusal::stay;
    int fail_opens_ = 0;
    bool keep_for_gone_ = false;
    int claim_calls_ = 0;
    uint64_t dropped_frames_ = 0;
    uint64_t dropped_images_ = 0;
    std::function<size_t(uint8_t *, size_t)> source_;
    std::function<uint64_t()> clock_;
    request_gate gate();
    std::chrono::milliseconds control_delay();
    reap_observer_fn reap_observer_ = nullptr;
    request_gate gate_;
    std::chrono::milliseconds control_delay_{0};
    void *reap_observer_user_ = nullptr;
    // Download state.
    uint8_t dfu_status_ = 0, dfu_state_ = 2;
    uint16_t dfu_type_ = 0;   // wValue of the image header's DNLOAD
    bool dfu_first_status_ = true;
    std::vector<uint8_t> image_header_, image_;
    uint32_t image_size_ = 0;
    bool image_complete_ = false;
    int busy_polls_left_ = 0;
    std::string new_version_;

    std::mutex action_lock_;
    std::condition_variable action_cv_;
    std::deque<std::function<void()>> actions_;
    bool action_busy_ = false;
    bool stopping_ = false;
    std::thread action_thread_;
};

// The synthetic firmware package: a 24-byte header {"QVFW", u32 image size, u32 FNV-1a of the
// image, u32 version length, 8 zero bytes} and an image that starts with the version text.
std::vector<uint8_t> build_package(const std::string &version, size_t total_size);
// The same package with one image byte changed after the sum was taken: the tracker refuses it.
std::vector<uint8_t> build_refused_package(const std::string &version, size_t total_size);
// True when header and image agree; `version` receives the text.
bool verify_package(const std::vector<uint8_t> &header, const std::vector<uint8_t> &image, std::string *version);

}  // namespace usbsim

#endif
