/* Compiles the platform-module and IPC-server headers as C and reports their layout to C++. */
#include "ipc/platmod.h"
#include "ipc/zozo.h"

#include <stddef.h>

/* Called from the C++ half of the test. */
int c_platmod_api_version(void);
size_t c_change_record_size(void);
size_t c_change_record_offset(int field);
const char *c_zozo_error_name(int error);

/* Every record that crosses a build boundary has the same size on every target. */
_Static_assert(sizeof(platmod_geometry_mounting_t) == 36, "geometry mounting is nine words");
_Static_assert(sizeof(platmod_id_list_t) == 1028, "id list");
_Static_assert(sizeof(platmod_compound_stream_entry_t) == 136, "compound entry");
_Static_assert(sizeof(platmod_device_list_changed_data_t) == 43476, "change record");
_Static_assert(sizeof(platmod_error_t) == 4, "errors are u32");

int c_platmod_api_version(void) { return PLATMOD_API_VERSION; }

size_t c_change_record_size(void) { return sizeof(platmod_device_list_changed_data_t); }

size_t c_change_record_offset(int field) {
    switch (field) {
    case 0: return offsetof(platmod_device_list_changed_data_t, device_serial_number);
    case 1: return offsetof(platmod_device_list_changed_data_t, device_url);
    case 2: return offsetof(platmod_device_list_changed_data_t, commands);
    case 3: return offsetof(platmod_device_list_changed_data_t, compound_stream_count);
    case 4: return offsetof(platmod_device_list_changed_data_t, sub_platform_type);
    case 5: return offsetof(platmod_device_list_changed_data_t, geometry_mounting);
    default: return 0;
    }
}

const char *c_zozo_error_name(int error) { return zozo_error_name((zozo_error_t)error); }
