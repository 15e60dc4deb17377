// The point list of a calibration blob, which comes from a device or an application's file:
// every declared length is checked against the blob's size before a byte is read. The blob is
// copied into a block of exactly its size, so a read past it is caught.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_target.h"
#include "qivra/qivra.h"

namespace {

volatile float sink;

void read_point(const qivra_calibration_point_data_t *point, void *) {
    sink = point->point_xy[0] + point->point_xy[1] + point->left_mapping_xy[0] + point->right_mapping_xy[1] +
           float(point->left_status + point->right_status);
}

qivra_api_t *context() {
    static qivra_api_t *api = [] {
        qivra_api_t *created = nullptr;
        qivra_api_create(&created, nullptr, nullptr);
        return created;
    }();
    return api;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    auto blob = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(blob.get(), data, size);
    qivra_calibration_parse(context(), size ? blob.get() : nullptr, static_cast<uint32_t>(size), read_point, nullptr);
    return 0;
}
