/* The exported headers used from plain C: build a request, answer it, parse the answer. */
#include <string.h>

#include "protocol/zvp/etp.h"
#include "protocol/zvp/etp_queue.h"
#include "protocol/zvp/zvp_parser.h"
#include "protocol/zvp/zvp_requests.h"

/* Called from the C++ half of the test. */
int zvp_c_round_trip(void);

/* Returns 0 when every step behaved; otherwise the number of the failed step. */
int zvp_c_round_trip(void) {
    unsigned char request[64];
    unsigned char answer[64];
    unsigned long long area[2000];
    zvp_parser_t *parser = NULL;
    zvp_message_t message;
    etp_opq_t opq;
    etp_header_t header;
    uint32_t len = 0;
    int n = zvp_name_get(11, request, sizeof request, NULL);
    if (n != 24 || request[3] != 'Q') return 1;

    /* A response built by the output queue with kind 'R' and one string field. */
    if (etp_opq_init(&opq, answer, sizeof answer) != 0) return 2;
    if (etp_opq_write_string(&opq, "tracker") != 0) return 3;
    etp_opq_payload_len(&opq, &len);
    header.kind = 'R';
    header.transaction_id = 11;
    header.reserved = 0;
    header.id = 1700;
    header.status = 0;
    header.payload_length = len;
    if (etp_opq_write_header(&opq, &header) != 0) return 4;

    if (zvp_parser_create(&parser, area, sizeof area, NULL, NULL, NULL, NULL, NULL) != ZVP_PARSER_ERROR_NO_ERROR) return 5;
    if (zvp_parser_add_data(parser, answer, 24 + len) != ZVP_PARSER_ERROR_NO_ERROR) return 6;
    if (zvp_parser_parse(parser, &message) != ZVP_PARSER_ERROR_NO_ERROR) return 7;
    if (message.transaction_id != 11 || message.kind != ZVP_PACKET_RESPONSE || message.field_count != 1) return 8;
    if (message.fields[0].type != ZVP_FIELD_STRING || strcmp(message.fields[0].value.text, "tracker") != 0) return 9;
    if (zvp_parser_parse(parser, &message) != ZVP_PARSER_ERROR_NEED_MORE_DATA) return 10;
    if (zvp_parser_destroy(parser) != ZVP_PARSER_ERROR_NO_ERROR) return 11;
    return 0;
}
