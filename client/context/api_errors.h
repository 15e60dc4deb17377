/* Error names, the PRP-to-API error map and the failure line every public function writes:
 *   <unit>(<line>): error "<QIVRA_ERROR_name>" (<code, 8 hex digits>) in function "<function>"
 * followed, where the cause is known, by ": <cause>". The functions on a device find their cause
 * by one rule (qivra_api::call_t::fail, client/api/api_device_calls.h): what the code means on
 * the device's road, from one table, unless the function itself knows more.
 * C++ linkage: none of this is exported. */
#ifndef QIVRA_CLIENT_CONTEXT_API_ERRORS_H
#define QIVRA_CLIENT_CONTEXT_API_ERRORS_H

#include "foundation/prp/prp.h"
#include "qivra/qivra.h"

/* "QIVRA_ERROR_..." for the codes of qivra_error_t; any other code "Undefined qivra error
 * (0x..)." in a buffer of the calling thread, valid until its next such call. */
const char *qivra_error_name(qivra_error_t error);

/* PRP errors as the application sees them; values outside the table give INTERNAL. */
qivra_error_t qivra_error_from_prp_error_enum(prp_error_enum_t error);

/* The failure line, at level ERROR unless told otherwise, through the context (nothing for a
 * null context). A `cause` (may be null) follows the line after ": ": what the layers below
 * found, which they log only at debug level, so that one failure is one line at error. */
void internal_log_failure(const qivra_api_t *api, const char *unit, int line, const char *name, uint32_t code,
                          const char *function, qivra_log_level_t level = QIVRA_LOG_LEVEL_ERROR,
                          const char *cause = nullptr);
/* Logs `error` by its name and returns it. */
qivra_error_t internal_log_qivra_error(const qivra_api_t *api, const char *unit, int line, qivra_error_t error,
                                       const char *function, qivra_log_level_t level = QIVRA_LOG_LEVEL_ERROR,
                                       const char *cause = nullptr);

/* The failure line of the calling public function (its own name, this source line). */
#define QIVRA_FAIL(api, unit, error) internal_log_qivra_error((api), (unit), __LINE__, (error), __func__)
/* The same with the cause the function itself found. */
#define QIVRA_FAIL_BECAUSE(api, unit, error, cause) \
    internal_log_qivra_error((api), (unit), __LINE__, (error), __func__, QIVRA_LOG_LEVEL_ERROR, (cause))

#endif
