// Test helpers: a scratch directory removed with its contents, and small file utilities.
#ifndef QIVRA_TESTS_RUNTIME_SCRATCH_DIR_H
#define QIVRA_TESTS_RUNTIME_SCRATCH_DIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace runtime_test {

class scratch_dir {
public:
    scratch_dir() {
        char pattern[] = "/tmp/qivra-runtime-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~scratch_dir() {
        if (!path_.empty()) {
            chmod(path_.c_str(), 0755);
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
        std::remove(path);
        return 0;
    }
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

inline bool is_directory(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes `root` + "/" + nested components so that the whole path is exactly `length` characters.
inline std::string make_directory_of_length(const std::string &root, size_t length) {
    mkdir(root.c_str(), 0755);
    std::string path = root;
    while (path.size() < length) {
        size_t room = length - path.size() - 1; // one for the slash
        size_t part = room > 200 ? 200 : room;
        if (room > 200 && room - 200 < 2) {
            part = room - 2; // leave room for a last component of at least one character
        }
        path.append(1, '/').append(part, 'd');
        mkdir(path.c_str(), 0755);
    }
    return path;
}

} // namespace runtime_test

#endif
