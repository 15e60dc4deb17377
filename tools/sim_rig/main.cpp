// sim_rig: simulated USB trackers in a umockdev testbed, and a command (usually the runtime) run
// against them. The rig owns the testbed and the devices; the command runs under the umockdev
// preload with the testbed's environment, so it finds the trackers through udev and talks to
// them over usbdevfs exactly as it would to real ones.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_tracker.h"
#include "tools/sim_rig/rig_control.h"

namespace {

constexpr const char *preload_library = "libumockdev-preload.so.0";
constexpr uint16_t tracker_vendor = 0x3A7C;
constexpr uint16_t tracker_product = 0x0120;
constexpr int max_trackers = 16;

// The serials of the trackers a profile plugs are this, "-" and their number from 0001.
#define SCREEN_SERIAL_PREFIX "KX9Q1-SIM"
#define HMD_SERIAL_PREFIX "KX9Q1-SIMHMD"

const char *const usage_text =
    "usage: sim_rig [--trackers N] [--profile screen|hmd] [--rate HZ] [--device-group GROUP] [--control-delay MS]\n"
    "               [--control FIFO] [--refuse-connects N] -- COMMAND [ARG...]\n"
    "Makes a umockdev testbed, plugs N simulated USB trackers (default 1) and prints\n"
    "\"tracker <serial> plugged\" for each; the serial is the device id of qivra-prp://<serial>.\n"
    "Then runs COMMAND under the umockdev preload with the testbed's environment.\n"
    "  --trackers N    simulated trackers, 1 to 16\n"
    "  --profile P     screen (screen-based, gaze; plugs " SCREEN_SERIAL_PREFIX "-0001, " SCREEN_SERIAL_PREFIX
    "-0002, ...)\n"
    "                  or hmd (head-mounted, wearable streams; plugs " HMD_SERIAL_PREFIX "-0001, ...)\n"
    "  --rate HZ       the trackers' gaze output frequency at plug-in, one they offer\n"
    "                  (screen: 60, 120, 250, 600, 1200, default 1200; hmd: 120, 200, default 120)\n"
    "  --device-group GROUP  give the trackers' device nodes to GROUP, read and write, as the\n"
    "                  installed udev rule does, so a runtime run as the service user reaches them\n"
    "                  (sim_rig --device-group qivra -- setpriv --reuid qivra --regid qivra\n"
    "                  --init-groups platform_runtime)\n"
    "  --control-delay MS  answer every control request MS milliseconds late (0 to 1000), the\n"
    "                  reads of the tracker's clock among them (the clock is read as the request\n"
    "                  comes), as a loaded machine may; only the thread that asked waits, the\n"
    "                  stream's reaps go on (a library preloaded into COMMAND makes the delay)\n"
    "  --control FIFO  take the commands below, one a line, from the named pipe FIFO (made when\n"
    "                  nothing is there, and then removed at the end), for example\n"
    "                  echo \"unplug 2\" > FIFO; COMMAND finds its path in SIM_RIG_CONTROL\n"
    "  --refuse-connects N  each tracker refuses the first N channel opens after each plug (0 to\n"
    "                  100), as a tracker not ready yet does: a runtime's connection to it fails at\n"
    "                  its arrival, and the runtime tries again\n"
    "sim_rig --write-package VERSION FILE writes the synthetic firmware package of VERSION (printable,\n"
    "no blank, under 128 characters) that the trackers take, and exits: a runtime built with it (-DQIVRA_FIRMWARE_PACKAGE=FILE\n"
    "-DQIVRA_FIRMWARE_VERSION=VERSION) brings every tracker to VERSION\n"
    "Signals: SIGINT, SIGTERM and SIGQUIT are passed on to COMMAND's process group (COMMAND and what it\n"
    "started); SIGUSR1 unplugs every tracker and\n"
    "SIGUSR2 plugs them back; SIGHUP prints \"tracker <serial>: <n> rows sent, the latest <m> us late\"\n"
    "for each tracker: its stream rows so far, and the most a row was behind its time stamp when\n"
    "the tracker built it since the last SIGHUP (a loaded machine holds the simulated tracker\n"
    "back), then \"tracker <serial>: <d> stream frames dropped unread, <i> of them images\":\n"
    "like a device's FIFO, a tracker keeps about 1 MiB for a host that does not read and drops\n"
    "image rows past it, other stream rows past 4 MiB, never answers (said again at the end when\n"
    "it dropped any). A tracker never hears of a host that went away without closing its channels\n"
    "(a runtime killed): it goes on streaming to it, and the next host reads what it kept first.\n"
    "The rig keeps the trackers until every process COMMAND started has ended too (a\n"
    "shell's runtime among them), then exits with COMMAND's status (128 + N when signal N ended it).\n"
    "Example: sim_rig -- ./platform_runtime_console /tmp/rt\n";

struct options {
    int trackers = 1;
    sim_form_t form = SIM_FORM_SCREEN_BASED;
    long rate_hz = 0; // 0: the profile's highest screen rate, or its default for hmd
    gid_t device_group = gid_t(-1);
    long control_delay_ms = 0;
    std::string control; // the command FIFO's path; empty: none
    long refused_connects = 0;
    std::vector<char *> command;
};

bool whole_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// The synthetic package of `version` at `file`; false after saying why.
bool write_package(const char *version, const char *file) {
    if (!sim_rig::plain_version(version)) {
        std::fprintf(stderr, "sim_rig: --write-package wants a version %s\n", sim_rig::plain_version_rule);
        return false;
    }
    const std::vector<uint8_t> package = usbsim::build_package(version, 24 + 4096 + 100);
    FILE *out = std::fopen(file, "wb");
    bool written = out != nullptr && std::fwrite(package.data(), 1, package.size(), out) == package.size();
    if (out != nullptr && std::fclose(out) != 0) written = false;
    if (!written) std::fprintf(stderr, "sim_rig: cannot write %s: %s\n", file, std::strerror(errno));
    return written;
}

// 0: run; 1: refused (message printed); 2: --help printed or the package written.
int parse(int argc, char **argv, options *o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--write-package" && i + 2 < argc) return write_package(argv[i + 1], argv[i + 2]) ? 2 : 1;
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            std::fputs(sim_rig::control_help, stdout);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "sim_rig: %s wants a value\n%s", arg.c_str(), usage_text);
            return 1;
        }
        const char *value = argv[++i];
        long n = 0;
        if (arg == "--trackers" && whole_number(value, 1, max_trackers, &n)) {
            o->trackers = int(n);
        } else if (arg == "--profile" && (std::strcmp(value, "screen") == 0 || std::strcmp(value, "hmd") == 0)) {
            o->form = std::strcmp(value, "hmd") == 0 ? SIM_FORM_HEAD_MOUNTED : SIM_FORM_SCREEN_BASED;
        } else if (arg == "--rate" && whole_number(value, 1, 100000, &n)) {
            o->rate_hz = n;
        } else if (arg == "--device-group" && getgrnam(value) != nullptr) {
            o->device_group = getgrnam(value)->gr_gid;
        } else if (arg == "--control-delay" && whole_number(value, 0, 1000, &n)) {
            o->control_delay_ms = n;
        } else if (arg == "--control" && *value != '\0') {
            o->control = value;
        } else if (arg == "--refuse-connects" && whole_number(value, 0, 100, &n)) {
            o->refused_connects = n;
        } else {
            std::fprintf(stderr, "sim_rig: bad option or value: %s %s\n%s", arg.c_str(), value, usage_text);
            return 1;
        }
    }
    for (; i < argc; ++i) o->command.push_back(argv[i]);
    if (o->command.empty()) {
        std::fprintf(stderr, "sim_rig: no COMMAND after --\n%s", usage_text);
        return 1;
    }
    o->command.push_back(nullptr);
    return 0;
}

// The testbed's owner must itself run under the preload (its uevent sender reads the devices
// through the mocked sysfs). Without it the rig starts itself again with it, so a person need
// not remember the wrapper; the sanitizer runtime is told not to insist on coming first.
void run_under_preload(char **argv) {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return;
    std::string value = preload_library;
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    const char *asan = std::getenv("ASAN_OPTIONS");
    if (asan == nullptr || std::strstr(asan, "verify_asan_link_order") == nullptr) {
        std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
        setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
    }
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "sim_rig: cannot start again under %s: %s\n", preload_library, std::strerror(errno));
    std::exit(1);
}

// The command's control requests come back late on the calling thread alone: the late answer is
// made in the command's processes, before umockdev's preload, because umockdev answers one
// descriptor's requests in turn and a late answer at the device would hold the stream's reaps on
// that descriptor too, which no real tracker's IN pipe does.
// With a control FIFO the delay is read from `delay_file` as each request comes, so that its
// `delay` command changes it while the command runs.
void late_control_answers(long delay_ms, const std::string &delay_file) {
    setenv("USBSIM_CONTROL_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
    if (!delay_file.empty()) setenv("USBSIM_CONTROL_DELAY_FILE", delay_file.c_str(), 1);
    const char *preload = std::getenv("LD_PRELOAD");
    std::string value = USBSIM_LATE_CONTROL_LIBRARY;
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
}

// Sets the profile's current output frequency; false when the profile does not offer the rate.
bool choose_rate(sim_profile_t *profile, long rate_hz) {
    if (rate_hz == 0) {
        if (profile->form == SIM_FORM_HEAD_MOUNTED) return true;
        rate_hz = 1200;
    }
    for (uint32_t i = 0; i < profile->frequency_count; ++i) {
        if (profile->frequencies[i].output == uint32_t(rate_hz)) {
            profile->frequency_index = i;
            return true;
        }
    }
    return false;
}

// Plugs each tracker and waits until its hot-plug work has run, so the announced order holds.
void plug_all(std::vector<std::unique_ptr<usbsim::simulated_tracker>> &trackers) {
    for (auto &t : trackers) sim_rig::plug(*t);
}

void unplug_all(std::vector<std::unique_ptr<usbsim::simulated_tracker>> &trackers) {
    for (auto &t : trackers) sim_rig::unplug(*t);
}

// What a tracker dropped for a host that did not read; `always`: also when nothing was.
void report_dropped(usbsim::simulated_tracker &t, bool always) {
    const unsigned long long dropped = t.usb().dropped_frames();
    const unsigned long long images = t.usb().dropped_images();
    if (always || dropped > 0)
        std::printf("tracker %s: %llu stream frames dropped unread, %llu of them images\n", t.serial().c_str(), dropped,
                    images);
}

// How each tracker kept its pace: a test that judges the rows a client got against what the
// tracker made asks this, and skips what a tracker that fell behind cannot show.
void report_pace(std::vector<std::unique_ptr<usbsim::simulated_tracker>> &trackers) {
    for (auto &t : trackers) {
        sim_state_t state{};
        sim_tracker_get_state(t->core(), &state);
        const unsigned long long late = sim_tracker_take_longest_row_delay_us(t->core());
        std::printf("tracker %s: %llu rows sent, the latest %llu us late\n", t->serial().c_str(),
                    static_cast<unsigned long long>(state.rows_sent), late);
        report_dropped(*t, true);
    }
    std::fflush(stdout);
}

// Reaps every process that has ended: the command (whose status goes to `status`) and what it
// started, which came to the rig when its parent went. True once none is left.
bool all_ended(pid_t command, int *status) {
    for (;;) {
        int ended_status = 0;
        const pid_t ended = waitpid(-1, &ended_status, WNOHANG);
        if (ended == command) *status = ended_status;
        if (ended > 0) continue;
        if (ended < 0 && errno == EINTR) continue;
        return ended < 0 && errno == ECHILD;
    }
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    const int parsed = parse(argc, argv, &o);
    if (parsed != 0) return parsed == 2 ? 0 : 2;
    run_under_preload(argv);

    // Before the testbed's threads start, so COMMAND finds the FIFO in its environment.
    sim_rig::control_fifo control;
    if (!o.control.empty()) {
        if (o.control[0] != '/') {
            char here[4096];
            if (getcwd(here, sizeof here) != nullptr) o.control = std::string(here) + "/" + o.control;
        }
        std::string why;
        if (!control.open(o.control, &why)) {
            std::fprintf(stderr, "sim_rig: --control: %s\n", why.c_str());
            return 1;
        }
        setenv("SIM_RIG_CONTROL", o.control.c_str(), 1);
    }

    // Signals are taken one at a time on this thread, through a signalfd beside the command FIFO;
    // every thread made later (testbed, devices, simulated cores) inherits the mask and never
    // sees them.
    sigset_t handled;
    sigemptyset(&handled);
    // SIGQUIT is passed on like SIGTERM, and SIGPIPE (a reader of the rig's output gone) only
    // fails the write: neither ends the rig while the command's processes use the testbed.
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&handled, s);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    // Handing the terminal's front to the command's group and taking it back, from a group not in
    // front, is allowed while this is blocked.
    sigset_t terminal_stop;
    sigemptyset(&terminal_stop);
    sigaddset(&terminal_stop, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &terminal_stop, nullptr);

    std::unique_ptr<usbsim::testbed> testbed = usbsim::testbed::create();
    if (!testbed) {
        std::fprintf(stderr, "sim_rig: no mock environment: is %s installed?\n", preload_library);
        return 1;
    }
    if (o.device_group != gid_t(-1) && !testbed->give_nodes_to(o.device_group)) {
        std::fprintf(stderr, "sim_rig: cannot open the testbed %s to group %u: %s\n", testbed->root().c_str(),
                     unsigned(o.device_group), std::strerror(errno));
        return 1;
    }
    sim_profile_t chosen_profile;
    sim_profile_default(&chosen_profile, o.form);
    if (!choose_rate(&chosen_profile, o.rate_hz)) {
        std::fprintf(stderr, "sim_rig: the %s profile does not offer %ld Hz\n",
                     o.form == SIM_FORM_HEAD_MOUNTED ? "hmd" : "screen", o.rate_hz);
        return 2;
    }
    sim_rig::bench bench;
    bench.serial_prefix = o.form == SIM_FORM_HEAD_MOUNTED ? HMD_SERIAL_PREFIX : SCREEN_SERIAL_PREFIX;
    bench.make = [&testbed, &chosen_profile](const std::string &serial, const std::string &firmware, std::string *why) {
        sim_profile_t profile = chosen_profile;
        std::snprintf(profile.serial, sizeof profile.serial, "%s", serial.c_str());
        if (!firmware.empty()) std::snprintf(profile.firmware, sizeof profile.firmware, "%s", firmware.c_str());
        auto made = usbsim::simulated_tracker::create(*testbed, profile, tracker_vendor, tracker_product, why);
        // As a real tracker: a runtime killed leaves its channels open and their bytes queued.
        if (made) made->usb().keep_for_gone_hosts(true);
        return made;
    };
    if (!o.control.empty()) {
        bench.delay_file = testbed->root() + "/control-delay";
        if (!sim_rig::set_control_delay(bench, o.control_delay_ms)) {
            std::fprintf(stderr, "sim_rig: cannot write %s: %s\n", bench.delay_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::vector<std::unique_ptr<usbsim::simulated_tracker>> &trackers = bench.trackers;
    for (int i = 0; i < o.trackers; ++i) {
        std::string why;
        auto tracker = bench.make_next(&why);
        if (!tracker) {
            std::fprintf(stderr, "sim_rig: %s\n", why.c_str());
            return 1;
        }
        trackers.push_back(std::move(tracker));
    }
    sim_rig::refused_channel_opens = int(o.refused_connects);
    plug_all(trackers);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "sim_rig: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    // Whatever the command starts (a shell's runtime) becomes the rig's child once its parent
    // has gone, so the rig knows when the last process that may use the testbed has ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t rig = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "sim_rig: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        // A rig that is killed outright must not leave the command running against a testbed
        // that no longer exists.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != rig) _exit(127);
        // A group of its own, so a stop reaches what the command started as well; at a terminal
        // the group takes the rig's place in front, so the command reads it as before.
        const pid_t rig_group = getpgid(rig);
        setpgid(0, 0);
        if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == rig_group) tcsetpgrp(STDIN_FILENO, getpid());
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (o.control_delay_ms > 0 || !bench.delay_file.empty())
            late_control_answers(o.control_delay_ms, bench.delay_file);
        execvp(o.command[0], o.command.data());
        std::fprintf(stderr, "sim_rig: cannot run %s: %s\n", o.command[0], std::strerror(errno));
        _exit(127);
    }

    setpgid(child, child); // also here: a signal may come before the child has run

    int status = 0;
    while (!all_ended(child, &status)) {
        pollfd ready[2] = {{signals, POLLIN, 0}, {control.fd(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) continue;
        if (ready[1].revents != 0) control.take_lines(bench);
        signalfd_siginfo taken{};
        if ((ready[0].revents & POLLIN) == 0 || read(signals, &taken, sizeof taken) != ssize_t(sizeof taken)) continue;
        const int signal_number = int(taken.ssi_signo);
        if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGQUIT) {
            // The group outlives its leader while the command's processes run.
            if (kill(-child, signal_number) != 0) kill(child, signal_number);
        } else if (signal_number == SIGUSR1) {
            unplug_all(trackers);
        } else if (signal_number == SIGUSR2) {
            plug_all(trackers);
        } else if (signal_number == SIGHUP) {
            report_pace(trackers);
        }
    }
    // The terminal comes back to the rig's group, if the command's had it.
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == child) tcsetpgrp(STDIN_FILENO, getpgrp());
    for (auto &t : trackers) report_dropped(*t, false);
    for (auto &t : bench.retired) report_dropped(*t, false);
    std::fflush(stdout);
    // No process is left that could ask the trackers anything: they and the testbed (with its
    // directory) go now.
    trackers.clear();
    bench.retired.clear();
    close(signals);
    testbed.reset();
    return exit_code_of(status);
}
