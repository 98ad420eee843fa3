#include "src/common/file_publish.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "src/common/fd_io.h"
#include "src/common/unique_fd.h"

namespace nimbel {
namespace {

// With the process id, this keeps the temporaries of threads that publish to the same path apart.
std::atomic<unsigned> temporary_serial{0};

// A name of its own for the temporary, hidden, beside the final file, and
// never much longer than a short name even when the final one is long.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string().substr(0, 64) + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(temporary_serial.fetch_add(1)) + ".tmp");
}

// The errno value a GLib file error stands for.
int errno_of(const GError* error) {
    if (error == nullptr || error->domain != G_FILE_ERROR) return EIO;
    constexpr std::pair<GFileError, int> table[] = {
        {G_FILE_ERROR_EXIST, EEXIST},   {G_FILE_ERROR_ISDIR, EISDIR},   {G_FILE_ERROR_ACCES, EACCES},
        {G_FILE_ERROR_NAMETOOLONG, ENAMETOOLONG}, {G_FILE_ERROR_NOENT, ENOENT}, {G_FILE_ERROR_NOTDIR, ENOTDIR},
        {G_FILE_ERROR_NXIO, ENXIO},     {G_FILE_ERROR_NODEV, ENODEV},   {G_FILE_ERROR_ROFS, EROFS},
        {G_FILE_ERROR_TXTBSY, ETXTBSY}, {G_FILE_ERROR_FAULT, EFAULT},   {G_FILE_ERROR_LOOP, ELOOP},
        {G_FILE_ERROR_NOSPC, ENOSPC},   {G_FILE_ERROR_NOMEM, ENOMEM},   {G_FILE_ERROR_MFILE, EMFILE},
        {G_FILE_ERROR_NFILE, ENFILE},   {G_FILE_ERROR_BADF, EBADF},     {G_FILE_ERROR_INVAL, EINVAL},
        {G_FILE_ERROR_PIPE, EPIPE},     {G_FILE_ERROR_AGAIN, EAGAIN},   {G_FILE_ERROR_INTR, EINTR},
        {G_FILE_ERROR_IO, EIO},         {G_FILE_ERROR_PERM, EPERM},     {G_FILE_ERROR_NOSYS, ENOSYS},
    };
    for (const auto& [code, value] : table) {
        if (error->code == code) return value;
    }
    return EIO;
}

// Written beside the path, flushed, and renamed over it: GLib's consistent
// replacement.
int replace_file(const std::filesystem::path& path, std::string_view content) {
    GError* error = nullptr;
    if (g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0666, &error)) {
        return 0;
    }
    const int code = errno_of(error);
    g_error_free(error);
    return code;
}

}  // namespace

int publish_file(const std::filesystem::path& path, std::string_view content, FilePublish how) noexcept {
    try {
        if (how == FilePublish::replace) return replace_file(path, content);
        std::filesystem::path temporary;
        UniqueFd file;
        for (int attempt = 0; attempt < 16 && !file; ++attempt) {
            temporary = temporary_beside(path);
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return errno;
            file.reset(fd);
        }
        if (!file) return EEXIST;

        int error = write_all(file.get(), content);
        if (error == 0 && ::fsync(file.get()) != 0) error = errno;
        if (const int closed = file.close(); error == 0) error = closed;
        if (error == 0) {
            if (::link(temporary.c_str(), path.c_str()) == 0) {
                (void)::unlink(temporary.c_str());
                return 0;
            }
            error = errno;
        }
        (void)::unlink(temporary.c_str());
        return error;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace nimbel
