// Simulated tracker: plug, unplug and re-enumeration, device-to-host data, observations.
#include "tests/support/usbsim/usbsim_bytes.h"
#include "tests/support/usbsim/usbsim_node.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbsim {

namespace {
constexpr size_t k_page = 4096;

uint64_t now_us() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}
uint64_t g_epoch = now_us();
}  // namespace

// Keeps n.ready in step with whether completed URBs wait to be reaped. When the first completion
// appears it reads one page out of the full FIFO, and when the last is gone it writes one page
// back. The flag flips only if a whole page moved, so a short read or write leaves it unchanged
// and the next call tries again.
void update_ready(device::node &n) {
    uint8_t page[k_page] = {};
    bool want = !n.completed.empty();
    if (want && !n.ready) {
        if (::read(n.fifo_fd, page, k_page) == ssize_t(k_page)) n.ready = true;
    } else if (!want && n.ready) {
        if (::write(n.fifo_fd, page, k_page) == ssize_t(k_page)) n.ready = false;
    }
}

// Drops the three references an urb_info holds: the resolved URB struct, its resolved buffer and
// the submitting client, all taken when the URB was submitted.
void release(urb_info &u) {
    g_object_unref(u.buf);
    g_object_unref(u.urb);
    g_object_unref(u.owner);
}

// Sends the payload back unchanged as a frame whose mask has the channel's bit set; for example,
// channel 3 gives mask 8.
void echo_backend::on_data(device &dev, uint32_t channel, const uint8_t *bytes, size_t length) {
    dev.send_frame(1u << channel, bytes, length);
}

// With no backend given, the device owns an echo backend. The action thread starts last, once
// every field it may read is set.
device::device(testbed &tb, device_config config, channel_backend *backend)
    : tb_(tb), config_(std::move(config)), backend_(backend) {
    if (!backend_) {
        echo_ = std::make_unique<echo_backend>();
        backend_ = echo_.get();
    }
    upgrade_ = config_.upgrade_mode;
    version_ = config_.version;
    action_thread_ = std::thread([this] { action_thread(); });
}

// Stops and joins the action thread first, so no deferred re-enumeration can run while nodes are
// torn down. Only then does it unplug and release each node ever made, under the testbed lock.
device::~device() {
    {
        std::lock_guard<std::mutex> g(action_lock_);
        stopping_ = true;
    }
    action_cv_.notify_all();
    action_thread_.join();
    unplug_now();
    std::lock_guard<std::mutex> tg(tb_.lock());
    for (auto &n : nodes_) {
        // The handler was given the node itself: it must not be called once the node is gone,
        // whoever still holds the handler.
        g_signal_handlers_disconnect_by_data(n->handler, n.get());
        umockdev_testbed_detach_ioctl(tb_.raw(), n->devnode.c_str(), nullptr);
        g_object_unref(n->handler);
        for (auto *q : {&n->submitted, &n->completed})
            for (auto &u : *q) release(u);
        if (n->claimer) g_object_unref(n->claimer);
        if (n->host) g_object_unref(n->host);
        ::close(n->fifo_fd);
    }
}

// Runs deferred actions one at a time, in order, with action_lock_ released, so an action may
// defer more. It returns only once stopping_ is set and the queue is empty: actions queued before
// the destructor still run.
void device::action_thread() {
    std::unique_lock<std::mutex> g(action_lock_);
    for (;;) {
        action_cv_.wait(g, [this] { return stopping_ || !actions_.empty(); });
        if (actions_.empty()) return;
        auto action = std::move(actions_.front());
        actions_.pop_front();
        // action_busy_ lets wait_idle tell a running action from an empty queue.
        action_busy_ = true;
        g.unlock();
        action();
        g.lock();
        action_busy_ = false;
        action_cv_.notify_all();
    }
}

// Takes only action_lock_, so the ioctl handler can call it while holding lock_. Re-enumeration
// then happens later on the action thread, outside the request.
void device::defer(std::function<void()> action) {
    {
        std::lock_guard<std::mutex> g(action_lock_);
        actions_.push_back(std::move(action));
    }
    action_cv_.notify_all();
}

// Returns once the queue is empty and no action is running. Actions deferred after that are not
// waited for.
void device::wait_idle() {
    std::unique_lock<std::mutex> g(action_lock_);
    action_cv_.wait(g, [this] { return actions_.empty() && !action_busy_; });
}

// Does nothing when already plugged. The mode is whatever the config or the last re-enumeration
// left in upgrade_.
void device::plug() {
    bool upgrade;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (current_) return;
        upgrade = upgrade_;
    }
    plug_locked_mode(upgrade);
}

// Each plug makes a new node with the testbed's next device number, so a re-enumerated device
// shows up at a new devnode. Earlier nodes stay in nodes_ until destruction, because clients may
// still hold them.
void device::plug_locked_mode(bool upgrade) {
    std::lock_guard<std::mutex> tg(tb_.lock());
    auto n = std::make_unique<node>();
    n->dev = this;
    int devnum = tb_.next_devnum();
    char path[64];
    // For example, devnum 5 gives "/dev/bus/usb/001/005".
    std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", devnum);
    n->devnode = path;
    std::string fifo = tb_.root() + path;
    std::string dir = fifo.substr(0, fifo.rfind('/'));
    g_mkdir_with_parents(dir.c_str(), 0755);
    ::mkfifo(fifo.c_str(), 0666);
    // Outside /dev the preload leaves the path alone: this is the device's own end of the node.
    n->fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Fills the nonblocking FIFO until a write fails, so it starts full: no completed URBs yet,
    // which update_ready relies on.
    uint8_t page[k_page] = {};
    while (::write(n->fifo_fd, page, k_page) > 0) {
    }
    n->handler = umockdev_ioctl_base_new();
    // The handler receives the raw node pointer. This stays valid because nodes_ owns every node
    // until the destructor disconnects the handler.
    g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(handle_ioctl), n.get());
    umockdev_testbed_attach_ioctl(tb_.raw(), path, n->handler, nullptr);
    tb_.node_made(path);
    {
        // DFU and image state reset on every plug, so each enumeration starts a fresh download.
        std::lock_guard<std::mutex> g(lock_);
        upgrade_ = upgrade;
        dfu_status_ = config_.dfu_initial_status;
        dfu_state_ = config_.dfu_initial_state;
        image_header_.clear();
        image_.clear();
        image_size_ = 0;
        dfu_type_ = 0;
        image_complete_ = false;
        current_ = n.get();
        nodes_.push_back(std::move(n));
        ++plugs_;
    }
    // add_usb runs outside lock_, so devnode() can already answer before syspath_ is set.
    uint16_t product = upgrade ? config_.product_upgrade : config_.product_operational;
    std::string sys = tb_.add_usb(config_.vendor, product, config_.serial.c_str(), devnum);
    std::lock_guard<std::mutex> g(lock_);
    syspath_ = sys;
}

// Fails every submitted URB with -ESHUTDOWN and moves it to completed, so hosts can still reap it;
// the handler lets reaps through on unplugged nodes. Channel on_close calls and testbed removal
// run after lock_ is released.
void device::unplug_now() {
    std::string sys;
    std::vector<uint32_t> closed;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!current_) return;
        node &n = *current_;
        n.unplugged = true;
        while (!n.submitted.empty()) {
            urb_info u = n.submitted.front();
            n.submitted.pop_front();
            auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
            urb->status = -ESHUTDOWN;
            urb->actual_length = 0;
            n.completed.push_back(u);
        }
        update_ready(n);
        current_ = nullptr;
        // The device has 12 channels, 0 to 11.
        for (uint32_t i = 0; i < 12; ++i)
            if (channel_open_[i]) closed.push_back(i);
        for (bool &c : channel_open_) c = false;
        out_stream_.clear();
        sys = syspath_;
        syspath_.clear();
    }
    for (uint32_t ch : closed) backend_->on_close(*this, ch);
    tb_.remove(sys);
}

void device::unplug() {
    unplug_now();
}

bool device::plugged() {
    std::lock_guard<std::mutex> g(lock_);
    return current_ != nullptr;
}

bool device::upgrade_mode() {
    std::lock_guard<std::mutex> g(lock_);
    return upgrade_;
}

std::string device::version() {
    std::lock_guard<std::mutex> g(lock_);
    return version_;
}

std::string device::devnode() {
    std::lock_guard<std::mutex> g(lock_);
    return current_ ? current_->devnode : std::string();
}

int device::plug_count() {
    std::lock_guard<std::mutex> g(lock_);
    return plugs_;
}

// Fills submitted URBs in order from the queued chunks. A chunk larger than the room left stays
// queued with its remainder and is marked started. With pack_in, one URB takes chunks until it is
// full. For example, with cap 512 and chunks of 300 and 400, pack_in gives 300 plus 212, leaving
// 188; without it the URB gets 300. It stops at the first URB it cannot fill, leaving that URB and
// the ones after it submitted.
void device::deliver_locked(node &n) {
    while (!n.submitted.empty()) {
        urb_info u = n.submitted.front();
        auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
        size_t cap = size_t(urb->buffer_length);
        size_t take = 0;
        if (!n.in_data.empty()) {
            auto *out = static_cast<uint8_t *>(u.buf->data);
            do {
                in_chunk &chunk = n.in_data.front();
                const size_t part = std::min(cap - take, chunk.bytes.size());
                std::memcpy(out + take, chunk.bytes.data(), part);
                take += part;
                n.in_bytes -= part;
                // An image row leaves in_images when its first byte goes out, so in_images counts
                // only untouched rows, the ones trimming may drop.
                if (chunk.what == in_frame::image_row && !chunk.started) --n.in_images;
                chunk.started = true;
                if (part < chunk.bytes.size()) chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + long(part));
                else n.in_data.pop_front();
            } while (config_.pack_in && take < cap && !n.in_data.empty());
        } else if (source_) {
            take = source_(u.buf->data, cap);
            // A source returning 0 means nothing is available now; the URB stays pending.
            if (take == 0) break;
        } else {
            break;
        }
        urb->actual_length = int(take);
        urb->status = 0;
        n.submitted.pop_front();
        n.completed.push_back(u);
    }
    update_ready(n);
}

// Delivers before trimming, so trimming only ever considers bytes that pending URBs could not
// take.
void device::queue_in_locked(node &n, const uint8_t *bytes, size_t length, in_frame what) {
    n.in_data.push_back({std::vector<uint8_t>(bytes, bytes + length), what, false});
    n.in_bytes += length;
    if (what == in_frame::image_row) ++n.in_images;
    deliver_locked(n);
    trim_backlog_locked(n);
}

// A device's FIFO holds so much for a host that does not read; past it the device drops stream
// frames, the oldest image rows first, and keeps every answer in its place.
void device::trim_backlog_locked(node &n) {
    // Above in_backlog_bytes, untouched image rows go first, oldest first. Once none are left,
    // plain rows are dropped only while the total exceeds in_backlog_rows_bytes. Kept frames and
    // started chunks are never dropped, and the loop ends when no candidate is found.
    while (n.in_bytes > in_backlog_bytes && (n.in_images > 0 || n.in_bytes > in_backlog_rows_bytes)) {
        const in_frame victim = n.in_images > 0 ? in_frame::image_row : in_frame::row;
        auto it = std::find_if(n.in_data.begin(), n.in_data.end(),
                               [victim](const in_chunk &c) { return c.what == victim && !c.started; });
        if (it == n.in_data.end()) return;
        n.in_bytes -= it->bytes.size();
        if (victim == in_frame::image_row) {
            --n.in_images;
            ++dropped_images_;
        }
        n.in_data.erase(it);
        ++dropped_frames_;
    }
}

void device::send_in(const void *bytes, size_t length) {
    std::lock_guard<std::mutex> g(lock_);
    if (!current_) return;
    queue_in_locked(*current_, static_cast<const uint8_t *>(bytes), length, in_frame::kept);
}

// The header is the mask and the total length including the 8 header bytes, both little-endian;
// for example, a 10-byte payload is sent with length 18. The frame is built before taking lock_.
void device::send_frame(uint32_t mask, const void *bytes, size_t length, in_frame what) {
    std::vector<uint8_t> f(8 + length);
    put_le32(f.data(), mask);
    put_le32(f.data() + 4, uint32_t(8 + length));
    if (length) std::memcpy(f.data() + 8, bytes, length);
    std::lock_guard<std::mutex> g(lock_);
    if (!current_) return;
    queue_in_locked(*current_, f.data(), f.size(), what);
}

// Tries the pending URBs at once with the new source.
void device::set_in_source(std::function<size_t(uint8_t *, size_t)> source) {
    std::lock_guard<std::mutex> g(lock_);
    source_ = std::move(source);
    if (current_) deliver_locked(*current_);
}

// Without an override clock, gives microseconds since g_epoch, taken at static initialisation,
// plus the configured offset.
uint64_t device::clock_us() {
    if (clock_) return clock_();
    return now_us() - g_epoch + config_.clock_offset_us;
}

void device::set_clock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> g(lock_);
    clock_ = std::move(clock);
}

void device::set_reap_observer(reap_observer_fn fn, void *user) {
    std::lock_guard<std::mutex> g(lock_);
    reap_observer_ = fn;
    reap_observer_user_ = user;
}

void device::set_request_gate(request_gate gate) {
    std::lock_guard<std::mutex> g(lock_);
    gate_ = std::move(gate);
}

request_gate device::gate() {
    std::lock_guard<std::mutex> g(lock_);
    return gate_;
}

void device::set_control_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(lock_);
    control_delay_ = delay;
}

std::chrono::milliseconds device::control_delay() {
    std::lock_guard<std::mutex> g(lock_);
    return control_delay_;
}

std::vector<control_record> device::controls() {
    std::lock_guard<std::mutex> g(lock_);
    return controls_;
}

// Only the low 4 bits index the sizes, so endpoints 0x05 and 0x85 share one list.
std::vector<size_t> device::bulk_out_sizes(uint8_t endpoint) {
    std::lock_guard<std::mutex> g(lock_);
    return bulk_sizes_[endpoint & 15];
}

std::vector<uint8_t> device::received_image() {
    std::lock_guard<std::mutex> g(lock_);
    return image_;
}

std::vector<uint32_t> device::open_channels() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 12; ++i)
        if (channel_open_[i]) out.push_back(i);
    return out;
}

uint64_t device::dropped_frames() {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_frames_;
}

uint64_t device::dropped_images() {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_images_;
}

int device::submitted_urbs() {
    std::lock_guard<std::mutex> g(lock_);
    return current_ ? int(current_->submitted.size()) : 0;
}

// Indexed by bRequest. A failed request stalls, though it is still recorded in controls_.
void device::fail_requests(uint8_t request, bool fail) {
    std::lock_guard<std::mutex> g(lock_);
    fail_request_[request] = fail;
}

void device::fail_bulk_out(bool fail) {
    std::lock_guard<std::mutex> g(lock_);
    fail_bulk_ = fail;
}

void device::fail_claim(bool fail) {
    std::lock_guard<std::mutex> g(lock_);
    fail_claim_ = fail;
}

// then chooses what follows a refused image: staying put, or re-enumerating in upgrade or
// operational mode.
void device::refuse_images(bool refuse, refusal then) {
    std::lock_guard<std::mutex> g(lock_);
    refuse_images_ = refuse;
    refused_then_ = then;
}

bool device::refuses_images(refusal *then) {
    std::lock_guard<std::mutex> g(lock_);
    if (then != nullptr) *then = refused_then_;
    return refuse_images_;
}

// The next count channel opens stall, one count used per failed open.
void device::fail_channel_opens(int count) {
    std::lock_guard<std::mutex> g(lock_);
    fail_opens_ = count;
}

// When kept, a departed host's channels stay open and its queued bytes wait for the next reader.
void device::keep_for_gone_hosts(bool keep) {
    std::lock_guard<std::mutex> g(lock_);
    keep_for_gone_ = keep;
}

int device::claim_calls() {
    std::lock_guard<std::mutex> g(lock_);
    return claim_calls_;
}

// Polls every 2 ms. The condition is checked before the deadline, so a condition already true
// returns true even with a timeout of 0.
bool device::wait_until(const std::function<bool()> &condition, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace usbsim
