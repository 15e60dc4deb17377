// Simulated tracker: the usbdevfs ioctl handler, vendor requests and the download state machine.
#include "tests/support/usbsim/usbsim_bytes.h"
#include "tests/support/usbsim/usbsim_node.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <sys/ioctl.h>

namespace usbsim {

namespace {
struct reply {
    long result = 0;
    int error = 0;
    static reply stall() { return {-1, EPIPE}; }
};
// Whether a host-to-device data stage holds exactly these little-endian words.
bool holds_words(const usbdevfs_ctrltransfer &ct, const uint8_t *data, std::initializer_list<uint32_t> words) {
    if (ct.wLength != 4 * words.size() || !data) return false;
    for (uint32_t w : words) {
        if (get_le32(data) != w) return false;
        data += 4;
    }
    return true;
}
// The first step of the older clock read: 22 bytes, all zero except byte 4, which is 1.
bool clock_step_one(const usbdevfs_ctrltransfer &ct, const uint8_t *data) {
    if (ct.wValue != 1 || ct.wLength != 22 || !data) return false;
    for (int i = 0; i < 22; ++i)
        if (data[i] != (i == 4 ? 1 : 0)) return false;
    return true;
}
// Memory of the calling process that a request points to. Null when that process has gone (a
// host that died during its request): umockdev has nothing to read it from, and the request is
// answered with an error nobody will see.
UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t offset, size_t length) {
    return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}
const reply caller_gone{-1, EFAULT};
}  // namespace

// Everything the handler needs of the device's private state.
struct device::handler_access {
    using pending_call = std::function<void()>;

    static reply control(device &d, usbdevfs_ctrltransfer &ct, uint8_t *data, std::vector<pending_call> &after) {
        d.controls_.push_back({ct.bRequestType, ct.bRequest, ct.wValue, ct.wIndex, ct.wLength});
        if (d.fail_request_[ct.bRequest]) return reply::stall();
        return d.upgrade_ ? upgrade_control(d, ct, data) : operational_control(d, ct, data, after);
    }

    static reply operational_control(device &d, usbdevfs_ctrltransfer &ct, uint8_t *data,
                                     std::vector<pending_call> &after) {
        if (ct.bRequestType == 0x41) {
            switch (ct.bRequest) {
            case 0x41:
            case 0x42: {
                uint32_t ch = ct.wValue;
                if (ch >= 12 || ct.wIndex != 0 || ct.wLength != 0) return reply::stall();
                bool open = ct.bRequest == 0x41;
                if (open && d.fail_opens_ > 0) {
                    --d.fail_opens_;
                    return reply::stall();
                }
                d.channel_open_[ch] = open;
                channel_backend *b = d.backend_;
                device *dp = &d;
                after.push_back([=] { open ? b->on_open(*dp, ch) : b->on_close(*dp, ch); });
                return {};
            }
            case 0x10:
                if (ct.wValue != 3 || ct.wIndex != 0 || ct.wLength != 0) return reply::stall();
                d.defer([dp = &d] { dp->reenumerate(true); });
                return {};
            case 0x45:
                if (ct.wIndex != 0 || !clock_step_one(ct, data)) return reply::stall();
                return {long(ct.wLength), 0};
            case 0x30:
                if (ct.wValue != 0 || ct.wIndex != 0 || !holds_words(ct, data, {1, 0, 1, 4, 0, 0}))
                    return reply::stall();
                return {long(ct.wLength), 0};
            }
            return reply::stall();
        }
        if (ct.bRequestType == 0xC1) {
            if (ct.wIndex != 0) return reply::stall();
            if (ct.bRequest == 0x46 && d.config_.ctrl1_clock && ct.wValue == 1 && ct.wLength == 8 && data) {
                uint64_t t = d.clock_us();
                for (int i = 0; i < 8; ++i) data[i] = uint8_t(t >> (8 * i));
                return {8, 0};
            }
            if (ct.bRequest == 0x45 && ct.wValue == 1 && ct.wLength == 22 && data) {
                uint64_t t = d.clock_us();
                std::memset(data, 0, 22);
                put_le32(data + 12, uint32_t(t / 1000000));
                put_le32(data + 16, uint32_t(t % 1000000));
                return {22, 0};
            }
            if (ct.bRequest == 0x30 && ct.wValue == 0 && ct.wLength >= 24 && data) {
                std::string text = "/fw/upgradeprotocolversion=3\n/hw/platformtype=simulated\n"
                                   "/fw/m7serverversion=7.1\n/fw/fwversion=" + d.version_ + "\n";
                size_t room = size_t(ct.wLength) - 24;
                size_t n = std::min(room, text.size());
                std::memset(data, 0, 24);
                put_le32(data + 20, uint32_t(text.size()));
                std::memcpy(data + 24, text.data(), n);
                return {long(24 + n), 0};
            }
        }
        return reply::stall();
    }

    static reply upgrade_control(device &d, usbdevfs_ctrltransfer &ct, uint8_t *data) {
        if (ct.bRequestType == 0xC1 && ct.bRequest == 3) {
            if (ct.wValue != 0 || ct.wIndex != 1 || ct.wLength != 10 || !data) return reply::stall();
            uint8_t state = d.dfu_state_;
            uint32_t progress = 0;
            if (state == 3 && d.image_complete_) {
                d.dfu_state_ = 5;
            } else if (state == 6) {
                if (d.busy_polls_left_ > 0) {
                    --d.busy_polls_left_;
                    state = 4;
                    progress = d.config_.busy_progress >= 0
                                   ? uint32_t(d.config_.busy_progress)
                                   : uint32_t((d.image_header_.size() + d.image_.size()) / 2);
                } else {
                    state = d.dfu_state_ = 7;
                }
            }
            std::memset(data, 0, 10);
            data[0] = d.dfu_status_;
            data[4] = state;
            put_le32(data + 6, progress);
            return {10, 0};
        }
        if (ct.bRequestType != 0x41) return reply::stall();
        switch (ct.bRequest) {
        case 1:
            // Every DNLOAD names the download type: 8 with a 24-byte header, 0 with a 64-byte one.
            if (ct.wIndex != 0) return reply::stall();
            if (ct.wLength == 24 || ct.wLength == 64) {
                if (ct.wValue != (ct.wLength == 24 ? 8 : 0)) return reply::stall();
                d.image_header_.assign(data, data + ct.wLength);
                d.dfu_type_ = ct.wValue;
                d.dfu_state_ = 3;
            } else if (ct.wValue != d.dfu_type_) {
                return reply::stall();
            } else if (ct.wLength == 4) {
                d.image_size_ = get_le32(data);
                d.image_.clear();
                d.image_complete_ = d.image_size_ == 0;
            } else if (ct.wLength == 0) {
                d.dfu_state_ = 6;
                d.busy_polls_left_ = d.config_.manifest_busy_polls;
            } else {
                return reply::stall();
            }
            return {long(ct.wLength), 0};
        case 4:
            if (ct.wValue != 0 || ct.wIndex != 1 || ct.wLength != 0) return reply::stall();
            d.dfu_status_ = 0;
            d.dfu_state_ = 2;
            return {};
        case 6:
        case 7:
            if (ct.wValue != 0 || ct.wIndex != 1 || ct.wLength != 0) return reply::stall();
            d.dfu_state_ = 2;
            return {};
        case 0x10: {
            if (ct.wValue != 4 || ct.wIndex != 0 || ct.wLength != 0) return reply::stall();
            std::string v;
            if (d.dfu_state_ != 7) return {};
            const refusal then = d.refuse_images_ ? d.refused_then_ : d.config_.on_refused;
            if (!d.refuse_images_ && verify_package(d.image_header_, d.image_, &v)) {
                d.version_ = v;
                d.defer([dp = &d] { dp->reenumerate(false); });
                if (d.config_.leave_drops_off) return {-1, ENODEV};
            } else if (then != refusal::stay) {
                const bool upgrade = then == refusal::restart_upgrade;
                d.defer([dp = &d, upgrade] { dp->reenumerate(upgrade); });
            }
            return {};
        }
        }
        return reply::stall();
    }

    // Bulk OUT: channel frames on endpoint 5 (operational), the image on endpoint 4 (upgrade).
    static reply bulk_out(device &d, uint8_t ep, const uint8_t *bytes, size_t n, std::vector<pending_call> &after) {
        d.bulk_sizes_[ep & 15].push_back(n);
        if (d.fail_bulk_) return {-1, EPIPE};
        if (d.upgrade_) {
            if (ep != 4) return {-1, EPIPE};
            d.image_.insert(d.image_.end(), bytes, bytes + n);
            if (d.image_.size() >= d.image_size_) d.image_complete_ = true;
            return {long(n), 0};
        }
        if (ep != 5) return {-1, EPIPE};
        d.out_stream_.insert(d.out_stream_.end(), bytes, bytes + n);
        size_t at = 0;
        while (d.out_stream_.size() - at >= 8) {
            uint32_t ch = get_le32(&d.out_stream_[at]), len = get_le32(&d.out_stream_[at + 4]);
            if (d.out_stream_.size() - at - 8 < len) break;
            std::vector<uint8_t> payload(d.out_stream_.begin() + long(at + 8), d.out_stream_.begin() + long(at + 8 + len));
            at += 8 + len;
            if (ch < 12 && d.channel_open_[ch]) {
                channel_backend *b = d.backend_;
                device *dp = &d;
                after.push_back([=, p = std::move(payload)] { b->on_data(*dp, ch, p.data(), p.size()); });
            }
        }
        d.out_stream_.erase(d.out_stream_.begin(), d.out_stream_.begin() + long(at));
        return {long(n), 0};
    }

    static gboolean handle(device::node &n, UMockdevIoctlClient *client) {
        device &d = *n.dev;
        gulong req = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        if (request_gate gate = d.gate(); gate) gate(req);
        if (req == USBDEVFS_CLAIMINTERFACE) {
            std::lock_guard<std::mutex> g(d.lock_);
            if (n.host != client) {
                if (n.host) g_object_unref(n.host);
                n.host = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
            }
        }
        forget_closed_hosts(n);
        std::vector<pending_call> after;
        reply r;
        {
            std::lock_guard<std::mutex> g(d.lock_);
            if (n.unplugged && req != USBDEVFS_REAPURB && req != USBDEVFS_REAPURBNDELAY) {
                r = {-1, ENODEV};
            } else {
                r = dispatch(d, n, client, req, arg, after);
            }
        }
        // Channel callbacks run unlocked: they send frames back through the device.
        for (auto &f : after) f();
        if (const auto delay = d.control_delay(); req == USBDEVFS_CONTROL && delay.count() > 0) {
            complete_later(client, r, delay);
        } else {
            umockdev_ioctl_client_complete(client, r.result, r.error);
        }
        return TRUE;
    }

    // A late answer: the client's request stays open while this thread goes on with the other
    // requests of the device (the stream's reaps among them), and is completed from a timer on
    // this same thread's main context, so no other thread ever touches umockdev's clients.
    static void complete_later(UMockdevIoctlClient *client, reply r, std::chrono::milliseconds delay) {
        struct late {
            UMockdevIoctlClient *client;
            reply r;
        };
        auto *pending = new late{static_cast<UMockdevIoctlClient *>(g_object_ref(client)), r};
        GSource *timer = g_timeout_source_new(guint(delay.count()));
        g_source_set_callback(
            timer,
            [](gpointer p) -> gboolean {
                auto *l = static_cast<late *>(p);
                umockdev_ioctl_client_complete(l->client, l->r.result, l->r.error);
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer p) {
                auto *l = static_cast<late *>(p);
                g_object_unref(l->client);
                delete l;
            });
        g_source_attach(timer, g_main_context_get_thread_default());
        g_source_unref(timer);
    }

    static reply dispatch(device &d, device::node &n, UMockdevIoctlClient *client, gulong req,
                          UMockdevIoctlData *arg, std::vector<pending_call> &after) {
        switch (req) {
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData *a = resolve(arg, 0, sizeof(unsigned int));
            if (!a) return caller_gone;
            unsigned iface = *reinterpret_cast<unsigned int *>(a->data);
            g_object_unref(a);
            if (iface >= 32) return {-1, EINVAL};
            if (req == USBDEVFS_CLAIMINTERFACE) {
                ++d.claim_calls_;
                if (d.fail_claim_) return {-1, EBUSY};
                n.claimed |= 1u << iface;
                if (n.claimer != client) {
                    if (n.claimer) g_object_unref(n.claimer);
                    n.claimer = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
                }
                return {};
            }
            if (!(n.claimed & (1u << iface))) return {-1, EINVAL};
            n.claimed &= ~(1u << iface);
            if (n.claimed == 0 && n.claimer) {
                g_object_unref(n.claimer);
                n.claimer = nullptr;
            }
            return {};
        }
        case USBDEVFS_CONTROL: {
            UMockdevIoctlData *a = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
            if (!a) return caller_gone;
            auto *ct = reinterpret_cast<usbdevfs_ctrltransfer *>(a->data);
            UMockdevIoctlData *buf = ct->wLength ? resolve(a, offsetof(usbdevfs_ctrltransfer, data), ct->wLength) : nullptr;
            if (ct->wLength && !buf) {
                g_object_unref(a);
                return caller_gone;
            }
            reply r = control(d, *ct, buf ? buf->data : nullptr, after);
            if (buf) g_object_unref(buf);
            g_object_unref(a);
            return r;
        }
        case USBDEVFS_BULK: {
            UMockdevIoctlData *a = resolve(arg, 0, sizeof(usbdevfs_bulktransfer));
            if (!a) return caller_gone;
            auto *bt = reinterpret_cast<usbdevfs_bulktransfer *>(a->data);
            reply r{-1, ETIMEDOUT};
            if (!(bt->ep & 0x80) && bt->len > 0) {
                UMockdevIoctlData *buf = resolve(a, offsetof(usbdevfs_bulktransfer, data), bt->len);
                r = caller_gone;
                if (buf) {
                    r = bulk_out(d, uint8_t(bt->ep), buf->data, bt->len, after);
                    g_object_unref(buf);
                }
            }
            g_object_unref(a);
            return r;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData *a = resolve(arg, 0, sizeof(usbdevfs_urb));
            if (!a) return caller_gone;
            auto *urb = reinterpret_cast<usbdevfs_urb *>(a->data);
            // The tracker's only IN pipe is bulk endpoint 0x83.
            if (urb->type != USBDEVFS_URB_TYPE_BULK || urb->endpoint != 0x83 || urb->buffer_length <= 0) {
                g_object_unref(a);
                return {-1, EINVAL};
            }
            urb_info u{a, resolve(a, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length)),
                       static_cast<UMockdevIoctlClient *>(g_object_ref(client))};
            if (!u.buf) {
                g_object_unref(u.owner);
                g_object_unref(a);
                return caller_gone;
            }
            n.submitted.push_back(u);
            d.deliver_locked(n);
            return {};
        }
        case USBDEVFS_DISCARDURB: {
            gulong addr = *reinterpret_cast<gulong *>(arg->data);
            for (auto it = n.submitted.begin(); it != n.submitted.end(); ++it) {
                if (it->owner != client || it->urb->client_addr != addr) continue;
                auto *urb = reinterpret_cast<usbdevfs_urb *>(it->urb->data);
                urb->status = -ENOENT;
                urb->actual_length = 0;
                n.completed.push_back(*it);
                n.submitted.erase(it);
                update_ready(n);
                return {};
            }
            return {-1, EINVAL};
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            const auto mine = std::find_if(n.completed.begin(), n.completed.end(),
                                           [client](const urb_info &c) { return c.owner == client; });
            if (mine == n.completed.end()) return {-1, n.unplugged ? ENODEV : EAGAIN};
            // The slot the host reads the URB's address from; without it the URB stays queued.
            UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
            if (!slot) return caller_gone;
            urb_info u = *mine;
            n.completed.erase(mine);
            if (d.reap_observer_) {
                const auto *urb = reinterpret_cast<const usbdevfs_urb *>(u.urb->data);
                if (urb->status == 0 && urb->actual_length > 0 && (urb->endpoint & 0x80))
                    d.reap_observer_(d.reap_observer_user_, urb->endpoint, static_cast<const uint8_t *>(u.buf->data),
                                     size_t(urb->actual_length));
            }
            umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
            g_object_unref(slot);
            release(u);
            update_ready(n);
            return {};
        }
        }
        return {-1, ENOTTY};
    }

    // Hosts that closed their descriptor (or died): the kernel kills their URBs, and when one
    // held the interface, the device sees it let go: the channels it had open close and what was
    // queued for it, read or not, goes. A host that opens the node later starts afresh; unless the
    // device keeps for gone hosts, as a real tracker does, which never hears of the host: then its
    // channels stay open and their queued bytes wait for the next reader. umockdev may go on
    // saying a killed host is connected, so the device also takes a claim by another descriptor
    // as the end of every other: it has one host at a time, and a host that died with URBs
    // waiting must not take the next host's bytes (the answer to its handshake among them).
    // This looks at each request.
    static void forget_closed_hosts(device::node &n) {
        device &d = *n.dev;
        std::vector<uint32_t> closed;
        {
            std::lock_guard<std::mutex> g(d.lock_);
            const auto gone = [&n](UMockdevIoctlClient *c) {
                return !umockdev_ioctl_client_get_connected(c) || (n.host && c != n.host);
            };
            for (auto *q : {&n.submitted, &n.completed}) {
                const auto kept = std::stable_partition(q->begin(), q->end(),
                                                        [&gone](const urb_info &u) { return !gone(u.owner); });
                for (auto it = kept; it != q->end(); ++it) release(*it);
                q->erase(kept, q->end());
            }
            update_ready(n);
            if (!n.claimer || !gone(n.claimer)) return;
            g_object_unref(n.claimer);
            n.claimer = nullptr;
            n.claimed = 0;
            if (&n != d.current_) return;
            // A channel frame half sent stays incomplete whoever comes next.
            d.out_stream_.clear();
            if (d.keep_for_gone_) return;
            for (uint32_t i = 0; i < 12; ++i)
                if (d.channel_open_[i]) closed.push_back(i);
            for (bool &c : d.channel_open_) c = false;
        }
        // The channels' connections end first, so nothing more is queued for them.
        for (uint32_t ch : closed) d.backend_->on_close(d, ch);
        std::lock_guard<std::mutex> g(d.lock_);
        n.in_data.clear();
        n.in_bytes = 0;
        n.in_images = 0;
    }
};

void device::reenumerate(bool upgrade) {
    unplug_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plug_locked_mode(upgrade);
}

gboolean handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    return device::handler_access::handle(*static_cast<device::node *>(user), client);
}


}  // namespace usbsim
