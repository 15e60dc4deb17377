// Gaze and wearable stream-data messages built with the codec's own writers, for benchmarks
// that feed rows to a parser or to what sits on top of it.
#ifndef QIVRA_BENCH_COMMON_ZVP_ROWS_H
#define QIVRA_BENCH_COMMON_ZVP_ROWS_H

#include <cstdint>
#include <vector>

#include "protocol/zvp/etp_queue.h"

namespace bench_zvp_rows {

// A typical gaze row: time stamp, both eyes' origin, position, gaze point 3D and 2D, pupil and
// validity, built with the codec's own writers (the bytes themselves are tested elsewhere).
inline std::vector<uint8_t> gaze_message(uint32_t seq) {
    std::vector<uint8_t> buf(2048);
    etp_opq_t q;
    etp_opq_init(&q, buf.data(), static_cast<uint32_t>(buf.size()));
    etp_opq_write_xds_row(&q, 13);
    etp_opq_write_xds_column(&q, 1);
    etp_opq_write_s64(&q, 1000000 + seq);
    for (uint32_t eye = 0; eye < 2; ++eye) {
        uint32_t base = eye ? 8 : 2;
        for (uint32_t c = 0; c < 3; ++c) {
            etp_point3d_t p{10.0 + c, -20.5, 600.25};
            etp_opq_write_xds_column(&q, base + c);
            etp_opq_write_point3d(&q, &p);
        }
        etp_point2d_t g{0.5, 0.25};
        etp_opq_write_xds_column(&q, base + 3);
        etp_opq_write_point2d(&q, &g);
        etp_opq_write_xds_column(&q, base + 4);
        etp_opq_write_f16x16(&q, 3.5f);
        etp_opq_write_xds_column(&q, base + 5);
        etp_opq_write_u32(&q, 0);
    }
    uint32_t len = 0;
    etp_opq_payload_len(&q, &len);
    const etp_header_t h{'S', 0, 0, 1280, 0, len};
    etp_opq_write_header(&q, &h);
    buf.resize(24 + len);
    return buf;
}

// A wearable gaze row with all 29 of its columns: time stamp, flags and counters, the eyes'
// origins and directions, pupil sizes and positions.
inline std::vector<uint8_t> wearable_message(uint32_t seq) {
    std::vector<uint8_t> buf(4096);
    etp_opq_t q;
    etp_opq_init(&q, buf.data(), static_cast<uint32_t>(buf.size()));
    etp_opq_write_xds_row(&q, 29);
    etp_opq_write_xds_column(&q, 1);
    etp_opq_write_s64(&q, 1000000 + seq);
    for (uint32_t c : {3u, 5u, 9u, 11u, 14u, 15u, 19u, 21u, 22u, 24u, 26u, 27u, 28u}) {
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_u32(&q, c);
    }
    for (uint32_t c : {2u, 4u, 8u, 10u, 18u, 20u}) {
        const etp_point3d_f_t p{1.5f, -2.25f, 30.0f};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point3d_f(&q, &p);
    }
    for (uint32_t c : {6u, 7u, 12u, 13u, 29u}) {
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_f16x16(&q, 3.5f);
    }
    for (uint32_t c : {16u, 17u}) {
        const etp_point2d_t p{0.5, 0.25};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point2d(&q, &p);
    }
    for (uint32_t c : {23u, 25u}) {
        const etp_point2d_f_t p{0.5f, 0.25f};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point2d_f(&q, &p);
    }
    uint32_t len = 0;
    etp_opq_payload_len(&q, &len);
    const etp_header_t h{'S', 0, 0, 1285, 0, len};
    etp_opq_write_header(&q, &h);
    buf.resize(24 + len);
    return buf;
}

template <typename Message> inline std::vector<uint8_t> row_stream(size_t rows, Message message) {
    std::vector<uint8_t> s;
    for (size_t i = 0; i < rows; ++i) {
        auto m = message(static_cast<uint32_t>(i));
        s.insert(s.end(), m.begin(), m.end());
    }
    return s;
}

}  // namespace bench_zvp_rows

#endif
