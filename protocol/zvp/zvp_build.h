// Shared step of every request builder: fields into the output queue, then the header.
#ifndef QIVRA_PROTOCOL_ZVP_ZVP_BUILD_H
#define QIVRA_PROTOCOL_ZVP_ZVP_BUILD_H

#include <climits>

#include "protocol/zvp/etp_queue.h"
#include "protocol/zvp/zvp_requests.h"

namespace zvp_detail {

inline int no_fields(etp_opq_t &) { return 0; }

// `fields` writes the payload and returns non-zero on failure. Returns the request's size or 0.
template <typename Fields>
int build(uint32_t tid, uint32_t op, void *buffer, uint32_t size, zvp_response_definition_t *definition,
          Fields &&fields) {
    etp_opq_t q;
    if (etp_opq_init(&q, buffer, size) || fields(q)) return 0;
    uint32_t len = 0;
    etp_opq_payload_len(&q, &len);
    const etp_header_t header{ZVP_KIND_REQUEST, tid, 0, op, 0, len};
    if (etp_opq_write_header(&q, &header) || static_cast<uint64_t>(len) + ETP_HEADER_SIZE > INT_MAX) return 0;
    if (definition) zvp_response_definition(op, definition);
    return static_cast<int>(ETP_HEADER_SIZE + len);
}

inline int point3d(etp_opq_t &q, const float *p) {
    if (!p) return -1;
    const etp_point3d_t d{p[0], p[1], p[2]};
    return etp_opq_write_point3d(&q, &d);
}

}  // namespace zvp_detail

#endif
