#pragma once

namespace nimbel::shell {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Run first
// thing: a shell started with, say, its standard error closed would otherwise
// hand that number to the next descriptor it opens, and every line meant for
// standard error (its own and the server's relayed ones) would land there.
// Returns false (errno set) when one cannot be opened.
bool open_missing_standard_streams() noexcept;

}  // namespace nimbel::shell
