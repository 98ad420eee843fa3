#include "desktop/xdg_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "desktop/autostart_entry.h"

namespace nimbel::desktop {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the close's own failure (0 or an errno value).
    int close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 && errno != EINTR ? errno : 0;
    }

private:
    int fd_;
};

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Status::fail(system_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return Status::ok();
}

}  // namespace

XdgAutostart::XdgAutostart(std::string app_name, std::string program_path, std::vector<std::string> args)
    : app_name_(std::move(app_name)), entry_text_(autostart_entry_text(app_name_, program_path, args)) {}

Result<bool> XdgAutostart::is_enabled() const {
    const auto path = autostart_entry_path(app_name_);
    return Result<bool>::ok(path && metadata_readable(path.value()));
}

Status XdgAutostart::enable() {
    const auto path = autostart_entry_path(app_name_);
    if (!path) return Status::fail(path.error());

    const auto directory = path.value().parent_path();
    if (!metadata_readable(directory) && ::mkdir(directory.c_str(), 0777) != 0) {
        return Status::fail(system_error_text(errno));
    }

    FileDescriptor file(::open(path.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return Status::fail(system_error_text(errno));
    if (auto written = write_all(file.get(), entry_text_); !written) return written;
    if (const int error = file.close(); error != 0) return Status::fail(system_error_text(error));
    return Status::ok();
}

Status XdgAutostart::disable() {
    const auto path = autostart_entry_path(app_name_);
    if (!path) return Status::fail(path.error());
    if (!metadata_readable(path.value())) return Status::ok();
    if (::unlink(path.value().c_str()) != 0) return Status::fail(system_error_text(errno));
    return Status::ok();
}

}  // namespace nimbel::desktop
