/*
 * Decides whether a page may run a command. The page's URL is first sorted into local or remote,
 * then the command's full name is looked up in the table, and its grants are filtered by origin
 * and by window or web view label, with a small glob matcher comparing the patterns. A request
 * passes only when at least one grant is left, so a command missing from the table is refused. The
 * program's own table is filled once from the permission catalogue and shared by later requests.
 */
#include "config/grant_table.h"

#include <algorithm>

#include "config/permission_catalogue.h"

namespace nimbel::config {

namespace {

// One step of a parsed pattern. The literal field counts only for the literal kind, the last two
// fields only for a class. A single class member is kept as a range with equal ends, so "[a-cx]"
// holds a-c and x-x.
struct GlobToken {
    enum class Kind { literal, any_one, any_run, char_class } kind = Kind::literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;

    bool accepts(char c) const {
        switch (kind) {
            case Kind::literal: return c == literal;
            case Kind::any_one: return true;
            case Kind::any_run: return true;
            case Kind::char_class: {
                bool in = std::any_of(ranges.begin(), ranges.end(),
                                      [c](const auto& r) { return r.first <= c && c <= r.second; });
                return in != negated;
            }
        }
        return false;
    }
};

std::vector<GlobToken> tokenize(std::string_view pattern) {
    std::vector<GlobToken> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        GlobToken t;
        if (c == '*') {
            t.kind = GlobToken::Kind::any_run;
        } else if (c == '?') {
            t.kind = GlobToken::Kind::any_one;
        } else if (c == '\\' && i + 1 < pattern.size()) {
            // The escaped character is stepped over here and loses its special meaning. A
            // backslash at the very end of the pattern has nothing to escape and ends up as a
            // plain literal in the last branch.
            t.literal = pattern[++i];
        } else if (c == '[') {
            // A class runs to the first ']' that is not its first member; an
            // unclosed '[' is a plain character.
            std::size_t j = i + 1;
            bool negated = false;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
                negated = true;
                ++j;
            }
            std::size_t close = j < pattern.size() && pattern[j] == ']' ? j + 1 : j;
            while (close < pattern.size() && pattern[close] != ']') ++close;
            if (close >= pattern.size()) {
                // Only the '[' is consumed; what follows is read again as ordinary pattern text,
                // so "[a*" becomes '[', 'a' and a star.
                t.literal = c;
            } else {
                t.kind = GlobToken::Kind::char_class;
                t.negated = negated;
                for (std::size_t k = j; k < close; ++k) {
                    // A '-' makes a range only with a member on both sides inside the brackets:
                    // "[a-z]" gives one range, "[a-]" gives the two members 'a' and '-'.
                    if (k + 2 < close && pattern[k + 1] == '-') {
                        t.ranges.emplace_back(pattern[k], pattern[k + 2]);
                        k += 2;
                    } else {
                        t.ranges.emplace_back(pattern[k], pattern[k]);
                    }
                }
                i = close;
            }
        } else {
            t.literal = c;
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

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

// Remembers only the latest star. On a mismatch that star takes one more character and matching
// resumes just behind it. For "*ab" on "aab" the star first takes nothing, 'a' matches, 'b' fails
// on the second 'a', the star then takes the first 'a' and the rest fits. A star also runs across
// '/' and '.'.
bool glob_match(std::string_view pattern, std::string_view text) {
    const auto tokens = tokenize(pattern);
    std::size_t t = 0, s = 0;
    std::size_t star_token = std::string_view::npos, star_text = 0;
    while (s < text.size()) {
        if (t < tokens.size() && tokens[t].kind == GlobToken::Kind::any_run) {
            star_token = t++;
            star_text = s;
        } else if (t < tokens.size() && tokens[t].accepts(text[s])) {
            ++t;
            ++s;
        } else if (star_token != std::string_view::npos) {
            t = star_token + 1;
            s = ++star_text;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == GlobToken::Kind::any_run) ++t;
    // The text is used up here, and leftover stars can stand for nothing: "ab*" matches "ab", but
    // "ab?" does not.
    return t == tokens.size();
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

GrantTable build_grant_table() {
    GrantTable table;
    // Local origin, window label "main", no web view patterns and no scope. As the empty web view
    // list matches nothing, the window label alone decides.
    const CommandGrant main_window_local{{OriginKind::local, {}}, {"main"}, {}, std::nullopt};
    for (const char* service : {"menu", "tray", "notification"}) {
        const auto commands = default_commands(service);
        if (!commands) continue;
        // Keys are full names such as "plugin:menu|new", so the "new" of the tray stays a separate
        // entry.
        for (const auto& command : *commands) table.allowed_commands[command] = {main_window_local};
    }
    return table;
}

const GrantTable& program_grant_table() {
    static const GrantTable table = build_grant_table();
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
