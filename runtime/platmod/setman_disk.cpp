// Settings store: the file system steps, every one through directory descriptors so that a
// device name or a planted link can never lead a read or a write outside the device directory.
#include "runtime/platmod/setman_file.h"
#include "runtime/runtime_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

bool read_descriptor(void *context, uint64_t offset, uint8_t *out, size_t length) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           runtime_read_at(*static_cast<int *>(context), out, length, static_cast<off_t>(offset));
}

int write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

// Creates the temporary file. One a killed writer left behind is removed and the creation tried
// once more; the device's disk lock keeps two writers of this process from meeting here.
int create_temporary(int directory, const char *name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0644);
        if (fd >= 0 || errno != EEXIST || attempt > 0) {
            return fd;
        }
        if (unlinkat(directory, name, 0) != 0 && errno != ENOENT) {
            return -1;
        }
    }
    return -1;
}

} // namespace

int setman_open_base_directory(std::string_view base, bool create) {
    // A trailing slash would make the kernel follow a link at the last component.
    while (base.size() > 1 && base.back() == '/') {
        base.remove_suffix(1);
    }
    // No base is no directory: never the current one.
    if (base.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string path(base);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT || !create) {
        return fd;
    }
    // Someone removed the storage directory while the runtime ran: it is made again, its last
    // component only (what holds it is not the store's to make), and whatever stands at the name
    // by the time it is opened is taken only when it is a directory, never through a link.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    return open(path.c_str(), flags);
}

int setman_open_device_directory(int base_fd, const char *name, bool create) {
    if (create && mkdirat(base_fd, name, 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

setman_load_t setman_load_file(int directory, const setman_handler_t &handler,
                               setman_value_t &out) {
    out = setman_value_t{};
    out.handler_id = handler.id;
    runtime_fd file(openat(directory, handler.file_name,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        return errno == ENOENT ? setman_load_t::missing : setman_load_t::invalid;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return setman_load_t::invalid;
    }
    // The lengths are checked against the size of this very descriptor's file.
    int fd = file.get();
    setman_source_t source{static_cast<uint64_t>(status.st_size), &read_descriptor, &fd};
    switch (setman_file_decode(handler, source, out)) {
    case setman_decode_t::accepted: return setman_load_t::loaded;
    case setman_decode_t::no_memory: return setman_load_t::no_memory;
    case setman_decode_t::rejected: break;
    }
    return setman_load_t::invalid;
}

int setman_write_file(int directory, const setman_handler_t &handler,
                      const setman_file_pieces_t &pieces) {
    runtime_fd file(create_temporary(directory, handler.temporary_name));
    if (file.get() < 0) {
        return errno;
    }
    int error = write_all(file.get(), std::span(pieces.head).first(pieces.head_size));
    if (error == 0) {
        error = write_all(file.get(), pieces.tail);
    }
    if (error == 0 && fsync(file.get()) != 0) {
        error = errno;
    }
    if (int closed = file.close_checked(); error == 0) {
        error = closed;
    }
    if (error == 0 &&
        renameat(directory, handler.temporary_name, directory, handler.file_name) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(directory, handler.temporary_name, 0);
        return error;
    }
    return fsync(directory) == 0 ? 0 : errno;
}

int setman_remove_file(int directory, const setman_handler_t &handler) {
    if (unlinkat(directory, handler.file_name, 0) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    return fsync(directory) == 0 ? 0 : errno;
}

void setman_remove_temporary_file(int directory, const setman_handler_t &handler) {
    unlinkat(directory, handler.temporary_name, 0);
}
