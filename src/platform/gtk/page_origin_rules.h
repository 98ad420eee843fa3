#pragma once

// Which addresses the main window's page may load anything from: the
// server's own origin and the shell's own schemes. Plain code; the web
// engine compiles the rules into a content filter of the view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::platform::gtk {

// The port of a server address the shell loads, "http://127.0.0.1:<port>/"
// followed by any path; none for every other address (the shell's own
// pages, about:blank, anything with user information or another host).
std::optional<std::uint16_t> server_port_of(std::string_view url);

// WebKit content-blocker rules (JSON) that block every load but those of
// http://127.0.0.1:<port>/ and ws://127.0.0.1:<port>/ (none without a
// port), the schemes in `own_schemes`, and about:, data: and blob:
// addresses, which never leave the process.
std::string page_origin_rules(std::optional<std::uint16_t> port, const std::vector<std::string>& own_schemes);

// The content filter's identifier for those rules: one for the server's
// origin whatever its port, one for the shell's own pages, so that the
// store keeps two compiled filters however many ports the server had.
std::string page_origin_filter_id(std::optional<std::uint16_t> port);

}  // namespace nimbel::platform::gtk
