#pragma once

// The records the shell sends its server's reaper down the lifeline: a tag
// byte, a text (a path), a NUL. Plain code, shared by both ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel {

struct ReaperRecord {
    char tag = 0;
    std::string text;
};

std::string reaper_record(char tag, std::string_view text);

// Splits a byte stream into records as it arrives. A record that grows past
// `max_record_bytes` without its NUL is dropped whole.
class ReaperRecordReader {
public:
    static constexpr std::size_t max_record_bytes = 8192;
    std::vector<ReaperRecord> feed(std::string_view bytes);

private:
    std::string pending_;
    bool dropping_ = false;
};

}  // namespace nimbel
