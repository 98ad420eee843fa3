/*
 * Switches start at login on and off by writing or removing one desktop entry in the user's
 * autostart directory. The entry's text is fixed at construction, while its path is worked out
 * anew on each call. The file's presence is the only state, so a change made by another program
 * shows at the next query.
 */
#include "desktop/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "desktop/autostart_entry.h"
#include "src/common/environment.h"
#include "src/common/file_publish.h"

namespace nimbel::desktop {
namespace {

// stat follows symbolic links, so a link whose target is gone counts as not readable.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// The text is built from the member because the parameter has already been moved from; app_name_
// must therefore be declared before entry_text_.
XdgAutostart::XdgAutostart(std::string app_name, std::string program_path, std::vector<std::string> args)
    : app_name_(std::move(app_name)), entry_text_(autostart_entry_text(app_name_, program_path, args)) {}

Result<bool> XdgAutostart::is_enabled() const {
    const auto path = autostart_entry_path(app_name_);
    // A missing home directory reads as "not enabled", not as an error, and the entry's contents
    // are not examined.
    return Result<bool>::ok(path && metadata_readable(path.value()));
}

Status XdgAutostart::enable() {
    const auto path = autostart_entry_path(app_name_);
    if (!path) return Status::fail(path.error());

    const auto directory = path.value().parent_path();
    // mkdir creates only the last level, so a missing ".config" is reported as an error. The umask
    // narrows the 0777 mode.
    if (!metadata_readable(directory) && ::mkdir(directory.c_str(), 0777) != 0) {
        return Status::fail(errno_text(errno));
    }

    // Written beside the entry and renamed over it: the entry is whole or
    // absent (or the former one), never empty, whatever fails on the way.
    if (const int error = publish_file(path.value(), entry_text_, FilePublish::replace); error != 0) {
        return Status::fail(errno_text(error));
    }
    return Status::ok();
}

Status XdgAutostart::disable() {
    const auto path = autostart_entry_path(app_name_);
    if (!path) return Status::fail(path.error());
    // Disabling twice succeeds: an absent entry is already the wanted state.
    if (!metadata_readable(path.value())) return Status::ok();
    if (::unlink(path.value().c_str()) != 0) return Status::fail(errno_text(errno));
    return Status::ok();
}

}  // namespace nimbel::desktop
