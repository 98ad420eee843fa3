#pragma once

// What the shell leaves behind outside the data directory when it dies
// without running its own clean-ups (SIGKILL, an abort, a lost display): the
// tray's picture directory, WebKit's sandbox records. The server's reaper
// (a process of its own, src/sidecar/reaper_main.cpp) is told about
// each one and removes them when the shell is gone.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "src/common/unique_fd.h"

namespace nimbel {

enum class Leftover : char {
    tree = 'D',             // a directory and everything in it
    sandbox_records = 'S',  // the shell's own sandbox records under this runtime directory
};

// Any thread. Every reaper running now or started later learns of it.
void leave_for_reaper(Leftover kind, const std::filesystem::path& path) noexcept;

// The shell's end of a reaper's lifeline, a stream socket: every later
// leftover is sent down it. Returns an id for release_for_reapers, which
// closes it (the reaper then knows the shell is done with it).
int attach_lifeline(UniqueFd fd);

// Descriptors that every reaper started from now on holds until its
// clean-up is done (the data directory's lock, so that nobody takes the
// directory while the old server's files are still being removed). The
// registry keeps a close-on-exec copy of `fd` until release_for_reapers is
// called with the id returned. At most max_reaper_held_fds are handed on.
constexpr std::size_t max_reaper_held_fds = 4;
int hold_in_reapers(int fd);
// Closes the lifeline or the held copy that `id` names (the two never share
// an id).
void release_for_reapers(int id) noexcept;
// For the spawn facility: close-on-exec copies, numbered at least `min_fd`.
std::vector<UniqueFd> reaper_held_descriptors(int min_fd);

}  // namespace nimbel
