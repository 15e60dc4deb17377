// The IPC server's receive paths fed with a peer's bytes: a device of a threaded server over the
// fake platform module, its threads stopped so the input is driven step by step. Each input
// reaches a command client or a timesync client in chunks, the device then runs what was
// queued and sends the answers (to no socket, which drops the client as a failed send would),
// and the clients are released, so every input starts from the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "ipc/device.h"
#include "ipc/module.h"
#include "tests/support/fake_platmod/fake_platmod.h"

namespace {

void stop(sif_event *stop_event, sif_event *work, sif_thread **thread) {
    sif_simp_event_signal(stop_event);
    sif_simp_event_signal(work);
    if (*thread != nullptr) sif_thread_join(*thread);
    *thread = nullptr;
}

struct rig {
    platmod_t *module = nullptr;
    zozo_t *server = nullptr;
    device_t *device = nullptr;

    rig() {
        module = fake_platmod::create();
        zozo_custom_alloc_t heap{nullptr, [](void *, size_t size) { return std::malloc(size); },
                                 [](void *, void *block) { std::free(block); }};
        if (zozo_internal_create(&server, module, zozo_log_t{}, heap, nullptr, true, "qivra-prp://") != ZOZO_ERROR_NO_ERROR)
            std::abort();
        module_stop_thread(server->module);
        stop(server->command_stop, server->command_work, &server->command_thread);
        stop(server->subscription_stop, server->subscription_work, &server->subscription_thread);
        stop(server->timesync_stop, server->timesync_work, &server->timesync_thread);
        platmod_device_list_changed_data_t added{};
        added.change = PLATMOD_DEVICE_ADDED;
        std::snprintf(added.device_serial_number, sizeof added.device_serial_number, "fuzz-%d", int(getpid()));
        fake_platmod::of(module).announce(7, added);
        module_process_device_changes(server->module);
        if (server->device_count != 1) std::abort();
        device = server->device_table[0];
        device_stop_thread(device);
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    rig &r = the_rig();
    server_t *prp = r.device->prp_server;
    const bool timesync = (data[0] & 1) != 0;
    const size_t chunk = size_t(1) << ((data[0] >> 1) & 7); // 1 to 128 bytes per read
    const bool paired = (data[0] & 0x10) != 0;
    ++data;
    --size;

    server_on_client_connected(prp, CLIENT_TYPE_COMMAND, 0, int(getpid()));
    server_on_client_connected(prp, CLIENT_TYPE_SUBSCRIPTION, 0, int(getpid()));
    server_on_client_connected(prp, CLIENT_TYPE_TIMESYNC, 0, int(getpid()));
    handle_t command{};
    if (paired && server_find_client_handle_by_id(prp, CLIENT_TYPE_COMMAND, 0, &command)) {
        handle_t subscription{};
        if (server_pair_clients(prp, command, 0, &subscription) == SERVER_PAIR_OK) {
            scoped_client_t<command_client_t> client(r.device, CLIENT_TYPE_COMMAND, command);
            if (client) client->connection_valid = true;
        }
    }
    for (size_t at = 0; at < size; at += chunk) {
        const unsigned piece = unsigned(size - at < chunk ? size - at : chunk);
        if (timesync) {
            device_deserialize_incoming_data_timesync(r.device, 0, data + at, piece);
        } else {
            device_deserialize_incoming_data_command(r.device, 0, data + at, piece);
        }
        device_process_commands(r.device);
        device_serialize_and_send_command_responses(r.device);
        device_serialize_and_send_timesync_responses(r.device);
        device_decode_held_bytes(r.device);
    }
    // Everyone leaves; the device releases what they held.
    for (client_type_t type : {CLIENT_TYPE_COMMAND, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_TIMESYNC})
        device_unsubscribe_all(r.device, server_on_client_disconnected(prp, type, 0));
    device_process_commands(r.device);
    device_serialize_and_send_command_responses(r.device);
    device_serialize_and_send_timesync_responses(r.device);
    server_cleanup_pending_clients(prp);
    if (circular_buffer_count(&r.device->pool) != device_message_count) std::abort();
    return 0;
}
