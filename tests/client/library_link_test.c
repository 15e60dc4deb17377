/* Links a plain C program against the shipped shared library only: the exported C functions of
 * its modules are reachable by their own names, and a PRP frame round-trips through them. */
#include <stdio.h>
#include <string.h>

#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "protocol/zvp/zvp_parser.h"

/* Only the text reaches stderr, prefixed with "log: "; the level, tag, tag list and attributes are
   dropped, so PRP calls given this callback show just their messages. */
static void quiet(logging_level level, void *user, const char *tag, const char *text,
                  logging_tag_list tags, const logging_metadata *attributes) {
    (void)level; (void)user; (void)tag; (void)tags; (void)attributes;
    fprintf(stderr, "log: %s\n", text);
}

/* On failure it prints the failed expression and returns 1 from the enclosing function, so it fits
   only in main. */
#define CHECK(c) do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

int main(void) {
    /* Only the timestamp is checked before the context is destroyed, proving the sif exports link
       and run. */
    sif_ctx *ctx = sif_context_create(1, 1, 0, NULL, 0);
    CHECK(ctx != NULL);
    CHECK(sif_get_timestamp_us(ctx) > 0);
    CHECK(sif_context_destroy(ctx) == 0);

    static prp_message_t in, out;
    CHECK(prp_init_message(&in) == PRP_ERROR_NO_ERROR);
    in.transaction_id = 7;
    in.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    in.property_get_request.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    logging_setup log = {quiet, 0, "link-test", NULL};
    unsigned char frame[256];
    uint32_t written = 0, consumed = 0;
    CHECK(prp_serialize(&in, sizeof frame, frame, &written, log) == PRP_ERROR_NO_ERROR);
    CHECK(written > 12 && written < sizeof frame);
    CHECK(prp_deserialize(frame, written, &out, &consumed, log) == PRP_ERROR_NO_ERROR);
    /* Deserializing must consume exactly the bytes serialize wrote, so the frame is read back
       whole with nothing left over. */
    CHECK(consumed == written);
    CHECK(out.transaction_id == 7);
    CHECK(out.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    CHECK(out.property_get_request.property == PRP_PROPERTY_ENUM_DEVICE_NAME);

    /* These two calls reach the zvp parser and transport modules by their exported names. */
    CHECK(zvp_parser_state_size() > 0);
    CHECK(strcmp(transport_error_name(TRANSPORT_ERROR_TIMED_OUT), "TRANSPORT_ERROR_TIMED_OUT") == 0);
    printf("library link test: ok\n");
    return 0;
}
