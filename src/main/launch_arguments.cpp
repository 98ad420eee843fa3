/*
 * Finds the flag by exact, case-sensitive comparison, so "--hidden=1" does not count.
 */
#include "src/main/launch_arguments.h"

#include <algorithm>

namespace nimbel::shell {

bool has_hidden_flag(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--hidden"; });
}

}  // namespace nimbel::shell
