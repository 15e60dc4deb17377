// sim_rig's trackers by number and the command channel that changes them while the command runs:
// lines written to a FIFO (`echo "unplug 2" > FIFO`), each carried out on the rig's main thread
// between its signals.
#ifndef QIVRA_TOOLS_SIM_RIG_RIG_CONTROL_H
#define QIVRA_TOOLS_SIM_RIG_RIG_CONTROL_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/usbsim/usbsim_tracker.h"

namespace sim_rig {

// A tracker of the rig's profile with this serial and firmware (empty: the profile's own), not
// plugged; null with the reason in `why` when it cannot be made.
using tracker_factory = std::function<std::unique_ptr<usbsim::simulated_tracker>(
    const std::string &serial, const std::string &firmware, std::string *why)>;

struct bench {
    // Tracker N is trackers[N - 1], in the order the rig plugged them at its start.
    std::vector<std::unique_ptr<usbsim::simulated_tracker>> trackers;
    // Trackers that were replaced, unplugged: kept until the rig ends, since the command may still
    // hold their device nodes.
    std::vector<std::unique_ptr<usbsim::simulated_tracker>> retired;
    tracker_factory make;
    std::string serial_prefix; // serials are this, "-" and a number from 0001
    // Where the command's processes read how late control requests are answered (with a control
    // FIFO only; empty otherwise).
    std::string delay_file;
    int serials_made = 0;

    // Makes the next tracker, with a serial never used before and the profile's firmware; null
    // with the reason in `why`.
    std::unique_ptr<usbsim::simulated_tracker> make_next(std::string *why);
};

// Channel opens each tracker refuses after every plug (--refuse-connects), as one not ready yet.
extern int refused_channel_opens;

// A firmware version a tracker can report (the firmware command's, --write-package's), and the
// rule in words for a refusal.
bool plain_version(const std::string &version);
extern const char *const plain_version_rule;

// Plugs (unplugs) one tracker, waits until its hot-plug work has run and says
// "tracker <serial> plugged" ("... unplugged") on standard output; one that is in (out) already
// is left as it is, and nothing is said.
void plug(usbsim::simulated_tracker &tracker);
void unplug(usbsim::simulated_tracker &tracker);

// Makes the command's control requests come back `delay_ms` late from now on; false (errno set)
// when the delay file cannot be written.
bool set_control_delay(bench &b, long delay_ms);

// What the commands are: the end of --help.
extern const char *const control_help;

// Carries out one command line; what it did is said on standard output, a refusal on standard
// error ("sim_rig: control: ...").
void run_command(bench &b, std::string_view line);

// The FIFO the commands come through: made at `path` when nothing is there (and removed at the
// end), or one that exists. Each time its last writer closes, a line that writer left without a
// newline is taken as a whole line, and the FIFO is opened again.
class control_fifo {
public:
    control_fifo() = default;
    ~control_fifo();
    control_fifo(const control_fifo &) = delete;
    control_fifo &operator=(const control_fifo &) = delete;

    // False with the reason in `why`.
    bool open(const std::string &path, std::string *why);
    int fd() const { return fd_; }
    // After a poll found the descriptor readable: carries out each whole line that arrived.
    void take_lines(bench &b);

private:
    int fd_ = -1;
    std::string path_;
    bool made_ = false;
    std::string partial_;
    bool skipping_ = false; // the rest of a line too long to be a command
};

} // namespace sim_rig

#endif
