/* The log hook every common module (transport, PRP codec, lmsp) is given by value.
 *
 * The owner fills a `logging_setup`; a module calls `log` with its own tag list and key/value
 * attributes. A null `log` means "log nothing". Texts handed to the hook are valid only during
 * the call. */
#ifndef QIVRA_FOUNDATION_LOGGING_H
#define QIVRA_FOUNDATION_LOGGING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum logging_level {
    LOGGING_LEVEL_ERROR = 0,
    LOGGING_LEVEL_WARNING = 1,
    LOGGING_LEVEL_INFO = 2,
    LOGGING_LEVEL_DEBUG = 3,
    LOGGING_LEVEL_TRACE = 4,
} logging_level;

#define LOGGING_MAX_TAGS 5
#define LOGGING_MAX_METADATA 32

typedef struct logging_tag_list {
    uint32_t count;
    const char *tags[LOGGING_MAX_TAGS];
} logging_tag_list;

typedef struct logging_metadata_pair {
    const char *key;
    const char *value;
} logging_metadata_pair;

typedef struct logging_metadata {
    uint32_t count;
    logging_metadata_pair pairs[LOGGING_MAX_METADATA];
} logging_metadata;

/* `attributes` may be null. */
typedef void (*logging_log_func)(logging_level level, void *user, const char *tag, const char *text,
                                 logging_tag_list tags, const logging_metadata *attributes);

typedef struct logging_setup {
    logging_log_func log;   /* null: nothing is logged */
    uintptr_t reserved;     /* stays 0 */
    const char *tag;        /* component name, handed to `log` as its tag */
    void *user;             /* handed back to `log` */
} logging_setup;

#ifdef __cplusplus
}
#endif

#endif
