// Test-side view of the response definitions: the wire forms a response or notification carries.
#ifndef QIVRA_TESTS_SUPPORT_TESTS_SIMTRACKER_SHAPE_H
#define QIVRA_TESTS_SUPPORT_TESTS_SIMTRACKER_SHAPE_H

#include <vector>

#include "tests/support/simtracker/sim_wire.h"

namespace simtest {

// Each form is one wire item that has_shape expects next in the payload. The list_ forms expect a
// list header followed by nodes that all share one node type and one child count, and list_of
// checks them.
enum class form {
    u32, s32, f16, string, string_vec, f16_vec, point3d, blob, pair,
    confkey,          // confkey node with a value
    kvp_sequence,     // keyvaluepair nodes until the payload ends
    list_kvp, list_sttype, list_stcol, list_pair, list_extension, list_camera, list_point3d,
};

// True when `payload` holds exactly the given forms in order.
inline bool has_shape(const std::vector<uint8_t> &payload, const std::vector<form> &forms) {
    // A single reader walks the payload once, so each form begins where the previous one stopped.
    sim::reader r(payload);
    // Reads the list's count n and ignores its value word. It then requires n nodes with exactly
    // this type and child count, and skips each child without checking its tag. For example,
    // list_camera with n = 2 needs two camera_mapping nodes of 26 children each, which is 52
    // skips.
    auto list_of = [&](uint16_t type, uint16_t children) {
        uint32_t n, value;
        if (!r.list(n, value)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t t, c;
            if (!r.prolog(t, c) || t != type || c != children) return false;
            for (uint16_t k = 0; k < c; ++k)
                if (!r.skip()) return false;
        }
        return true;
    };
    for (form f : forms) {
        uint32_t u, a, b;
        int32_t s;
        float fl;
        double x, y, z;
        std::string text;
        std::span<const uint8_t> blob;
        bool ok = false;
        switch (f) {
        case form::u32: ok = r.u32(u); break;
        case form::s32: ok = r.s32(s); break;
        case form::f16: ok = r.fixed16(fl); break;
        case form::string: ok = r.string(text); break;
        // Only the tag is checked here; skip steps over whatever the vector holds.
        case form::string_vec: ok = r.peek_tag() == sim::tag::string_vec && r.skip(); break;
        case form::f16_vec: ok = r.peek_tag() == sim::tag::fixed16_vec && r.skip(); break;
        case form::point3d: ok = r.point3d(x, y, z); break;
        case form::blob: ok = r.blob(blob); break;
        case form::pair: ok = r.u32_pair(a, b); break;
        case form::confkey: {
            uint16_t t, c;
            // A confkey must have exactly five children: a string and three u32 words, read in
            // order, then a fifth child skipped whatever its type.
            ok = r.prolog(t, c) && t == sim::node::confkey && c == 5 && r.string(text) && r.u32(a) &&
                 r.u32(b) && r.u32(u) && r.skip();
            break;
        }
        case form::kvp_sequence:
            // Nodes are consumed until the payload ends, so any form listed after kvp_sequence
            // fails. An empty remainder passes with zero nodes.
            ok = true;
            while (ok && !r.at_end()) ok = r.expect_node(sim::node::keyvaluepair, 2) && r.u32(a) && r.string(text);
            break;
        case form::list_kvp: ok = list_of(sim::node::keyvaluepair, 2); break;
        case form::list_sttype: ok = list_of(sim::node::sttype, 4); break;
        case form::list_stcol: ok = list_of(sim::node::stcol, 5); break;
        case form::list_pair: ok = list_of(sim::node::u32_pair, 2); break;
        case form::list_extension: ok = list_of(sim::node::extension, 4); break;
        case form::list_camera: ok = list_of(sim::node::camera_mapping, 26); break;
        case form::list_point3d: ok = list_of(sim::node::point3d, 3); break;
        }
        if (!ok) return false;
    }
    // Bytes left after the last form fail the shape, so an empty forms list matches only an empty
    // payload.
    return r.at_end();
}

}  // namespace simtest

#endif
