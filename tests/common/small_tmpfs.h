#pragma once

// A full disk for tests: a tmpfs of one page mounted on a directory (the
// tests run as root), filled up. Unmounted when it goes.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace nimbel::testing {

class SmallTmpfs {
public:
    // `inodes`: how many files it may hold, its root included.
    SmallTmpfs(const std::filesystem::path& where, int inodes = 64) : where_(where) {
        std::filesystem::create_directories(where_);
        const std::string options = "size=4k,mode=0755,nr_inodes=" + std::to_string(inodes);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Takes every block with a file named `name`; true when the disk is full.
    bool fill(const std::string& name = ".filler") {
        const int fd = ::open((where_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(1024, '\0');
        int error = 0;
        for (;;) {
            if (::write(fd, block.data(), block.size()) < 0) {
                error = errno;
                break;
            }
        }
        ::close(fd);
        return error == ENOSPC;
    }
    // Room again: the filler goes, and there are blocks and inodes to spare.
    bool free_up(const std::string& name = ".filler") {
        std::filesystem::remove(where_ / name);
        return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, "size=64k,nr_inodes=64") == 0;
    }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace nimbel::testing
