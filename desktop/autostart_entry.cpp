#include "desktop/autostart_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "desktop/running_executable.h"
#include "src/common/environment.h"
#include "src/common/file_publish.h"
#include "src/common/unicode_text.h"

namespace nimbel::desktop {
namespace {

// The percent sign is not in this set because doubling alone protects it, with or without quotes.
constexpr std::string_view reserved_characters = " \t\n\"'\\><~|&;$*?#()`";

bool needs_quotes(std::string_view argument) {
    return argument.find_first_of(reserved_characters) != std::string_view::npos;
}

// A single '%' in an Exec key starts a field code, so "50%" has to be written as "50%%".
void append_percent_escaped(std::string& out, char c) {
    out += c;
    if (c == '%') out += '%';
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Escapes a value for a desktop-entry string key: '\' becomes "\\", line feed
// "\n", carriage return "\r", tab "\t", and a leading space "\s".
std::string escape_entry_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case ' ':
                // Only a space at the very start needs the escape, as readers ignore blanks after
                // the equals sign; inner spaces survive unaided.
                if (i == 0) {
                    out += "\\s";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
    return out;
}

// True when `path` is inside the absolute directory `dir` (compared by
// components after lexical normalisation; `dir` itself is not inside).
bool lies_under(std::string_view path, const char* dir) {
    if (dir == nullptr || dir[0] != '/') return false;
    const auto normal_path = std::filesystem::path(path).lexically_normal();
    auto normal_dir = std::filesystem::path(dir).lexically_normal();
    // Normalising "/tmp/m/" leaves an empty last component, which would not match "usr" in
    // "/tmp/m/usr/app".
    if (!normal_dir.has_filename()) normal_dir = normal_dir.parent_path();  // a trailing "/"
    auto p = normal_path.begin();
    for (auto d = normal_dir.begin(); d != normal_dir.end(); ++d, ++p) {
        // Whole components are compared, so "/tmp/mount2/app" is not under "/tmp/mount". The end
        // test must come before the dereference.
        if (p == normal_path.end() || *p != *d) return false;
    }
    return p != normal_path.end();
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    std::string out;
    out.reserve(argument.size() + 2);
    if (!needs_quotes(argument)) {
        for (char c : argument) append_percent_escaped(out, c);
        return out;
    }
    out += '"';
    for (char c : argument) {
        // The backslash goes in ahead of the character: a$b becomes "a\$b" here, and
        // escape_entry_value later makes that "a\\$b" in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        append_percent_escaped(out, c);
    }
    out += '"';
    return out;
}

std::string autostart_entry_text(std::string_view app_name, std::string_view program_path,
                                 const std::vector<std::string>& args) {
    std::string exec = quote_exec_argument(program_path);
    for (const auto& arg : args) {
        exec += ' ';
        exec += quote_exec_argument(arg);
    }
    const std::string name = escape_entry_value(app_name);

    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + name + "\n";
    text += "Comment=" + name + "startup script\n";
    // Escaping runs last, over the whole line, so that the backslashes added by quoting are still
    // there after a reader has undone the string escapes.
    text += "Exec=" + escape_entry_value(exec) + "\n";
    text += "StartupNotify=false\n";
    text += "Terminal=false";
    return text;
}

Result<std::filesystem::path> autostart_entry_path(std::string_view app_name) {
    auto home = home_directory();
    if (!home) return Result<std::filesystem::path>::fail(std::string(no_home_directory_error));
    return Result<std::filesystem::path>::ok(*home / ".config" / "autostart" / (std::string(app_name) + ".desktop"));
}

std::string choose_program_path(const char* appimage, const char* appdir, std::string_view executable_path) {
    // The null and empty tests come first because the UTF-8 check reads the string. A null
    // `appdir` is handled inside lies_under, which then answers false.
    if (appimage != nullptr && appimage[0] != '\0' && is_valid_utf8(appimage) &&
        lies_under(executable_path, appdir)) {
        return appimage;
    }
    return replace_invalid_utf8(executable_path);
}

Result<std::string> autostart_program_path() {
    const auto executable = running_executable_path();
    if (!executable) return Result<std::string>::fail(executable.error());
    return Result<std::string>::ok(choose_program_path(std::getenv("APPIMAGE"), std::getenv("APPDIR"), executable.value()));
}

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
    if (!metadata_readable(path.value())) return Status::ok();
    if (::unlink(path.value().c_str()) != 0) return Status::fail(errno_text(errno));
    return Status::ok();
}

}  // namespace nimbel::desktop
