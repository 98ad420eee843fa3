// Tray-status bodies: any bytes the server may answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/steering_check.h"
#include "src/common/unicode_text.h"
#include "src/tray/status_poller.h"
#include "src/tray/tray_status.h"

namespace {

// Finds a key named twice in the status object, or in the object of its
// "release" key, among the keys the reader knows there.
class DuplicateKnownKey final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool found = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        const bool known = (levels_.empty()) || (levels_.size() == 1 && levels_.back().key == "release" &&
                                                 levels_.back().is_object);
        levels_.push_back({true, known, {}, {}});
        return true;
    }
    bool start_array(std::size_t) override {
        levels_.push_back({false, false, {}, {}});
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool key(string_t& name) override {
        Level& level = levels_.back();
        level.key = name;
        if (!level.checked) return true;
        static const std::set<std::string> status_keys = {"has_problems", "problem_domains", "last_new_problem_at",
                                                          "notifications_sound_enabled", "release"};
        static const std::set<std::string> release_keys = {"target", "version", "installed_version", "release_url"};
        const auto& known = levels_.size() == 1 ? status_keys : release_keys;
        if (known.count(name) != 0 && !level.seen.insert(name).second) found = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        bool is_object;
        bool checked;
        std::set<std::string> seen;
        std::string key;
    };
    bool value() { return true; }
    bool end() {
        levels_.pop_back();
        return true;
    }
    std::vector<Level> levels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto status = nimbel::tray::parse_tray_status(body);
    if (!status) return 0;
    // A known key named twice is refused.
    DuplicateKnownKey duplicates;
    (void)nlohmann::json::sax_parse(body, &duplicates);
    if (duplicates.found) std::abort();
    // An accepted body is well-formed text, and so is everything read from it.
    if (!nimbel::is_valid_utf8(body)) std::abort();
    for (const auto& domain : status.value().problem_domains) {
        if (!nimbel::is_valid_utf8(domain)) std::abort();
    }
    // The notification bodies made from it hold nothing that steers their
    // layout, and name every domain: a domain with nothing to neutralize
    // reads as it came, and the list is never shortened.
    const auto& domains = status.value().problem_domains;
    const std::string shown = nimbel::tray::certificate_alert_body(domains);
    if (!nimbel::is_valid_utf8(shown) || nimbel::fuzz::holds_steering_character(shown)) std::abort();
    std::size_t at = 0;
    for (const auto& domain : domains) {
        if (nimbel::fuzz::may_hold_steering_character(domain)) continue;
        at = shown.find(domain, at);
        if (at == std::string::npos) std::abort();
        at += domain.size();
    }
    if (status.value().release) {
        const std::string release = nimbel::tray::release_alert_body(status.value().release->version);
        if (!nimbel::is_valid_utf8(release) || nimbel::fuzz::holds_steering_character(release)) std::abort();
    }
    // Reading is a pure function of the bytes.
    const auto again = nimbel::tray::parse_tray_status(body);
    if (!again || again.value().problem_domains != status.value().problem_domains ||
        again.value().last_new_problem_at != status.value().last_new_problem_at) {
        std::abort();
    }
    return 0;
}
