#include "src/platform/tray/icon_file_cache.h"

#include <glib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/leftovers.h"

namespace nimbel::platform {
namespace {

struct PngImageFree {
    void operator()(png_image* image) const noexcept { png_image_free(image); }
};

Status check_image(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0) return Status::fail("the image has no pixels");
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    if (width > std::numeric_limits<png_uint_32>::max() / 4 / height)
        return Status::fail("the image is too large");
    if (image.pixels.size() != width * height * 4)
        return Status::fail("the pixel buffer does not match the image size");
    return Status::ok();
}

// mkdtemp under `parent`; the error text on failure.
Result<std::filesystem::path> make_directory_in(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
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

}  // namespace

// Written under a temporary name and renamed into place: a host reading
// the file never sees part of it.
static Status write_bytes_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                                  static_cast<gssize>(bytes.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        std::string reason = error != nullptr ? error->message : "cannot write the file";
        g_clear_error(&error);
        return Status::fail(reason);
    }
    return Status::ok();
}

Status write_png_file(const std::filesystem::path& path, const RgbaImage& image) {
    if (Status valid = check_image(image); !valid) return valid;

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    std::unique_ptr<png_image, PngImageFree> release(&png);

    if (png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) == 0) {
        std::string reason = png.message[0] != '\0' ? png.message : "cannot write the PNG file";
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return Status::fail(path.string() + ": " + reason);
    }
    return Status::ok();
}

Result<std::filesystem::path> make_private_directory(const std::string& prefix) {
    std::string errors;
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

template <class Match, class Write>
Result<IconFileCache::Entry> IconFileCache::find_or_write(Match matches, Write write, Written fresh) {
    if (removed_) return Result<Entry>::fail("the icon directory was removed");
    std::size_t index = written_.size();
    for (std::size_t i = 0; i < written_.size(); ++i) {
        if (matches(written_[i])) index = i;
    }
    if (index < written_.size()) {
        struct stat st {};
        if (::stat(written_[index].entry.file.c_str(), &st) == 0) return Result<Entry>::ok(written_[index].entry);
    } else {
        fresh.entry.icon_name = "icon-" + std::to_string(written_.size());
        fresh.entry.file = directory_ / (fresh.entry.icon_name + ".png");
    }
    const Entry entry = index < written_.size() ? written_[index].entry : fresh.entry;
    if (Status made = ensure_directory(); !made) return Result<Entry>::fail(made.error());
    Status status = write(entry.file);
    if (!status) {
        // The folder went while the file was being written (a cleaner of
        // old files, a hand): made again, the file gets one more try.
        struct stat st {};
        if (::lstat(directory_.c_str(), &st) != 0 && errno == ENOENT) {
            if (Status made = ensure_directory(); !made) return Result<Entry>::fail(made.error());
            status = write(entry.file);
        }
        if (!status) return Result<Entry>::fail(status.error());
    }
    if (index == written_.size()) written_.push_back(std::move(fresh));
    return Result<Entry>::ok(entry);
}

Result<IconFileCache::Entry> IconFileCache::file_for(const RgbaImage& image) {
    if (Status valid = check_image(image); !valid) return Result<Entry>::fail(valid.error());
    std::string digest;
    if (gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, image.pixels.data(), image.pixels.size())) {
        digest = sum;
        g_free(sum);
    }
    Written fresh;
    fresh.width = image.width;
    fresh.height = image.height;
    fresh.digest = digest;
    return find_or_write(
        [&](const Written& written) {
            return written.png.empty() && written.width == image.width && written.height == image.height &&
                   !digest.empty() && written.digest == digest;
        },
        [&](const std::filesystem::path& file) { return write_png_file(file, image); }, std::move(fresh));
}

Result<IconFileCache::Entry> IconFileCache::file_for_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return Result<Entry>::fail("the picture is empty");
    Written fresh;
    fresh.png.assign(png.begin(), png.end());
    return find_or_write(
        [&](const Written& written) {
            return written.png.size() == png.size() && std::memcmp(written.png.data(), png.data(), png.size()) == 0;
        },
        [&](const std::filesystem::path& file) { return write_bytes_file(file, png); }, std::move(fresh));
}

void IconFileCache::remove() {
    if (removed_) return;
    removed_ = true;
    written_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace nimbel::platform
