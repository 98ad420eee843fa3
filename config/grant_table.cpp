#include "config/grant_table.h"

#include <fnmatch.h>

#include <algorithm>

#include "config/permission_catalogue.h"

namespace nimbel::config {

namespace {

// An empty pattern list matches no label at all.
bool labels_match(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [label](const std::string& p) { return glob_match(p, label); });
}

bool origin_matches(const GrantOrigin& grant, const RequestOrigin& origin) {
    if (grant.kind != origin.kind) return false;
    return grant.kind == OriginKind::local || glob_match(grant.url_pattern, origin.url);
}

std::vector<CommandGrant> matching_grants(const std::vector<CommandGrant>& grants, const GrantQuery& query) {
    std::vector<CommandGrant> kept;
    for (const auto& grant : grants) {
        if (!origin_matches(grant.origin, query.origin)) continue;
        // Either label is enough, so a grant that names only a window covers requests from that
        // window whatever their web view label.
        if (labels_match(grant.webview_label_patterns, query.webview_label) ||
            labels_match(grant.window_label_patterns, query.window_label)) {
            kept.push_back(grant);
        }
    }
    return kept;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // fnmatch reads C strings: a label or address with a NUL in it is
    // refused rather than matched up to the NUL.
    if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

RequestOrigin classify_origin(const PageUrl& url, const std::vector<std::string>& private_schemes) {
    const bool content_scheme = url.scheme == private_content_scheme && url.host == private_content_host;
    // The content scheme is local on its own host only, even where it is
    // also among the registered schemes.
    const bool registered = !url.scheme.empty() && url.scheme != private_content_scheme &&
        std::find(private_schemes.begin(), private_schemes.end(), url.scheme) != private_schemes.end();
    if (content_scheme || registered) return {OriginKind::local, url.text};
    return {OriginKind::remote, url.text};
}

std::string refusal_text(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not allowed by ACL");
    return text;
}

// A refused entry is tested first and by name alone, so it overrides any grant for the same
// command, whatever the origin or window. Each refusal gives the same text, which does not tell
// which test failed. A successful result is never an empty list.
Result<std::vector<CommandGrant>> check_grant(const GrantTable& table, const GrantQuery& query) {
    using R = Result<std::vector<CommandGrant>>;
    const std::string command(query.command);
    if (table.refused_commands.contains(command)) return R::fail(refusal_text(command));
    const auto allowed = table.allowed_commands.find(command);
    if (allowed == table.allowed_commands.end()) return R::fail(refusal_text(command));
    auto kept = matching_grants(allowed->second, query);
    if (kept.empty()) return R::fail(refusal_text(command));
    return R::ok(std::move(kept));
}

const GrantTable& program_grant_table() {
    static const GrantTable table = [] {
        GrantTable built;
        const CommandGrant main_window_local{{OriginKind::local, {}}, {"main"}, {}, std::nullopt};
        for (const char* service : {"menu", "tray", "notification"}) {
            const auto commands = default_commands(service);
            if (!commands) continue;
            for (const auto& command : *commands) built.allowed_commands[command] = {main_window_local};
        }
        return built;
    }();
    return table;
}

std::optional<std::string> program_refusal(std::string_view command, std::string_view window_label,
                                           std::string_view webview_label, const PageUrl& page) {
    // Listing the content scheme here widens nothing: classify_origin leaves it out of the
    // registered schemes, so a page on another host of that scheme is still remote.
    static const std::vector<std::string> private_schemes{std::string(private_content_scheme)};
    const RequestOrigin origin = classify_origin(page, private_schemes);
    const auto granted = check_grant(program_grant_table(), GrantQuery{command, window_label, webview_label, origin});
    if (granted) return std::nullopt;
    return granted.error();
}

}  // namespace nimbel::config
