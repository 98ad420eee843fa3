#pragma once

#include <string>

namespace nimbel {

// The address of a page, already split by a URL parser into its (lower-case)
// scheme and host. An address the parser cannot read keeps only its text.
struct PageUrl {
    std::string text;
    std::string scheme;
    std::string host;
};

}  // namespace nimbel
