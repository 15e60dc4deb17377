// libFuzzer entry: bytes parsed as zvp messages, each handed to the tracker's record converters.
// Input: one control byte, then the zvp byte stream.
#include "fuzz/fuzz_target.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/zvp/zvp_parser.h"
#include "runtime/tracker/tracker_deliver.h"

namespace {

struct sink {
    int result = 1;  // what every callback answers
    int calls = 0;
};

// Reads every byte of a record and of the data it points at, so a wrong pointer or size shows
// under ASan.
template <typename Record>
void touch(const Record *r) {
    volatile uint8_t sum = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(r);
    for (size_t i = 0; i < sizeof *r; ++i) sum = sum + p[i];
}

void touch_data(const void *data, uint64_t size) {
    if (!data) std::abort();  // image callbacks are only called with image data
    volatile uint8_t last = size ? static_cast<const uint8_t *>(data)[size - 1] : 0;
    (void)last;
}

template <typename Record>
int taken(void *user, const Record *r) {
    touch(r);
    auto *s = static_cast<sink *>(user);
    ++s->calls;
    return s->result;
}

tracker_config_t config_for(sink &s) {
    tracker_config_t c{};
    c.user = &s;
    c.on_gaze_data = taken<tracker_gaze_data_t>;
    c.on_presence = taken<tracker_presence_t>;
    c.on_wearable = taken<tracker_wearable_data_t>;
    c.on_digital_syncport_data = taken<tracker_digital_syncport_t>;
    c.on_wearable_foveated = [](void *u, const tracker_wearable_foveated_t *f) {
        if (f->tracking_state > 2) std::abort();
        return taken(u, f);
    };
    c.on_custom_stream = [](void *u, const tracker_custom_stream_t *stream) {
        if (stream->reserved != 0 || (stream->size && !stream->data)) std::abort();
        if (stream->size) touch_data(stream->data, stream->size);
        return taken(u, stream);
    };
    c.on_image = [](void *u, const tracker_image_t *h, const void *data) {
        touch_data(data, h->data_size);
        return taken(u, h);
    };
    c.on_clean_ir = [](void *u, const tracker_clean_ir_image_t *h, const void *data) {
        if (h->flag_6 > 1) std::abort();
        touch_data(data, h->data_size);
        return taken(u, h);
    };
    c.on_diagnostics_image = [](void *u, const tracker_diagnostics_image_t *h, const void *data) {
        touch_data(data, h->data_size);
        return taken(u, h);
    };
    c.on_image_collection = [](void *u, const tracker_image_collection_t *h, const void *data) {
        if (h->region_group_count > TRACKER_MAX_REGION_GROUPS || h->led_count > TRACKER_MAX_LEDS) std::abort();
        touch_data(data, h->data_size);
        return taken(u, h);
    };
    c.on_notification = [](void *u, const tracker_notification_t *n) {
        if (n->value_kind > TRACKER_VALUE_TEXT || n->type > 15) std::abort();
        if (n->value_kind == TRACKER_VALUE_TEXT && !std::memchr(n->value.text, 0, sizeof n->value.text)) std::abort();
        if (n->value_kind == TRACKER_VALUE_EYE && (n->value.eye < 1 || n->value.eye > 3)) std::abort();
        if (n->value_kind == TRACKER_VALUE_BOOLEAN && n->value.boolean > 1) std::abort();
        return taken(u, n);
    };
    return c;
}

void check(tracker_error_t e) {
    if (e != TRACKER_ERROR_NO_ERROR && e != TRACKER_ERROR_INTERNAL && e != TRACKER_ERROR_OPERATION_FAILED)
        std::abort();
}

void deliver(zvp_message_t m, uint8_t control, const tracker_config_t &config) {
    if (m.kind == ZVP_PACKET_STREAM_DATA) {
        check(deliver_stream_data(m, config));
        // The same row as another stream: a converter must refuse columns of the wrong type.
        m.stream_type = control % 16;
        check(deliver_stream_data(m, config));
    } else if (m.kind == ZVP_PACKET_NOTIFICATION) {
        check(deliver_notification(m, config));
    }
    // Any decoded fields as any notification number: the field checks must hold.
    if (m.kind != ZVP_PACKET_STREAM_DATA) {
        m.notification = control % 24;
        check(deliver_notification(m, config));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    sink s;
    s.result = control & 0x80 ? 0 : 1;
    const tracker_config_t config = config_for(s);

    // The room a tracker gives its parser: 12,000 bytes and 12,016 more for long rows.
    std::vector<uint64_t> block(24016 / 8);
    zvp_parser_t *p = nullptr;
    if (zvp_parser_create(&p, block.data(), 24016, nullptr, nullptr, nullptr, nullptr, nullptr)) std::abort();
    if (zvp_parser_add_data(p, data + 1, static_cast<uint32_t>(size - 1))) std::abort();
    for (;;) {
        zvp_message_t m{};
        int r = zvp_parser_parse(p, &m);
        if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) break;
        if (r == ZVP_PARSER_ERROR_NO_ERROR) deliver(m, control, config);
    }
    zvp_parser_destroy(p);
    return 0;
}
