#pragma once

// How much the web view may keep and use: the website data it stores on
// disk and the memory of its web process. Plain code.

#include <cstdint>
#include <filesystem>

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

// What the engine's quota misses (IndexedDB counts a stored Blob as a few
// bytes): the stored data is measured every `stored_data_check_seconds`,
// and past `stored_data_bound` the page's process is ended and the data
// removed. Above the total bound, so that no page that keeps to the
// quota meets it.
inline constexpr std::uint64_t stored_data_bound = 128ull << 20;
inline constexpr unsigned stored_data_check_seconds = 1;

// The bytes the files under `dir` take, but those in its "WebKitCache"
// (the HTTP cache, bounded by the engine itself); the count stops once it
// is past `stop_past`. 0 when `dir` cannot be read.
std::uint64_t stored_data_size(const std::filesystem::path& dir, std::uint64_t stop_past);

// The web process's memory limit in MiB. Past it the engine sheds its
// caches (from half of it on) and past the whole of it ends the process.
inline constexpr unsigned web_process_memory_limit_mib = 1024;
inline constexpr double web_process_conservative_threshold = 0.5;
inline constexpr double web_process_strict_threshold = 0.75;
inline constexpr double web_process_kill_threshold = 1.0;
// How often the engine measures the process, in seconds.
inline constexpr double web_process_memory_poll_seconds = 0.5;

}  // namespace nimbel::platform::gtk
