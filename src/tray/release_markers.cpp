#include "src/tray/release_markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/file_publish.h"
#include "src/common/queued_line_writer.h"
#include "src/common/unicode_text.h"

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

// The marker lines: the server decides which releases are offered, so they
// are rate-limited, and a cause that lasts is reported once per marker, not
// at every poll.
LimitedLineKind directory_lines{"[tray] failed to create release marker dir"};
LimitedLineKind marker_lines{"[tray] failed to create release marker"};

void report_marker_failure(LimitedLineKind& kind, const std::filesystem::path& marker, const std::string& line) {
    static std::mutex mutex;
    static std::deque<std::string> reported;  // oldest first, at most max_remembered
    constexpr std::size_t max_remembered = 64;
    {
        std::lock_guard lock(mutex);
        if (std::find(reported.begin(), reported.end(), marker.string()) != reported.end()) return;
        reported.push_back(marker.string());
        if (reported.size() > max_remembered) reported.pop_front();
    }
    write_stderr_line_limited(kind, line + "\n");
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

    const std::string name = sanitize_marker_segment(target) + "__" + sanitize_marker_segment(version) + ".notified";
    const std::filesystem::path marker = marker_dir / name;

    std::error_code ec;
    std::filesystem::create_directories(marker_dir, ec);
    if (ec) {
        report_marker_failure(directory_lines, marker,
                              "[tray] failed to create release marker dir " + marker_dir.string() + ": " + ec.message());
        return std::nullopt;
    }

    // Announced before: silent, also when nothing could be written now.
    struct stat present{};
    if (::lstat(marker.c_str(), &present) == 0) return std::nullopt;

    // The marker appears whole or not at all: an existing one still means
    // announced, so it is linked in place only if none is there.
    const int error = publish_file(marker, "target=" + target + "\nversion=" + version + "\n", FilePublish::exclusive);
    if (error == EEXIST) return std::nullopt;
    if (error != 0) {
        report_marker_failure(marker_lines, marker,
                              "[tray] failed to create release marker " + (marker_dir / outside_text_in_line(name)).string() +
                                  ": " + errno_text(error));
        return std::nullopt;
    }

    ReleaseAlert alert{offered, status.notifications_sound_enabled};
    alert.release.version = version;
    return alert;
}

}  // namespace nimbel::tray
