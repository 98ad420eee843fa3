#include "src/platform/tray/icon_file_cache.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/leftovers.h"

namespace nimbel::platform {
namespace {

// mkdtemp under `parent`; the error text on failure.
Result<std::filesystem::path> make_directory_in(const std::filesystem::path& parent, const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // path afterwards.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Saved first, because building the message may overwrite errno.
        const int error = errno;
        return Result<std::filesystem::path>::fail(parent.string() + ": " + errno_text(error));
    }
    // mkdtemp asks for 0700 but the umask could take more away.
    if (::chmod(pattern.c_str(), S_IRWXU) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(pattern, ignored);
        return Result<std::filesystem::path>::fail(pattern + ": " + errno_text(error));
    }
    return Result<std::filesystem::path>::ok(std::filesystem::path(pattern));
}

// Written under a temporary name and renamed into place: a host reading
// the file never sees part of it.
Status write_bytes_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                                  static_cast<gssize>(bytes.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        std::string reason = error != nullptr ? error->message : "cannot write the file";
        g_clear_error(&error);
        return Status::fail(reason);
    }
    return Status::ok();
}

Result<std::filesystem::path> make_private_directory(const std::string& prefix) {
    std::string errors;
    // A relative value is treated like an unset one. If the directory cannot be made here, the
    // reason is kept for the final message and the temporary directory is tried next.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        auto made = make_directory_in(runtime, prefix);
        if (made) return made;
        errors = made.error() + "; ";
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) temp = "/tmp";
    auto made = make_directory_in(temp, prefix);
    if (made) return made;
    return Result<std::filesystem::path>::fail("cannot create a private directory: " + errors + made.error());
}

}  // namespace

Result<std::unique_ptr<IconFileCache>> IconFileCache::create() {
    auto directory = make_private_directory("nimbel-tray-");
    if (!directory) return Result<std::unique_ptr<IconFileCache>>::fail(directory.error());
    // Should the shell die without its clean-ups, the server's reaper removes it.
    leave_for_reaper(Leftover::tree, directory.value());
    return Result<std::unique_ptr<IconFileCache>>::ok(
        std::unique_ptr<IconFileCache>(new IconFileCache(std::move(directory).value())));
}

IconFileCache::IconFileCache(std::filesystem::path directory) : directory_(std::move(directory)) {}

IconFileCache::~IconFileCache() { remove(); }

Status IconFileCache::ensure_directory() {
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return Status::ok();
        return Status::fail(directory_.string() + " is no longer this process's picture folder");
    }
    if (::mkdir(directory_.c_str(), S_IRWXU) != 0 || ::chmod(directory_.c_str(), S_IRWXU) != 0) {
        return Status::fail(directory_.string() + ": " + errno_text(errno));
    }
    write_stderr_line("[tray] the picture folder " + directory_.string() + " was removed; made it again\n");
    return Status::ok();
}

Result<IconFileCache::Entry> IconFileCache::file_for_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return Result<Entry>::fail("the picture is empty");
    if (removed_) return Result<Entry>::fail("the icon directory was removed");
    const auto known = std::find_if(written_.begin(), written_.end(), [&](const Written& written) {
        return std::equal(written.png.begin(), written.png.end(), png.begin(), png.end());
    });
    Entry entry;
    if (known != written_.end()) {
        struct stat st {};
        if (::stat(known->entry.file.c_str(), &st) == 0) return Result<Entry>::ok(known->entry);
        entry = known->entry;
    } else {
        entry.icon_name = "icon-" + std::to_string(written_.size());
        entry.file = directory_ / (entry.icon_name + ".png");
    }
    if (Status made = ensure_directory(); !made) return Result<Entry>::fail(made.error());
    Status status = write_bytes_file(entry.file, png);
    if (!status) {
        // The folder went while the file was being written (a cleaner of
        // old files, a hand): made again, the file gets one more try.
        struct stat st {};
        if (::lstat(directory_.c_str(), &st) != 0 && errno == ENOENT) {
            if (Status made = ensure_directory(); !made) return Result<Entry>::fail(made.error());
            status = write_bytes_file(entry.file, png);
        }
        if (!status) return Result<Entry>::fail(status.error());
    }
    if (known == written_.end()) written_.push_back({std::vector<std::uint8_t>(png.begin(), png.end()), entry});
    return Result<Entry>::ok(entry);
}

void IconFileCache::remove() {
    if (removed_) return;
    removed_ = true;
    written_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace nimbel::platform
