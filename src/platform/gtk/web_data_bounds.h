#pragma once

// How much the web view may keep and use: the website data it stores on
// disk and the memory of its web process. Plain code.

#include <cstdint>

namespace nimbel::platform::gtk {

// Stored website data (IndexedDB, the Cache API, local storage and the
// like) of one origin, and of all origins together.
inline constexpr std::uint64_t origin_storage_bound = 50ull << 20;
inline constexpr std::uint64_t total_storage_bound = 100ull << 20;

// The engine takes its storage bounds as a fraction of the capacity of the
// volume the data lives on: `bound` of a volume of `capacity` bytes, at
// most the whole volume. An unknown capacity (0) gives the fraction that
// keeps to `bound` on a volume of 1 TiB.
double storage_ratio(std::uint64_t bound, std::uint64_t capacity);

// The web process's memory limit in MiB. Past it the engine sheds its
// caches (from half of it on) and past the whole of it ends the process.
inline constexpr unsigned web_process_memory_limit_mib = 1024;
inline constexpr double web_process_conservative_threshold = 0.5;
inline constexpr double web_process_strict_threshold = 0.75;
inline constexpr double web_process_kill_threshold = 1.0;
// How often the engine measures the process, in seconds.
inline constexpr double web_process_memory_poll_seconds = 0.5;

}  // namespace nimbel::platform::gtk
