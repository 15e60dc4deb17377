// The failure line of the codec and of the PRP client: "%s (%08x)" with a result's name, one
// tag, and the "FileName" and "Function" attributes.
#ifndef QIVRA_FOUNDATION_PRP_LOG_H
#define QIVRA_FOUNDATION_PRP_LOG_H

#include <cstdint>

#include "foundation/prp/prp.h"

namespace prp_log {

// `unit` is the source unit named in the line ("prp_serialize", "prp_deserialize").
void failure(const logging_setup &logging, prp_error_t error, const char *unit, int line,
             const char *function);

// The same line for any named value: "<name> (<value as 8 hex digits>)" with the tag list
// {tag} and "FileName" = "<unit>(<line>)". Nothing is logged when the hook has no function.
// Layers below a caller that reports the failure itself log it at `level` debug.
void failure_line(const logging_setup &logging, const char *name, uint32_t value, const char *tag,
                  const char *unit, int line, const char *function, logging_level level = LOGGING_LEVEL_ERROR);

} // namespace prp_log

#endif
