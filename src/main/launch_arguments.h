#pragma once

#include <string>
#include <vector>

namespace nimbel::shell {

// True when any argument is exactly "--hidden": the main window then starts
// hidden and only the tray shows.
bool has_hidden_flag(const std::vector<std::string>& arguments);

}  // namespace nimbel::shell
