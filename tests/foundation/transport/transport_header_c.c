/* Uses the transport header from plain C: it must compile as C and agree with the C++ view. */
#include <string.h>

#include "foundation/transport/transport.h"

/* Called from the C++ half of the test. */
size_t transport_header_c_client_size(void);
size_t transport_header_c_signal_size(void);
size_t transport_header_c_server_memory(int clients);
int transport_header_c_signal_round(void);

size_t transport_header_c_client_size(void) { return sizeof(transport_client_t); }
size_t transport_header_c_signal_size(void) { return sizeof(transport_signal_t); }
size_t transport_header_c_server_memory(int clients) { return TRANSPORT_SERVER_MEMORY_SIZE(clients); }

/* Raise and wait once through the C interface; 0 when that worked. */
int transport_header_c_signal_round(void) {
    _Alignas(8) unsigned char memory[sizeof(transport_signal_t)];
    transport_signal_t *signal = NULL;
    logging_setup logging;
    memset(&logging, 0, sizeof logging);
    if (transport_signal_create(&signal, memory, sizeof memory, logging) != TRANSPORT_ERROR_NO_ERROR) return 1;
    transport_wait_object_t *objects[1] = {transport_signal_get_wait_object(signal)};
    int ready = -1;
    int result = transport_signal_raise(signal) == TRANSPORT_ERROR_NO_ERROR &&
                         transport_wait(objects, 1, 1000000, &ready) == TRANSPORT_ERROR_NO_ERROR && ready == 0
                     ? 0
                     : 2;
    transport_signal_destroy(signal);
    return result;
}
