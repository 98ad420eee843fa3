#include "src/common/reaper_records.h"

namespace nimbel {

std::string reaper_record(char tag, std::string_view text) {
    return std::string(1, tag).append(text).append(1, '\0');
}

std::vector<ReaperRecord> ReaperRecordReader::feed(std::string_view bytes) {
    std::vector<ReaperRecord> out;
    for (const char c : bytes) {
        if (c != '\0') {
            if (dropping_) continue;
            // The tag counts as well: 8192 bytes still pass, and one more discards everything up
            // to the next NUL.
            if (pending_.size() >= max_record_bytes) {
                pending_.clear();
                dropping_ = true;
                continue;
            }
            pending_ += c;
            continue;
        }
        // "Dabc" gives tag D with text "abc"; a NUL with nothing before it gives no record.
        if (!dropping_ && !pending_.empty()) out.push_back(ReaperRecord{pending_[0], pending_.substr(1)});
        pending_.clear();
        dropping_ = false;
    }
    return out;
}

}  // namespace nimbel
