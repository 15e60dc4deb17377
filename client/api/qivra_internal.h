/* What the units of the internal family share: the unit name of their failure lines and the
 * conversions of runtime records into the public ones (kept apart so that their clamps can be
 * tested with records no runtime would send). C++ linkage; nothing here is exported. */
#ifndef QIVRA_CLIENT_API_QIVRA_INTERNAL_H
#define QIVRA_CLIENT_API_QIVRA_INTERNAL_H

#include "foundation/prp/prp.h"
#include "qivra/qivra.h"

namespace qivra_internal {

constexpr const char *unit = "qivra_internal";

/* Copies the runtime's hardware configuration. Counts are cut to what the public record holds
 * (2 entries, 64 items, 40 triples; a count above the signed range counts as none), and the
 * stored count is the number of elements written; a final value of 0 or 1 gives 0, 2 gives 1,
 * 3 gives 2 and anything else 0. Elements beyond the counts are not written. */
void hardware_configuration_from_prp(const prp_type_hardware_configuration_t &in, qivra_hardware_configuration_t *out);

/* The enrolment outcome: 1, 2, 3, 4 give 0, 1, 2, 3; anything else 4. */
qivra_face_id_enroll_result_t face_id_enroll_result_from_prp(uint32_t status);

} // namespace qivra_internal

#endif
