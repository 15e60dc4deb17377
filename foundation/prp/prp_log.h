// The codec's failure line: "%s (%08x)" with the result's name, tag list "PRP", and the
// "FileName" and "Function" attributes.
#ifndef QIVRA_FOUNDATION_PRP_LOG_H
#define QIVRA_FOUNDATION_PRP_LOG_H

#include "foundation/prp/prp.h"

namespace prp_log {

// `unit` is the source unit named in the line ("prp_serialize", "prp_deserialize").
void failure(const logging_setup &logging, prp_error_t error, const char *unit, int line,
             const char *function);

} // namespace prp_log

#endif
