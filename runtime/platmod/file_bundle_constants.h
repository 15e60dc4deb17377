/* Scrambling constants of the file bundles a tracker sends (its log files and diagnostic images),
 * shared by the runtime's unpacker and the simulated tracker, which packs them.
 *
 * Real trackers use their own values, which are not known here: bundles retrieved from real
 * hardware unpack correctly only once these are replaced by the tracker's values. */
#ifndef QIVRA_RUNTIME_PLATMOD_FILE_BUNDLE_CONSTANTS_H
#define QIVRA_RUNTIME_PLATMOD_FILE_BUNDLE_CONSTANTS_H

/* Layout 1: every name byte is XORed with the name mask, every file byte with the data mask. */
#define QIVRA_BUNDLE_NAME_MASK 0x5Au
#define QIVRA_BUNDLE_DATA_MASK 0xA7u

/* Layout 2 opens with these four bytes, then a big-endian u32 seed (0 = use the fallback). */
#define QIVRA_BUNDLE_TAG_0 0xF4u
#define QIVRA_BUNDLE_TAG_1 0x87u
#define QIVRA_BUNDLE_TAG_2 0xD3u
#define QIVRA_BUNDLE_TAG_3 0x02u
#define QIVRA_BUNDLE_FALLBACK_SEED 0x2545F491u

/* Entry header: 255 name bytes, u32 size, u32 error (big-endian). */
#define QIVRA_BUNDLE_NAME_BYTES 255u
#define QIVRA_BUNDLE_HEADER_BYTES 263u

#endif
