// The icon files the indicator reads: one PNG per distinct picture, in a
// private directory that goes away with the cache.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "src/common/fd_io.h"
#include "src/platform/tray/icon_file_cache.h"
#include "tests/tray/png_file.h"

namespace nimbel::platform {
namespace {

namespace fs = std::filesystem;

// Checks the icon file cache against a real file system. Each test gets its own root with a
// runtime and a tmp directory, points XDG_RUNTIME_DIR into it and only then creates the cache,
// because the cache settles on its directory from the environment at creation. Pictures are made
// so that a swapped row, column or channel shows when the PNG is read back. Files and modes are
// looked up on disk, so the checks do not rest on the cache's own report.
RgbaImage gradient(int width, int height) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    // Row by row, four bytes a pixel. The alpha product wraps at larger sizes: x 23, y 19 gives
    // 437, stored as 181. Alpha is 0 along the first row and column while colour is not, so a
    // writer that loses the colour of transparent pixels fails the comparison.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                                                     static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x * y)});
    return image;
}

using nimbel::testing::png_bytes;
using nimbel::testing::read_png;

// Counts entries of every kind, so a leftover temporary file counts too. Throws when the directory
// does not exist.
std::size_t file_count(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

// A failed stat gives 0, which matches no mode expected here. The mask keeps the setuid, setgid
// and sticky bits, so 02700 would not pass for 0700.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // Keeps only the pointer to the name, so the name must outlive the object. The old value is
    // copied before the change, since setenv may invalidate what getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left behind as an empty one.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class IconFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/nimbel-icon-files-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "runtime");
        fs::create_directory(root / "tmp");
    }
    // Runs after the test body's locals are gone, so caches and environment guards are finished
    // before the tree is deleted.
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(IconFilesTest, EachDistinctPictureIsWrittenOnceAndReadsBackTheSame) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    auto cache = IconFileCache::create();
    ASSERT_TRUE(cache) << cache.error();
    IconFileCache& icons = *cache.value();

    const RgbaImage normal = gradient(24, 20);
    RgbaImage other = normal;
    other.pixels.back() ^= 0x80;  // one alpha value differs

    auto a = icons.file_for_png(png_bytes(normal));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(read_png(a.value().file), normal);
    EXPECT_EQ(a.value().file, icons.directory() / (a.value().icon_name + ".png"));

    auto b = icons.file_for_png(png_bytes(other));
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(b.value().icon_name, a.value().icon_name);
    EXPECT_EQ(read_png(b.value().file), other);

    for (int i = 0; i < 5; ++i) {
        auto again = icons.file_for_png(png_bytes(i % 2 ? normal : other));
        ASSERT_TRUE(again);
        EXPECT_EQ(again.value().icon_name, (i % 2 ? a : b).value().icon_name);
    }
    EXPECT_EQ(file_count(icons.directory()), 2u);

    // Same pixels in another shape are another picture.
    RgbaImage reshaped = normal;
    reshaped.width = 20;
    reshaped.height = 24;
    auto c = icons.file_for_png(png_bytes(reshaped));
    ASSERT_TRUE(c);
    EXPECT_EQ(file_count(icons.directory()), 3u);
}

TEST_F(IconFilesTest, PrivateDirectoryIsUnderTheRuntimeDirWithMode0700AndGoesAway) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    const mode_t old_umask = ::umask(0);  // must not widen the directory
    auto cache = IconFileCache::create();
    ::umask(old_umask);
    ASSERT_TRUE(cache) << cache.error();
    const fs::path dir = cache.value()->directory();
    EXPECT_EQ(dir.parent_path(), root / "runtime");
    EXPECT_EQ(mode_of(dir), 0700u);
    const std::vector<std::uint8_t> png = png_bytes(gradient(4, 4));
    ASSERT_TRUE(cache.value()->file_for_png(png));

    cache.value()->remove();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(cache.value()->file_for_png(png));
    EXPECT_FALSE(fs::exists(dir));
    cache.value()->remove();  // again: nothing happens

    auto second = IconFileCache::create();
    ASSERT_TRUE(second);
    const fs::path second_dir = second.value()->directory();
    ASSERT_TRUE(second.value()->file_for_png(png));
    second.value().reset();  // destruction removes it too
    EXPECT_FALSE(fs::exists(second_dir));
}

struct FallbackCase {
    const char* name;
    // XDG_RUNTIME_DIR relative to the test root ("" = unset, "!" prefix = literal)
    std::string runtime;
};

class IconFilesFallbackTest : public IconFilesTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(IconFilesFallbackTest, FallsBackToThePrivateTempDirectory) {
    std::ofstream(root / "a-file") << "x";
    const std::string& spec = GetParam().runtime;
    std::optional<std::string> runtime;
    // A plain value is placed under the root: "a-file" becomes root/a-file. With the prefix it is
    // used as written: "!relative/dir" sets relative/dir.
    if (!spec.empty()) runtime = spec[0] == '!' ? spec.substr(1) : (root / spec).string();
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
    // Keeps the fallback inside the test's own tree, where TearDown deletes it.
    ScopedEnv tmpdir("TMPDIR", (root / "tmp").string());

    auto cache = IconFileCache::create();
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(cache.value()->directory().parent_path(), root / "tmp");
    EXPECT_EQ(mode_of(cache.value()->directory()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IconFilesFallbackTest,
                         ::testing::Values(FallbackCase{"Unset", ""}, FallbackCase{"Empty", "!"},
                                           FallbackCase{"Relative", "!relative/dir"},
                                           FallbackCase{"Missing", "no-such-dir"},
                                           FallbackCase{"NotADirectory", "a-file"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IconFilesTest, WriteFailureIsReportedAndNothingIsRemembered) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    auto cache = IconFileCache::create();
    ASSERT_TRUE(cache);
    const fs::path dir = cache.value()->directory();
    if (::geteuid() == 0) {
        // Root writes through permission bits: a file in the directory's
        // place instead (a directory that merely went is made again).
        fs::remove_all(dir);
        std::ofstream(dir) << "in the way\n";
    } else {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::vector<std::uint8_t> png = png_bytes(gradient(4, 4));
    auto failed = cache.value()->file_for_png(png);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(dir.string()), std::string::npos) << failed.error();

    // Once writing works again the picture is written, not taken as known.
    fs::remove(dir);
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    auto written = cache.value()->file_for_png(png);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(fs::exists(written.value().file));
}


std::vector<std::uint8_t> file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(IconFilesTest, APngIsWrittenAsItIsOnceForTheSameBytes) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    auto cache = IconFileCache::create();
    ASSERT_TRUE(cache) << cache.error();
    IconFileCache& icons = *cache.value();
    // Not even a PNG: nothing is decoded, the bytes are the file.
    const std::vector<std::uint8_t> first = {0x89, 'P', 'N', 'G', 1, 2, 3};
    std::vector<std::uint8_t> second = first;
    second.back() = 4;

    auto a = icons.file_for_png(first);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(file_bytes(a.value().file), first);
    auto b = icons.file_for_png(second);
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(b.value().icon_name, a.value().icon_name);
    EXPECT_EQ(file_bytes(b.value().file), second);
    const std::vector<std::uint8_t> copy = first;  // other storage, same bytes
    auto again = icons.file_for_png(copy);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().icon_name, a.value().icon_name);
    EXPECT_EQ(file_count(icons.directory()), 2u);
    EXPECT_FALSE(icons.file_for_png({}));
}

TEST_F(IconFilesTest, ARemovedFolderOrFileIsMadeAgainWithOneLine) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    auto cache = IconFileCache::create();
    ASSERT_TRUE(cache) << cache.error();
    IconFileCache& icons = *cache.value();
    const std::vector<std::uint8_t> normal = {0x89, 'P', 'N', 'G', 'n'};
    const std::vector<std::uint8_t> problem = {0x89, 'P', 'N', 'G', 'p'};
    ASSERT_TRUE(icons.file_for_png(normal));
    const std::vector<std::uint8_t> gradient_png = png_bytes(gradient(4, 4));
    ASSERT_TRUE(icons.file_for_png(gradient_png));

    // A cleaner took the folder: a picture not shown before, and one shown
    // before, are both written again into the folder made again.
    fs::remove_all(icons.directory());
    ::testing::internal::CaptureStderr();
    auto p = icons.file_for_png(problem);
    auto n = icons.file_for_png(normal);
    auto g = icons.file_for_png(gradient_png);
    const std::string said = (nimbel::flush_stderr_lines(std::chrono::seconds(10)), ::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(n) << n.error();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(file_bytes(p.value().file), problem);
    EXPECT_EQ(file_bytes(n.value().file), normal);
    EXPECT_EQ(read_png(g.value().file), gradient(4, 4));
    EXPECT_EQ(mode_of(icons.directory()), 0700u);
    EXPECT_EQ(said, "[tray] the picture folder " + icons.directory().string() + " was removed; made it again\n");

    // One file gone: written again, silently.
    fs::remove(n.value().file);
    ::testing::internal::CaptureStderr();
    auto n2 = icons.file_for_png(normal);
    EXPECT_EQ((nimbel::flush_stderr_lines(std::chrono::seconds(10)), ::testing::internal::GetCapturedStderr()), "");
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2.value().file, n.value().file);
    EXPECT_EQ(file_bytes(n2.value().file), normal);

    // Something else in its place is not taken for it.
    fs::remove_all(icons.directory());
    fs::create_directory(icons.directory());
    fs::permissions(icons.directory(), fs::perms::all);
    EXPECT_FALSE(icons.file_for_png(problem));
}
}  // namespace
}  // namespace nimbel::platform
