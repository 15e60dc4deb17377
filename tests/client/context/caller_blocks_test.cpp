// The library's fixed blocks hold what each owner builds in them, at this build's width: the sif
// context of every owner in the storage the owner reserves for it (pools filled to the counts the
// owner asks for, from an unaligned start). The 32-bit tree runs this too, where pthread objects
// and pointers have other sizes.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "client/context/api_context.h"
#include "client/core/device.h"
#include "client/legacy/platmod_legacy_internal.h"
#include "client/legacy/tracker.h"
#include "client/lumora/services.h"
#include "client/prp/prp_client.h"
#include "foundation/sif/sif.h"

namespace {

struct sif_owner {
    const char *owner;
    int32_t mutexes, events, threads;
    size_t storage;
};

TEST(CallerBlocks, EveryOwnersSifContextFitsItsStorage) {
    const sif_owner owners[] = {
        {"API context", 0, 0, 0, sizeof(qivra_api_t::sif_storage)},
        {"device", 3, 2, 0, sizeof(qivra_device_t::sif_storage)},
        {"PRP client", 3, 0, 0, sizeof(prp_client_t::sif_storage)},
        {"older-tracker client", 1, 1, 0, sizeof(tracker_t::sif_storage)},
        {"older trackers' platform module", 3, 0, 0, sizeof(platmod_t::sif_storage)},
        {"lumora service client", 2, 0, 0, sizeof(services_t::sif_storage)},
    };
    for (const sif_owner &o : owners) {
        SCOPED_TRACE(o.owner);
        const uint32_t need = sif_context_required_size(o.mutexes, o.events, o.threads);
        ASSERT_GT(need, 0u);
        EXPECT_LE(need, o.storage);
        // One byte past an aligned start, as a byte array inside a record may sit.
        alignas(16) unsigned char block[4096 + 1];
        ASSERT_LE(o.storage, sizeof block - 1);
        sif_ctx *ctx = sif_context_create(o.mutexes, o.events, o.threads, block + 1, uint32_t(o.storage));
        ASSERT_NE(ctx, nullptr);
        std::vector<sif_mutex *> mutexes;
        for (int32_t i = 0; i < o.mutexes; ++i) mutexes.push_back(sif_mutex_create(ctx));
        for (sif_mutex *m : mutexes) {
            ASSERT_NE(m, nullptr);
            sif_mutex_lock(m);
            sif_mutex_unlock(m);
        }
        std::vector<sif_event *> events;
        for (int32_t i = 0; i < o.events; ++i) events.push_back(sif_event_create(ctx, 1));
        for (sif_event *e : events) ASSERT_NE(e, nullptr);
        EXPECT_EQ(sif_mutex_create(ctx), nullptr) << "a pool holds exactly what the owner asked for";
        EXPECT_EQ(sif_context_destroy(ctx), 0);
    }
}

}  // namespace
