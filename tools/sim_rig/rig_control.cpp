// sim_rig's command channel: the commands and the FIFO they come through.
#include "tools/sim_rig/rig_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim_rig {

namespace {

// A command line longer than this is no command: it is dropped whole.
constexpr size_t longest_line = 1024;

// Refusals are reported on standard error and flushed at once, so they appear without waiting on a
// buffer.
void refuse(const std::string &why) {
    std::fprintf(stderr, "sim_rig: control: %s\n", why.c_str());
    std::fflush(stderr);
}

// Standard output is fully buffered when it is a pipe, so each line is flushed at once; a test
// reading "tracker X plugged" sees it when it happens.
void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Splits on blanks, tabs and carriage returns, so a line written with CRLF endings still parses: "
// unplug\t2\r" gives {"unplug", "2"}.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        // For the last word find_first_of returns npos, and the min turns that into the line's
        // end.
        const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.emplace_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// The trackers a command names: the one numbered `word` (from 1), or every one when `word` is
// absent and `all` is allowed. Empty, after saying why, when it names none.
std::vector<size_t> chosen(const bench &b, const std::vector<std::string> &words, bool all) {
    std::vector<size_t> places;
    // words[0] always exists here, because run_command returns on an empty line before calling
    // this.
    if (words.size() < 2) {
        if (!all) {
            refuse(words[0] + " wants a tracker's number");
            return places;
        }
        for (size_t i = 0; i < b.trackers.size(); ++i) places.push_back(i);
        return places;
    }
    const std::string &number = words[1];
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(number.c_str(), &end, 10);
    // The number must be whole and lie within the tracker count. With 3 trackers, "0", "4" and
    // "2x" are all refused; "2x" fails because end stops at 'x'.
    if (errno != 0 || end == number.c_str() || *end != '\0' || n < 1 || size_t(n) > b.trackers.size()) {
        refuse("no tracker numbered " + number + " (the rig has 1 to " + std::to_string(b.trackers.size()) + ")");
        return places;
    }
    // Numbers count from 1 and places from 0, so "2" picks trackers[1].
    places.push_back(size_t(n - 1));
    return places;
}

// Tracker `place` gives way to `next`, which is plugged in its place.
void put_in_place(bench &b, size_t place, std::unique_ptr<usbsim::simulated_tracker> next) {
    // A reference to the vector slot, so the move below puts the new tracker in the same place;
    // the old one goes to retired rather than being destroyed, so main can still report its
    // dropped frames at the end.
    std::unique_ptr<usbsim::simulated_tracker> &current = b.trackers[place];
    if (current->usb().plugged()) unplug(*current);
    b.retired.push_back(std::move(current));
    current = std::move(next);
    // plug announces "plugged" only after the new tracker's hot-plug work has run.
    plug(*current);
}

void replace(bench &b, const std::vector<size_t> &places) {
    for (const size_t place : places) {
        std::string why;
        std::unique_ptr<usbsim::simulated_tracker> next = b.make_next(&why);
        // Stops at the first failure; places already replaced stay replaced. make_next does not
        // advance the serial counter on failure, so no serial is skipped.
        if (!next) {
            refuse("cannot make a new tracker: " + why);
            return;
        }
        put_in_place(b, place, std::move(next));
    }
}

// The same tracker (its serial, its refusal switch) comes back, made anew, with `version`.
void give_firmware(bench &b, size_t place, const std::string &version) {
    // Valid until put_in_place moves the old tracker to retired, which is why its serial and
    // refusal state are read before that call.
    usbsim::simulated_tracker &old = *b.trackers[place];
    std::string why;
    std::unique_ptr<usbsim::simulated_tracker> next = b.make(old.serial(), version, &why);
    if (!next) {
        refuse("cannot make the tracker again: " + why);
        return;
    }
    // The refusal switch and its follow-up are copied to the new tracker, so a firmware change
    // does not silently clear a refuse command.
    usbsim::refusal then = usbsim::refusal::stay;
    const bool refuses = old.usb().refuses_images(&then);
    next->usb().refuse_images(refuses, then);
    // Said before the swap, so this line comes before the old tracker's "unplugged" and the new
    // one's "plugged".
    say("tracker " + old.serial() + " has firmware " + version);
    put_in_place(b, place, std::move(next));
}

// Places are printed from 1, matching the numbers that commands take.
void list(bench &b) {
    for (size_t i = 0; i < b.trackers.size(); ++i) {
        usbsim::simulated_tracker &t = *b.trackers[i];
        say("tracker " + std::to_string(i + 1) + ": " + t.serial() + ", " +
            (t.usb().plugged() ? "plugged" : "unplugged") + ", firmware " + t.usb().version() +
            (t.usb().upgrade_mode() ? " (in upgrade mode)" : "") +
            (t.usb().refuses_images() ? ", refuses firmware images" : ""));
    }
}

} // namespace

const char *const control_help =
    "Commands of --control FIFO, one a line (N is a tracker's place: 1 to the number of trackers,\n"
    "in the order first plugged; what a command did is said on standard output, a refusal on\n"
    "standard error):\n"
    "  unplug [N]          unplug tracker N, or every one (one unplugged already is refused)\n"
    "  plug [N]            plug tracker N, or every one, back in (one plugged in already is refused)\n"
    "  replace [N]         put a new tracker, with a serial not used before, in tracker N's place\n"
    "                      (or in every place): the old one is unplugged, the new one plugged\n"
    "  firmware N VERSION  tracker N comes back (unplugged and plugged) with firmware VERSION,\n"
    "                      made anew: what was set in the tracker itself is gone\n"
    "  refuse N [THEN]     tracker N refuses every firmware image it is sent, as one whose sum\n"
    "                      fails, and then stays in upgrade mode (THEN stay, the default), comes\n"
    "                      back in upgrade mode (upgrade) or operational with the firmware it\n"
    "                      had (return); accept N takes sound images again\n"
    "  list                say each tracker's place, serial, plug state and firmware\n"
    "  delay MS            answer every control request MS milliseconds late from now on (0 to\n"
    "                      1000), as --control-delay does from the start\n";

// Length is capped one below the profile's firmware field, leaving room for the terminating NUL
// when make copies it in. Only characters from '!' to '~' pass, so spaces and control characters
// fail.
bool plain_version(const std::string &version) {
    if (version.empty() || version.size() >= sizeof(sim_profile_t{}.firmware)) return false;
    for (const char c : version)
        if (c <= ' ' || c > '~') return false;
    return true;
}

std::unique_ptr<usbsim::simulated_tracker> bench::make_next(std::string *why) {
    char serial[64];
    // Serials are the prefix and a four-digit counter: with prefix "KX9Q1-SIM" and nothing made
    // yet, this gives "KX9Q1-SIM-0001". The counter only grows, so a replacement never reuses a
    // serial.
    std::snprintf(serial, sizeof serial, "%s-%04d", serial_prefix.c_str(), serials_made + 1);
    std::unique_ptr<usbsim::simulated_tracker> made = make(serial, std::string(), why);
    if (made) ++serials_made;
    return made;
}

// Set by main before the first plug and applied again at every plug, so each arrival starts with
// this many refused channel opens.
int refused_channel_opens = 0;

const char *const plain_version_rule = "(printable, no blank, under 128 characters)";

void plug(usbsim::simulated_tracker &tracker) {
    if (tracker.usb().plugged()) return;   // in already: nothing happens, so nothing is said
    // Armed before plug so that the refusals apply to the opens this arrival triggers.
    tracker.usb().fail_channel_opens(refused_channel_opens);
    tracker.usb().plug();
    // Waits for the hot-plug work so that "plugged" is printed only once the device can be found.
    tracker.usb().wait_idle();
    say("tracker " + tracker.serial() + " plugged");
}

void unplug(usbsim::simulated_tracker &tracker) {
    if (!tracker.usb().plugged()) return;
    tracker.usb().unplug();
    tracker.usb().wait_idle();
    say("tracker " + tracker.serial() + " unplugged");
}

bool set_control_delay(bench &b, long delay_ms) {
    // delay_file is set only when there is a control FIFO; without it there is no file to change.
    if (b.delay_file.empty()) {
        errno = ENOTSUP;
        return false;
    }
    // Written aside and renamed over, so a request never reads half a number.
    const std::string aside = b.delay_file + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = std::to_string(delay_ms);
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int saved = errno;
    close(fd);
    if (!written || rename(aside.c_str(), b.delay_file.c_str()) != 0) {
        if (!written) errno = saved;
        unlink(aside.c_str());
        return false;
    }
    return true;
}

void run_command(bench &b, std::string_view line) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty()) return;
    const std::string &command = words[0];
    // Word limits: unplug, plug and replace take 2, firmware and refuse take 3, list takes 1, and
    // accept and delay take 2. "list 1" and "accept 1 stay" are refused as too many words.
    const bool one_or_all = command == "unplug" || command == "plug" || command == "replace";
    const size_t most_words =
        one_or_all ? 2 : command == "firmware" || command == "refuse" ? 3 : command == "list" ? 1 : 2;
    if (words.size() > most_words) {
        refuse("too many words for " + command + ": " + std::string(line));
        return;
    }
    if (command == "unplug" || command == "plug") {
        const bool plugging = command == "plug";
        // When chosen refuses, it returns no places, so the loop does nothing more.
        for (const size_t place : chosen(b, words, true)) {
            usbsim::simulated_tracker &t = *b.trackers[place];
            // Also where the command names every tracker: one in that state already is said so.
            if (t.usb().plugged() == plugging) {
                refuse("tracker " + t.serial() + (plugging ? " is plugged in already" : " is unplugged already"));
            } else if (plugging) {
                plug(t);
            } else {
                unplug(t);
            }
        }
    } else if (command == "replace") {
        replace(b, chosen(b, words, true));
    } else if (command == "firmware") {
        const std::vector<size_t> places = chosen(b, words, false);
        if (places.empty()) return;
        // chosen has already checked the number; the version must also be present and plain.
        if (words.size() < 3 || !plain_version(words[2])) {
            refuse(std::string("firmware wants a version ") + plain_version_rule + " after the number: " +
                   std::string(line));
            return;
        }
        give_firmware(b, places[0], words[2]);
    } else if (command == "refuse" || command == "accept") {
        const std::vector<size_t> places = chosen(b, words, false);
        if (places.empty()) return;
        usbsim::refusal then = usbsim::refusal::stay;
        // Only refuse can reach 3 words, so accept always gets "stay", which its call ignores.
        const std::string after = words.size() == 3 ? words[2] : "stay";
        if (after == "upgrade") {
            then = usbsim::refusal::restart_upgrade;
        } else if (after == "return") {
            then = usbsim::refusal::restart_operational;
        } else if (after != "stay") {
            refuse("refuse takes stay, upgrade or return after the number, not " + after);
            return;
        }
        // Without "all", chosen yields exactly one place.
        usbsim::simulated_tracker &t = *b.trackers[places[0]];
        t.usb().refuse_images(command == "refuse", then);
        say("tracker " + t.serial() +
            (command == "refuse" ? " refuses firmware images, then " + after : std::string(" accepts firmware images")));
    } else if (command == "list") {
        list(b);
    } else if (command == "delay") {
        char *end = nullptr;
        errno = 0;
        // -1 stands in when no number was given, so the range check below refuses it along with
        // bad text.
        const long ms = words.size() == 2 ? std::strtol(words[1].c_str(), &end, 10) : -1;
        if (words.size() < 2 || errno != 0 || end == words[1].c_str() || *end != '\0' || ms < 0 || ms > 1000) {
            refuse("delay wants a number of milliseconds from 0 to 1000: " + std::string(line));
        } else if (!set_control_delay(b, ms)) {
            refuse("cannot change the delay: " + std::string(std::strerror(errno)));
        } else {
            say("control requests answered " + std::to_string(ms) + " ms late");
        }
    } else {
        refuse("unknown command " + command + " (unplug, plug, replace, firmware, refuse, accept, list, delay)");
    }
}

// The FIFO is removed only when this rig created it; one that was already at the path stays.
control_fifo::~control_fifo() {
    if (fd_ >= 0) close(fd_);
    if (made_) unlink(path_.c_str());
}

bool control_fifo::open(const std::string &path, std::string *why) {
    path_ = path;
    // An existing path is accepted here, and the fstat check below rejects it when it is not a
    // FIFO. made_ is set first, so the destructor still removes a FIFO made here even when the
    // later open fails.
    if (mkfifo(path.c_str(), 0600) == 0) {
        made_ = true;
    } else if (errno != EEXIST) {
        *why = "cannot make the FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    // Opening a FIFO for reading with O_NONBLOCK returns at once even before any writer has opened
    // it, so startup does not wait for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd_ < 0 || fstat(fd_, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        *why = path + (fd_ < 0 ? ": " + std::string(std::strerror(errno)) : std::string(" is no FIFO"));
        return false;
    }
    return true;
}

void control_fifo::take_lines(bench &b) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        // With no writer data, a nonblocking read fails with EAGAIN; any other error also ends
        // this round.
        if (got < 0) break;   // nothing more for now
        if (got == 0) {
            // Every writer has closed: what one wrote without a newline is its last line, not the
            // head of the next writer's. The FIFO is opened again, so the end is not seen anew.
            if (!partial_.empty() && !skipping_) run_command(b, partial_);
            partial_.clear();
            skipping_ = false;
            const int again = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (again >= 0) {
                // dup2 puts the new descriptor in fd_'s number, so the descriptor main polls stays
                // the same. If the reopen fails, the old one is kept.
                dup2(again, fd_);
                close(again);
            }
            break;
        }
        partial_.append(buffer, size_t(got));
        // Each complete line is run and removed: "plug 1\nunpl" runs "plug 1" and keeps "unpl" for
        // the next read.
        for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            const std::string line = partial_.substr(0, end);
            partial_.erase(0, end + 1);
            if (skipping_) {
                // The first newline after an over-long line ends that line, and its tail is
                // dropped rather than run.
                skipping_ = false;
            } else {
                run_command(b, line);
            }
        }
        // More than 1024 bytes with no newline is refused once, and everything up to the next
        // newline is skipped.
        if (partial_.size() > longest_line) {
            if (!skipping_) refuse("a line of more than " + std::to_string(longest_line) + " bytes is no command");
            skipping_ = true;
            partial_.clear();
        }
    }
}

} // namespace sim_rig
