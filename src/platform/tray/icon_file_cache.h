#pragma once

// Tray pictures as files: the indicator protocol names pictures by file, so
// each distinct picture, a PNG, is written once as it is into a directory
// private to this process, and that file is reused whenever the same picture
// is shown again. Should the directory or a file go (an age-based cleaner of
// /tmp), the next picture shown makes them again, with one line.

#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"

namespace nimbel::platform {

class IconFileCache {
public:
    struct Entry {
        std::string icon_name;       // file name without ".png"
        std::filesystem::path file;  // directory() / (icon_name + ".png")
    };

    // Makes the private directory: mode 0700, a random name, under
    // $XDG_RUNTIME_DIR when that is set and a directory can be made there,
    // else under the temporary directory.
    static Result<std::unique_ptr<IconFileCache>> create();

    // Removes the directory and every file in it.
    ~IconFileCache();
    IconFileCache(const IconFileCache&) = delete;
    IconFileCache& operator=(const IconFileCache&) = delete;

    // The file holding the PNG `png` byte for byte: the one written before
    // for the same bytes, else a new file. Nothing is decoded or encoded.
    // Fails for no bytes, or when the file cannot be written (nothing is then
    // remembered).
    Result<Entry> file_for_png(std::span<const std::uint8_t> png);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Removes the directory and its files now; later calls to file_for_png fail.
    // Idempotent.
    void remove();

private:
    explicit IconFileCache(std::filesystem::path directory);

    // A written picture is known by its bytes (small, and compared only with
    // pictures of the same length).
    struct Written {
        std::vector<std::uint8_t> png;
        Entry entry;
    };
    Status ensure_directory();

    std::filesystem::path directory_;
    std::vector<Written> written_;
    bool removed_ = false;
};

}  // namespace nimbel::platform
