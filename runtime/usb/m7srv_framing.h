/* Channel framing of the tracker server connection: splitting writes and reading input frames.
 *
 * Output frame (host to tracker, bulk OUT 5), little-endian:
 *   +0 u32 channel number (0..11) | +4 u32 payload length n (1..4087, never a multiple of 512) | +8 n bytes
 * Input frame (tracker to host, bulk IN 0x83), little-endian, may span transfers or share one:
 *   +0 u32 channel mask (bit k = channel k) | +4 u32 total length, header included | +8 total-8 bytes
 * Pure functions: no I/O, no locks. Runtime only. */
#ifndef QIVRA_RUNTIME_USB_M7SRV_FRAMING_H
#define QIVRA_RUNTIME_USB_M7SRV_FRAMING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define M7_FRAME_HEADER 8u
#define M7_MAX_PAYLOAD 4087u
#define M7_CHANNELS 12u

/* Payload bytes of the next output frame for `remaining` bytes still to send (> 0). */
uint32_t m7_output_chunk(uint32_t remaining);
/* Writes the 8-byte output header. */
void m7_output_header(uint8_t header[8], uint32_t channel, uint32_t payload_length);

typedef struct m7_input_t {
    uint8_t header[8];
    uint32_t header_bytes;
    uint32_t state;        /* 0 collecting a header, 1 delivering a payload */
    uint32_t mask;
    uint32_t total;
    int64_t remaining;     /* payload bytes still to deliver */
} m7_input_t;

/* Called per payload piece (length 0 for an empty frame); `piece` is valid only during the call. */
typedef void (*m7_deliver_fn)(void *user, uint32_t mask, const uint8_t *piece, uint32_t length);

void m7_input_reset(m7_input_t *input);
/* Consumes one received transfer. A header announcing fewer than 8 bytes drops the rest of the
 * transfer and starts over with a new header. Returns the number of such dropped headers. */
uint32_t m7_input_consume(m7_input_t *input, const uint8_t *bytes, uint32_t length, m7_deliver_fn deliver,
                          void *user);

#ifdef __cplusplus
}
#endif

#endif
