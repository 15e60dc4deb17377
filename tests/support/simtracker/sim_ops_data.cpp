// Simulated tracker operations: power, pause, persistent files, diagnostics, custom command.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_bundle.h"
#include "tests/support/simtracker/sim_call.h"

namespace sim {

// Bounds on the persistent file store and the custom-command reply: at most 64 names, each file
// and each reply up to 1 MiB.
constexpr size_t max_files = 64;
constexpr size_t max_file_size = 1u << 20;
constexpr size_t max_custom_reply = 1u << 20;

// ---- power, pause, files, diagnostics, custom command ----------------------------------------

static void power_save(call &x, bool on) {
    // Each handler reads its arguments, then checks x.done() before acting; on false it returns
    // with the model untouched.
    if (!x.done()) return;
    if (!x.p().power_save_supported) return x.refuse(status::unsupported);
    // Asking for the mode already in force is accepted quietly, so 3020 or 3030 goes out only on a
    // real transition.
    if (x.m().power_save == on) return;
    x.m().power_save = on;
    x.note(on ? 3020 : 3030);
}
void op_power_save_on(call &x) { power_save(x, true); }
void op_power_save_off(call &x) { power_save(x, false); }

// Unlike power save, this stores the flag even when it is unchanged and never sends a
// notification.
static void remote_wake(call &x, bool on) {
    if (!x.done()) return;
    if (!x.p().remote_wake_supported) return x.refuse(status::unsupported);
    x.m().remote_wake = on;
}
void op_remote_wake_on(call &x) { remote_wake(x, true); }
void op_remote_wake_off(call &x) { remote_wake(x, false); }

void op_pause(call &x) {
    uint32_t v = 0;
    x.in.u32(v);
    if (!x.done()) return;
    // Support is checked before the range, so a tracker without this capability answers
    // unsupported even for v = 2.
    if (!x.p().capabilities[4]) return x.refuse(status::unsupported);
    if (v > 1) return x.refuse(status::invalid_parameter);
    // Only a change is announced; the notification carries the new value, 0 or 1.
    if (x.m().paused == (v == 1)) return;
    x.m().paused = v == 1;
    writer w;
    w.u32(v);
    x.note(3110, std::move(w));
}

// Names must be 1 to 255 bytes long with no embedded NUL, which a string read from the wire could
// hold.
static bool valid_file_name(const std::string &name) {
    return !name.empty() && name.size() < 256 && name.find('\0') == std::string::npos;
}

void op_file_list(call &x) {
    if (!x.done()) return;
    std::vector<std::string> names;
    // The store is a std::map, so names are listed in sorted byte order.
    for (const auto &[name, data] : x.m().files) names.push_back(name);
    x.out.string_vec(names);
}

void op_file_write(call &x) {
    std::string name;
    std::span<const uint8_t> data;
    x.in.string(name);
    x.in.blob(data);
    if (!x.done()) return;
    if (!valid_file_name(name) || data.size() > max_file_size)
        return x.refuse(status::invalid_parameter);
    auto &files = x.m().files;
    // Rewriting an existing name is allowed even when the store is full. With 64 files, writing an
    // existing "a" replaces it, while a new "b" is refused with failed.
    if (!files.count(name) && files.size() >= max_files) return x.refuse(status::failed);
    files[name].assign(data.begin(), data.end());
}

void op_file_read(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    auto it = x.m().files.find(name);
    // The reply echoes the name before the contents.
    if (it == x.m().files.end()) return x.refuse(status::invalid_parameter);
    x.out.string(name);
    x.out.blob(it->second);
}

void op_file_erase(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    // map::erase returns the number of entries removed, so an absent name gives 0 and is refused.
    if (!x.m().files.erase(name)) x.refuse(status::invalid_parameter);
}

void op_dump_images(call &x) {
    uint32_t count = 0, seconds = 0;
    x.in.u32(count);
    x.in.u32(seconds);
    if (!x.done()) return;
    // The count is capped at 16 and sets how many raw images selector 1 produces.
    x.m().dumped_images = std::min<uint32_t>(count, 16);
}

// Named as a tracker names them: its server log and crash backtrace, and raw images.
void op_get_diagnostics(call &x) {
    uint32_t selector = 0;
    x.in.u32(selector);
    if (!x.done()) return;
    if (selector > 1) return x.refuse(status::invalid_parameter);
    const sim_profile_t &p = x.p();
    std::vector<bundle_entry> entries;
    // A bundle a test set for this selector through bundle_set replaces the generated contents
    // entirely.
    if (auto set = x.m().bundles.find(selector); set != x.m().bundles.end()) {
        entries = set->second;
    } else if (selector == 0) {
        std::string log = "boot ok\nfirmware " + std::string(p.firmware) + "\nserial " + p.serial +
                          "\ncalibration id " + std::to_string(x.m().calibration_id) + "\n";
        entries.push_back({"m7srv.txt", {log.begin(), log.end()}, 0});
        std::string trace = "no crash recorded\n";
        entries.push_back({"backtrace.txt", {trace.begin(), trace.end()}, 0});
    } else {
        // Each image is image_width × image_height bytes filled with 0x40 + i. A 4×2 profile with
        // two dumps gives two 8-byte entries of 0x40 and 0x41; with no dumps the bundle is empty.
        for (uint32_t i = 0; i < x.m().dumped_images; ++i)
            entries.push_back({"image" + std::to_string(i) + ".raw",
                               std::vector<uint8_t>(size_t(p.image_width) * p.image_height, uint8_t(0x40 + i)), 0});
    }
    x.out.blob(bundle_build(p.bundle_layout, p.bundle_seed, entries));
}

// This takes the tracker mutex itself, so it must not be called with the mutex already held. An
// empty list removes the override and brings the generated contents back.
sim_error_t bundle_set(sim_tracker_t *t, uint32_t selector, std::vector<bundle_entry> entries) {
    if (!t || selector > 1) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (entries.empty())
        t->model.bundles.erase(selector);
    else
        t->model.bundles[selector] = std::move(entries);
    return SIM_ERROR_NONE;
}

void op_custom_command(call &x) {
    std::span<const uint8_t> data;
    x.in.blob(data);
    if (!x.done()) return;
    // With no callback installed, the command echoes its data.
    if (!x.t.custom) {
        x.out.blob(data);
        return;
    }
    std::vector<uint8_t> reply(max_custom_reply);
    long n = x.t.custom(x.t.custom_user, data.data(), data.size(), reply.data(), reply.size());
    // A negative result or a length beyond the buffer is refused; otherwise only the first n bytes
    // go back.
    if (n < 0 || size_t(n) > reply.size()) return x.refuse(status::failed);
    x.out.blob({reply.data(), size_t(n)});
}

}  // namespace sim
