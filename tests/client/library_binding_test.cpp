// An application that defines functions under the library's module names (each of which would
// end the program) opens an older tracker through the shipped library: the library's own calls
// bind to its own definitions, never to the application's. The library's module looks for the
// lumora service by its fixed name, so the program takes a network namespace of its own (as root;
// otherwise the test holds the CTest lock of that name).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qivra/qivra.h"
#include "tests/support/common/private_network.h"
#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/simtracker/sim_tracker.h"

namespace {

[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

[[noreturn]] void taken_over(const char *name) {
    std::fprintf(stderr, "failed: the library called the application's %s\n", name);
    std::abort();
}

} // namespace

// One name of each prefix an older tracker's open goes through.
extern "C" {
int tracker_create(void);
int platmod_create(void);
int transport_client_create(void);
int sif_mutex_create(void);
int zozo_embedded_create(void);

int tracker_create(void) { taken_over("tracker_create"); }
int platmod_create(void) { taken_over("platmod_create"); }
int transport_client_create(void) { taken_over("transport_client_create"); }
int sif_mutex_create(void) { taken_over("sif_mutex_create"); }
int zozo_embedded_create(void) { taken_over("zozo_embedded_create"); }
}

#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            std::fprintf(stderr, "failed: %s\n", #c);                                                                  \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int main() {
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    void *sim_block = std::malloc(sim_tracker_size());
    sim_tracker_t *sim = nullptr;
    CHECK(sim_tracker_create(sim_block, sim_tracker_size(), &profile, nullptr, nullptr, &sim) == SIM_ERROR_NONE);
    const std::string name = "binding-" + std::to_string(getpid());
    void *server_block = std::malloc(sim_socket_server_size());
    sim_socket_server_t *server = nullptr;
    CHECK(sim_socket_server_create_named(server_block, sim_socket_server_size(), sim, name.c_str(), &server) ==
          SIM_ERROR_NONE);

    qivra_api_t *api = nullptr;
    CHECK(qivra_api_create(&api, nullptr, nullptr) == QIVRA_ERROR_NO_ERROR);
    qivra_device_t *device = nullptr;
    CHECK(qivra_device_create(api, ("qivra-zvp://" + name).c_str(), &device) == QIVRA_ERROR_NO_ERROR);
    qivra_device_info_t info{};
    CHECK(qivra_get_device_info(device, &info) == QIVRA_ERROR_NO_ERROR);
    CHECK(std::strcmp(info.serial_number, profile.serial) == 0);
    CHECK(qivra_device_destroy(device) == QIVRA_ERROR_NO_ERROR);
    CHECK(qivra_api_destroy(api) == QIVRA_ERROR_NO_ERROR);

    sim_socket_server_destroy(server);
    sim_tracker_destroy(sim);
    std::free(server_block);
    std::free(sim_block);
    std::printf("library binding test: ok\n");
    return 0;
}
