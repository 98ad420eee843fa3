#pragma once

// Tray pictures as files: the indicator protocol names pictures by file, so
// each distinct picture is written once, as PNG, into a directory private to
// this process, and that file is reused whenever the same picture is shown
// again. A picture that is a PNG already (the embedded ones) is written as
// it is. Should the directory or a file go (an age-based cleaner of /tmp),
// the next picture shown makes them again, with one line.

#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/common/rgba_image.h"

namespace nimbel::platform {

// Writes `image` to `path` as an 8-bit RGBA PNG.
Status write_png_file(const std::filesystem::path& path, const RgbaImage& image);

// Creates a fresh directory with mode 0700 named `prefix` plus a random
// suffix: under $XDG_RUNTIME_DIR when that is set and a directory can be made
// there, else under the temporary directory.
Result<std::filesystem::path> make_private_directory(const std::string& prefix);

class IconFileCache {
public:
    struct Entry {
        std::string icon_name;       // file name without ".png"
        std::filesystem::path file;  // directory() / (icon_name + ".png")
    };

    // Makes the private directory.
    static Result<std::unique_ptr<IconFileCache>> create();

    // Removes the directory and every file in it.
    ~IconFileCache();
    IconFileCache(const IconFileCache&) = delete;
    IconFileCache& operator=(const IconFileCache&) = delete;

    // The file showing `image`: the one written before for an image with the
    // same size and pixels, else a new file. Fails for an image whose pixel
    // buffer does not match its size, or when the file cannot be written
    // (nothing is then remembered).
    Result<Entry> file_for(const RgbaImage& image);

    // The file holding the PNG `png` byte for byte: the one written before
    // for the same bytes, else a new file. Nothing is decoded or encoded.
    Result<Entry> file_for_png(std::span<const std::uint8_t> png);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Removes the directory and its files now; later calls to file_for fail.
    // Idempotent.
    void remove();

private:
    explicit IconFileCache(std::filesystem::path directory);

    // A written picture is known by its size and a SHA-256 digest of its
    // pixels, not by a copy of them; a PNG by its bytes (small, and compared
    // only with pictures of the same length).
    struct Written {
        int width = 0;
        int height = 0;
        std::string digest;
        std::vector<std::uint8_t> png;
        Entry entry;
    };
    // The entry of a remembered picture whose file is still there, else
    // `write` called for a new or vanished file (the directory made again
    // first when it went).
    template <class Match, class Write>
    Result<Entry> find_or_write(Match matches, Write write, Written fresh);
    Status ensure_directory();

    std::filesystem::path directory_;
    std::vector<Written> written_;
    bool removed_ = false;
};

}  // namespace nimbel::platform
