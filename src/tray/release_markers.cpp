#include "src/tray/release_markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/unicode_text.h"
#include "src/common/unique_fd.h"

namespace nimbel::tray {
namespace {

bool is_marker_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Byte length of the UTF-8 sequence that starts at `pos` (1 for a byte that
// does not start a well-formed sequence).
std::size_t sequence_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0) length = 2;
    else if ((lead & 0xF0) == 0xE0) length = 3;
    else if ((lead & 0xF8) == 0xF0) length = 4;
    if (pos + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

}  // namespace

std::string normalize_release_version(std::string_view version) {
    return std::string(trim_unicode_white_space(version.substr(0, version.find('+'))));
}

std::string sanitize_marker_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (is_marker_char(c)) {
            out.push_back(static_cast<char>(c));
            ++pos;
        } else {
            out.push_back('_');
            pos += sequence_length(text, pos);
        }
    }
    return out;
}

std::optional<ReleaseAlert> evaluate_release_notification(const std::filesystem::path& marker_dir,
                                                          const TrayStatus& status) {
    if (!status.release) return std::nullopt;
    const TrayReleaseStatus& offered = *status.release;
    const std::string target(trim_unicode_white_space(offered.target));
    const std::string version = normalize_release_version(offered.version);
    if (version.empty() || target.empty()) return std::nullopt;

    std::error_code ec;
    std::filesystem::create_directories(marker_dir, ec);
    if (ec) {
        write_stderr_line("[tray] failed to create release marker dir " + marker_dir.string() + ": " + ec.message() +
                          "\n");
        return std::nullopt;
    }

    const std::filesystem::path marker =
        marker_dir / (sanitize_marker_segment(target) + "__" + sanitize_marker_segment(version) + ".notified");
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        const int error = errno;
        if (error != EEXIST) {
            write_stderr_line("[tray] failed to create release marker " + marker.string() + ": " +
                              errno_text(error) + "\n");
        }
        return std::nullopt;
    }
    // Only the file's existence matters from here on; write and flush
    // failures do not hold the alert back.
    (void)write_all(fd.get(), "target=" + target + "\nversion=" + version + "\n");
    (void)::fsync(fd.get());

    ReleaseAlert alert{offered, status.notifications_sound_enabled};
    alert.release.version = version;
    return alert;
}

}  // namespace nimbel::tray
