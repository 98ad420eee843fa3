#include "src/common/reaper_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel {
namespace {

// One reader serves the whole stream, so a record begun in one piece has to be completed from the
// next. `piece` must not be 0, or the loop would not advance.
std::vector<std::string> read_in_pieces(const std::string& stream, std::size_t piece) {
    ReaperRecordReader reader;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (const auto& record : reader.feed(std::string_view(stream).substr(at, piece))) {
            out.push_back(std::string(1, record.tag) + "|" + record.text);
        }
    }
    return out;
}

TEST(ReaperRecords, ReadTheSameWhateverTheChunkingAndDropOnlyWhatIsTooLong) {
    const std::string too_long(ReaperRecordReader::max_record_bytes + 10, 'x');
    const std::string at_limit = "/" + std::string(ReaperRecordReader::max_record_bytes - 2, 'x');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"two records", reaper_record('D', "/run/user/1/nimbel-tray-a") + reaper_record('S', "/run/user/1"),
         {"D|/run/user/1/nimbel-tray-a", "S|/run/user/1"}},
        {"a path with a newline and spaces", reaper_record('D', "/tmp/a b\nc"), {"D|/tmp/a b\nc"}},
        {"an unfinished record is no record yet", reaper_record('D', "/a") + "D/unfinished", {"D|/a"}},
        {"empty records are skipped", std::string("\0\0", 2) + reaper_record('D', "/a"), {"D|/a"}},
        {"a record too long is dropped whole, the next one is read",
         reaper_record('D', too_long) + reaper_record('D', "/after"), {"D|/after"}},
        // The limit counts the tag and the text: at it the record is read,
        // one byte past it the record is dropped.
        {"a record of exactly the limit is read", reaper_record('D', at_limit), {"D|" + at_limit}},
        {"a record one byte past the limit is dropped",
         reaper_record('D', at_limit + "y") + reaper_record('D', "/after"), {"D|/after"}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.stream.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read_in_pieces(c.stream, piece), c.records);
        }
    }
}

}  // namespace
}  // namespace nimbel
