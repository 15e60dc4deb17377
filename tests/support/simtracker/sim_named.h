// A simulated tracker behind its socket front end under a name, in blocks of its own: what a
// test that reaches an older tracker by URL ("qivra-zvp://<name>") stands up and takes down.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_NAMED_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_NAMED_H

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/simtracker/sim_tracker.h"

struct sim_named_tracker {
    struct block_free {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<void, block_free> sim_block, server_block;
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    std::string name;

    sim_named_tracker() = default;
    sim_named_tracker(const sim_named_tracker &) = delete;
    sim_named_tracker &operator=(const sim_named_tracker &) = delete;
    ~sim_named_tracker() {
        unplug();
        if (sim) sim_tracker_destroy(sim);
    }
    // The tracker of `profile`, listening under `tracker_name`.
    bool start(const sim_profile_t &profile, const std::string &tracker_name) {
        name = tracker_name;
        sim_block.reset(std::malloc(sim_tracker_size()));
        return sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim) ==
                   SIM_ERROR_NONE &&
               listen();
    }
    bool listen() {
        server_block.reset(std::malloc(sim_socket_server_size()));
        return sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(),
                                              &server) == SIM_ERROR_NONE;
    }
    // The socket front end goes: the tracker is unplugged.
    void unplug() {
        if (server) sim_socket_server_destroy(server);
        server = nullptr;
    }
    std::string url() const { return "qivra-zvp://" + name; }
};

#endif
