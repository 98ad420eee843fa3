#include "src/sidecar/readiness_wait.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

TEST(PortText, ReadingRule) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"8080\n", 8080},
        {"8080\r\n", 8080},
        {" +8080 ", 8080},
        {"\t\n\v\f\r +443 \t", 443},
        // Unicode White_Space beyond ASCII on both ends.
        {"\u00A0\u3000+42\u2029\u0085", 42},
        {"\u1680\u2000\u200A 80 \u2028\u202F\u205F", 80},
        {"0", 0},
        {"000080", 80},
        {"00000000000000000000065535", 65535},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"80a", std::nullopt},
        {"8 0", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+ 1", std::nullopt},
        {"0x50", std::nullopt},
        {"\u0663", std::nullopt},         // ARABIC-INDIC DIGIT THREE is no ASCII digit
        {"\u200B" "80", std::nullopt},    // ZERO WIDTH SPACE is not White_Space
        {"\u180E" "80", std::nullopt},    // neither is MONGOLIAN VOWEL SEPARATOR
        {"\xFF" "80", std::nullopt},      // not UTF-8
        {"80\xC3", std::nullopt},         // truncated UTF-8 after the digits
        {"80\xC2\xA0", 80},               // ... but a whole NO-BREAK SPACE is fine
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port_text(c.text), c.port) << ::testing::PrintToString(c.text);
    }
}

TEST(PortFile, ReadsTheWholeFileAndTreatsMissingOrUnreadableAsNoPort) {
    testing::TempDir dir;
    EXPECT_EQ(read_port_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_port_file(dir.path()), std::nullopt);  // a directory

    testing::write_file(dir / "server.port", "54321\n");
    EXPECT_EQ(read_port_file(dir / "server.port"), 54321);

    // Padding up to the bound belongs to the text; one byte more and the
    // file is no port, whatever it holds.
    const std::size_t pad = port_file_max_bytes - 3;
    testing::write_file(dir / "padded", std::string(pad / 2, ' ') + "123" + std::string(pad - pad / 2, '\n'));
    EXPECT_EQ(read_port_file(dir / "padded"), 123);
    testing::write_file(dir / "long", std::string(pad / 2, ' ') + "123" + std::string(pad - pad / 2 + 1, '\n'));
    EXPECT_EQ(read_port_file(dir / "long"), std::nullopt);
    testing::write_file(dir / "tail", std::string(100, ' ') + "123" + std::string(100, ' ') + "x");
    EXPECT_EQ(read_port_file(dir / "tail"), std::nullopt);
}

TEST(PortFile, ALinkToAnEndlessDeviceIsNoPortAndReadsLittle) {
    testing::TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir / "server.port");
    EXPECT_EQ(read_port_file(dir / "server.port"), std::nullopt);
    // A link to a regular file is still read.
    testing::write_file(dir / "real", "8080\n");
    std::filesystem::create_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(read_port_file(dir / "linked"), 8080);
}

TEST(PortFile, AFifoInItsPlaceIsNoPortAndDoesNotBlock) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "server.port").c_str(), 0600), 0);
    // Without a writer a blocking open would never return.
    EXPECT_EQ(read_port_file(dir / "server.port"), std::nullopt);
}

// A FIFO whose writer has gone, with a port in its buffer, reads like that
// port followed by the end of the file: only its kind tells it apart.
TEST(PortFile, AFifoHoldingAPortIsNoPort) {
    testing::TempDir dir;
    const auto fifo = dir / "server.port";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader keeps the buffer alive while the writer comes and goes.
    nimbel::UniqueFd keeper(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(keeper);
    {
        nimbel::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(writer);
        ASSERT_EQ(::write(writer.get(), "8080\n", 5), 5);
    }
    EXPECT_EQ(read_port_file(fifo), std::nullopt);
}

}  // namespace
}  // namespace nimbel::sidecar
