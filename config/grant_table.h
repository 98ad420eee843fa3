#pragma once

// What a page may ask of the shell: the compiled-in grant table, the origin of
// a page, and the test of one request against the table. Plain C++, no GLib.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/page_url.h"
#include "src/common/result.h"

namespace nimbel::config {

// The shell's private content scheme and its host ("nimbel://localhost/...").
inline constexpr std::string_view private_content_scheme = "nimbel";
inline constexpr std::string_view private_content_host = "localhost";

enum class OriginKind { local, remote };

// Where a grant applies: local content, or remote pages whose URL matches
// `url_pattern` (a glob; unused for local grants).
struct GrantOrigin {
    OriginKind kind = OriginKind::local;
    std::string url_pattern;

    bool operator==(const GrantOrigin&) const = default;
};

// One permission for one command.
struct CommandGrant {
    GrantOrigin origin;
    std::vector<std::string> window_label_patterns;
    std::vector<std::string> webview_label_patterns;
    std::optional<std::uint64_t> scope_reference;

    bool operator==(const CommandGrant&) const = default;
};

// Service-specific values a command may or may not be used with.
struct CommandScope {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> refused;
};

struct GrantTable {
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> refused_commands;
    std::map<std::uint64_t, CommandScope> command_scopes;
    std::map<std::string, CommandScope> global_scopes;
};

// The origin of the page that sent a request.
struct RequestOrigin {
    OriginKind kind = OriginKind::remote;
    std::string url;  // the page's URL as received
};

// Local: the private content scheme on its host exactly, or any other scheme
// the shell registered itself (`private_schemes`). Everything else, every http and https
// page included, is remote.
RequestOrigin classify_origin(const PageUrl& url, const std::vector<std::string>& private_schemes);

// Shell-style glob (fnmatch(3)): `*` any run, `?` one character, `[abc]`,
// `[a-z]`, `[!a]` classes, `\` escapes the next character. Matches the whole
// text; a pattern or text holding a NUL matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

// One request as the grant check sees it.
struct GrantQuery {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    const RequestOrigin& origin;
};

// "Command " + command + " not allowed by ACL"
std::string refusal_text(std::string_view command);

// The grants that let the request run, or the refusal text.
Result<std::vector<CommandGrant>> check_grant(const GrantTable& table, const GrantQuery& query);

// This program's table: the default permission sets of the menu, tray and
// notification services, for local content in the window "main". Built once
// on first use; read-only afterwards.
const GrantTable& program_grant_table();

// This program's decision on one request from the page at `page`, in the
// window and web view named: nothing when the table lets it run, else the
// refusal text. Local content is the private content scheme, on any host.
std::optional<std::string> program_refusal(std::string_view command, std::string_view window_label,
                                           std::string_view webview_label, const PageUrl& page);

}  // namespace nimbel::config
