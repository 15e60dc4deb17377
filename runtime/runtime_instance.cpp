// The claim a running runtime holds, so that a second one refuses to start, and that no other
// user can take to keep the runtime down.
#include "runtime/runtime_instance.h"
#include "runtime/runtime.h"
#include "runtime/runtime_fd.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_storage.h"

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_trusted.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr int claimed = 0;
constexpr int refused = 1;
constexpr int no_lock_file = -1; // the place takes no file: the instance name alone keeps others out

// What start-up passed by, for the log once it is open; written once, by the main thread, before
// any other thread exists.
char instance_note[256];

using transport_trusted::service_account;

// Where the lock lives and who may own it. Root and the service user share one place, the
// service user's home (the unit's state directory), so that a runtime of either keeps the
// other out; while that does not exist, root's storage base. Any other user's runtimes meet in
// that user's own storage base. Each place is a directory only its owners can write, so nobody
// else can plant, replace or link the lock file.
struct claim_place {
    char directory[PATH_MAX] = "";
    std::array<uid_t, 2> owners{};
    bool system = false;          // root's and the service user's place
    bool make = true;             // made as storage is; the service user's home is the unit's to make
    bool give_to_service = false; // root makes what the service user must open later
};

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text;
}

claim_place choose_place(uid_t uid, const service_account &service) {
    claim_place place;
    const bool service_runtime = service.exists && uid == service.uid;
    place.system = uid == 0 || service_runtime;
    const char *directory = nullptr;
    if (place.system) {
        place.owners = {0, service.exists ? service.uid : 0};
        struct stat status {};
        const bool home = service.exists && service.home[0] == '/' && lstat(service.home, &status) == 0 &&
                          S_ISDIR(status.st_mode);
        place.make = !(home || service_runtime);
        place.give_to_service = uid == 0 && !place.make;
        directory = place.make ? RUNTIME_ROOT_STORAGE_BASE : service.home;
    } else {
        place.owners = {uid, uid};
        directory = get_default_storage_base();
    }
    const std::string_view text = without_trailing_slashes(directory);
    if (!text.empty() && text.size() < sizeof place.directory) {
        std::memcpy(place.directory, text.data(), text.size());
        place.directory[text.size()] = '\0';
    }
    return place;
}

bool owned_by(const claim_place &place, uid_t owner) { return owner == place.owners[0] || owner == place.owners[1]; }

// The lock file's name carries the network namespace: runtimes exclude each other where their
// clients would meet, as the abstract names do, and not across namespaces.
void lock_file_name(char *buffer, size_t size) {
    struct stat status {};
    if (stat("/proc/self/ns/net", &status) == 0) {
        std::snprintf(buffer, size, "platform_runtime-net%llu.lock", static_cast<unsigned long long>(status.st_ino));
    } else {
        std::snprintf(buffer, size, "platform_runtime.lock");
    }
}

// Opens the place's directory without following a link; -1 (with `why` set) when it is not a
// directory that only its owners can write.
int open_place(const claim_place &place, const char **why) {
    if (place.directory[0] == '\0') {
        *why = "no directory";
        return -1;
    }
    if (place.make && !ensure_directory(place.directory)) {
        *why = std::strerror(errno);
        return -1;
    }
    runtime_fd directory(open(place.directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (directory.get() < 0 || fstat(directory.get(), &status) != 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (!owned_by(place, status.st_uid) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "another user owns it or may write in it";
        return -1;
    }
    return directory.release();
}

// Says that another runtime holds `what` (its lock file) and gives the exit status for that.
int already_running(const char *program, const char *what) {
    std::fprintf(stderr,
                 "%s: not starting: another platform runtime is running in this network namespace (it holds %s)\n",
                 program, what);
    return RUNTIME_EXIT_ALREADY_RUNNING;
}

// Whether some process holds a lock on the file at `path`, which this process need not be able to
// open: the kernel's table of locks, which every user may read, names each lock by its file's
// device and inode, and a file's own are had by stat, for which searching its directory is enough.
// A waiter's line ("N: -> FLOCK ...") holds nothing.
bool lock_held(const char *path) {
    struct stat file {};
    if (stat(path, &file) != 0 || !S_ISREG(file.st_mode)) return false;
    FILE *table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return false;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, table) != nullptr) {
        char kind[16] = "";
        unsigned int device_major = 0;
        unsigned int device_minor = 0;
        unsigned long long inode = 0;
        held = std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &device_major, &device_minor, &inode) == 4 &&
               std::strcmp(kind, "FLOCK") == 0 && device_major == major(file.st_dev) &&
               device_minor == minor(file.st_dev) && inode == file.st_ino;
    }
    std::fclose(table);
    return held;
}

// The lock of root's and the service user's place, when a runtime of theirs holds it: a plain
// user's runtime leaves the trackers to that one however the instance name stands (another user
// may hold that name and let it go at any moment, so a look at the name alone would depend on
// timing). Both places their runtimes may use are looked at, the service user's home and root's
// storage base, as the home may have come or gone since such a runtime started. The lock file's
// path in `path`, or null when neither is held.
const char *held_system_lock(const service_account &service, char *path, size_t size) {
    char name[64];
    lock_file_name(name, sizeof name);
    const char *const directories[] = {service.exists ? service.home : "", RUNTIME_ROOT_STORAGE_BASE};
    for (const char *directory : directories) {
        if (directory[0] != '/') continue;
        const std::string_view text = without_trailing_slashes(directory);
        if (std::snprintf(path, size, "%.*s/%s", int(text.size()), text.data(), name) >= int(size)) continue;
        if (lock_held(path)) return path;
    }
    return nullptr;
}

// Takes the lock; `claimed`, RUNTIME_EXIT_ALREADY_RUNNING or `refused`, each with its line said.
int take_lock(const char *program, const claim_place &place, const service_account &service, int directory,
              const char *path, const char *name, int *holder) {
    runtime_fd file(openat(directory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    // A place that takes no file (read-only, full) keeps no runtime down: the name still does.
    if (file.get() < 0 && (errno == EROFS || errno == ENOSPC || errno == EDQUOT)) {
        return no_lock_file;
    }
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
        std::fprintf(stderr, "%s: not starting: cannot open %s: %s\n", program, path, std::strerror(errno));
        return refused;
    }
    // Nobody but its owners may open it: a lock is taken with any descriptor, even a read-only one.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || !owned_by(place, status.st_uid) ||
        (status.st_mode & 077) != 0) {
        std::fprintf(stderr, "%s: not starting: %s is not a private file of the runtime's users\n", program, path);
        return refused;
    }
    if (place.give_to_service && status.st_uid == 0 && fchown(file.get(), service.uid, service.gid) != 0) {
        std::fprintf(stderr, "%s: not starting: cannot give %s to %s: %s\n", program, path,
                     transport_trusted::service_user(), std::strerror(errno));
        return refused;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return already_running(program, path);
        std::fprintf(stderr, "%s: not starting: cannot lock %s: %s\n", program, path, std::strerror(errno));
        return refused;
    }
    *holder = file.release();
    return claimed;
}

// Runs `body` on a thread of its own with every signal blocked, so the stop signals stay the main
// thread's. False when no thread could be made.
template <typename Body> bool start_quiet_thread(std::thread *thread, Body body) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
        *thread = std::thread(std::move(body));
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// A connection to the instance name is a later runtime's look at who holds it (its credentials
// are all it wants): taken and closed at once, on a thread of its own, so that the name's queue
// never fills and every look finds this runtime. The thread lasts as long as the process and its
// claim. Without a thread the name is still held, and a look finds it while its queue has room.
void answer_looks(int fd) {
    std::thread thread;
    if (!start_quiet_thread(&thread, [fd] {
            for (;;) {
                const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    close(peer);
                } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    usleep(10000); // out of descriptors or memory for the moment: look again soon
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    return;
                }
            }
        }))
        return;
    thread.detach();
}

bool bind_name(int fd) {
    sockaddr_un address{};
    socklen_t length = 0;
    // The name fits, so the address is always made.
    static_assert(sizeof RUNTIME_INSTANCE_NAME - 1 <= transport_internal::abstract_name_max);
    (void)transport_internal::abstract_address("", RUNTIME_INSTANCE_NAME, &address, &length);
    return bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 && listen(fd, 16) == 0;
}

// The instance name while another user's process holds it: this runtime takes it once it is free,
// so that a later runtime of that user, or of any plain user, still finds this one. The socket
// waits unbound for `runtime_instance_keep_claiming`, which tries it about once a second.
struct pending_name {
    int fd = -1;
    std::thread retry;
    std::mutex mutex;
    std::condition_variable stop_wanted;
    bool stop = false;
};
pending_name pending;

constexpr auto name_retry_interval = std::chrono::seconds(1);

// The instance name: advertised by every runtime, so that one whose lock lies elsewhere (a user
// without a lock place, a plain user while the service runs, root while the service's home did
// not exist yet) sees the runtime it must leave the trackers to. A holder of root, of this user
// or of the service user is such a runtime; any other is a squatter: named, and passed by.
int take_name(const char *program, const service_account &service, int *holder) {
    runtime_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        std::fprintf(stderr, "%s: not starting: cannot make a socket to claim @%s: %s\n", program,
                     RUNTIME_INSTANCE_NAME, std::strerror(errno));
        return refused;
    }
    if (bind_name(fd.get())) {
        *holder = fd.release();
        answer_looks(*holder);
        return claimed;
    }
    if (errno != EADDRINUSE) {
        std::fprintf(stderr, "%s: cannot hold @%s (%s); starting without it\n", program, RUNTIME_INSTANCE_NAME,
                     std::strerror(errno));
        return claimed;
    }
    const transport_trusted::name_holder other = transport_trusted::abstract_name_holder(RUNTIME_INSTANCE_NAME);
    if (other.listening && transport_trusted::trusted_uid(other.uid, service)) {
        std::fprintf(stderr,
                     "%s: not starting: another platform runtime is running in this network namespace (it "
                     "holds @%s, as uid %u)\n",
                     program, RUNTIME_INSTANCE_NAME, unsigned(other.uid));
        return RUNTIME_EXIT_ALREADY_RUNNING;
    }
    if (other.listening) {
        std::snprintf(instance_note, sizeof instance_note,
                      "@%s is held by a process of uid %u (pid %d), not a runtime this one defers to",
                      RUNTIME_INSTANCE_NAME, unsigned(other.uid), int(other.pid));
    } else {
        std::snprintf(instance_note, sizeof instance_note,
                      "@%s is held by a process that takes no connections, so its user is unknown",
                      RUNTIME_INSTANCE_NAME);
    }
    std::fprintf(stderr, "%s: %s; starting anyway\n", program, instance_note);
    pending.fd = fd.release();
    return claimed;
}

} // namespace

extern "C" const char *runtime_instance_note(void) { return instance_note; }

extern "C" void runtime_instance_keep_claiming(void) {
    if (pending.fd < 0 || pending.retry.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(pending.mutex);
        pending.stop = false;
    }
    const int fd = pending.fd;
    if (!start_quiet_thread(&pending.retry, [fd] {
            std::unique_lock<std::mutex> lock(pending.mutex);
            while (!pending.stop_wanted.wait_for(lock, name_retry_interval, [] { return pending.stop; })) {
                if (!bind_name(fd)) continue; // still held (or not to be had for now): next second
                pending.fd = -1;
                answer_looks(fd);
                runtime_log_line(ZOZO_LOG_LEVEL_INFO, "@" RUNTIME_INSTANCE_NAME
                                                      " is free again; this runtime holds it now");
                return;
            }
        }))
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, "No thread to take @" RUNTIME_INSTANCE_NAME " once it is free");
}

extern "C" void runtime_instance_stop_claiming(void) {
    if (!pending.retry.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(pending.mutex);
        pending.stop = true;
    }
    pending.stop_wanted.notify_all();
    pending.retry.join();
}

extern "C" int runtime_claim_instance(const char *program) {
    // Kept for the life of the process: the descriptors are the claim.
    static int lock_holder = -1;
    static int name_holder = -1;
    if (lock_holder >= 0 || name_holder >= 0) {
        return claimed;
    }
    const service_account service = transport_trusted::look_up_account();
    const claim_place place = choose_place(geteuid(), service);
    if (!place.system) {
        char system_lock[PATH_MAX + 64];
        if (const char *held = held_system_lock(service, system_lock, sizeof system_lock)) {
            return already_running(program, held);
        }
    }
    const char *why = nullptr;
    if (const runtime_fd directory(open_place(place, &why)); directory.get() >= 0) {
        char name[64];
        lock_file_name(name, sizeof name);
        char path[PATH_MAX + sizeof name];
        std::snprintf(path, sizeof path, "%s/%s", place.directory, name);
        if (int result = take_lock(program, place, service, directory.get(), path, name, &lock_holder);
            result == no_lock_file) {
            std::fprintf(stderr, "%s: no file for the one-runtime lock (%s: %s); only @%s keeps a second runtime out\n",
                         program, path, std::strerror(errno), RUNTIME_INSTANCE_NAME);
        } else if (result != claimed) {
            return result;
        }
    } else {
        std::fprintf(stderr, "%s: no private directory for the one-runtime lock (%s: %s); only @%s keeps a second "
                             "runtime out\n",
                     program, place.directory[0] != '\0' ? place.directory : "(none)", why, RUNTIME_INSTANCE_NAME);
    }
    return take_name(program, service, &name_holder);
}
