#include "src/tray/tray_status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbel::tray {
namespace {

using json = nlohmann::json;

// Keys of the two records, in declaration order.
enum class Key : int {
    // Stands for an unknown name. It has to be tested for before bit() or the name tables are
    // used: -1 is neither a valid shift count nor an index.
    none = -1,
    // TrayStatus
    has_problems = 0,
    problem_domains,
    last_new_problem_at,
    notifications_sound_enabled,
    release,
    // TrayReleaseStatus
    target = 0,
    version,
    installed_version,
    release_url,
};

// Kind of the innermost open container. One skipped Level stands for a whole ignored subtree,
// however deep it is.
enum class Frame { status, release, domains, skipped };

struct Level {
    // Tells which record `seen` and `current` belong to. Both records number their keys from 0, so
    // Key::has_problems equals Key::target and a Key alone is ambiguous.
    Frame frame;
    std::uint32_t seen = 0;  // bit per Key already met in this object
    Key current = Key::none;
};

// The keys' names, in the order of Key.
constexpr std::array<std::string_view, 5> status_names{"has_problems", "problem_domains", "last_new_problem_at",
                                                       "notifications_sound_enabled", "release"};
constexpr std::array<std::string_view, 4> release_names{"target", "version", "installed_version", "release_url"};

Key key_named(Frame frame, const std::string& name) {
    std::span<const std::string_view> names = release_names;
    if (frame == Frame::status) names = status_names;
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? Key::none : static_cast<Key>(found - names.begin());
}

// Key::target gives 1 and Key::release gives 1 << 4 = 16.
std::uint32_t bit(Key key) { return 1u << static_cast<int>(key); }

// Reads the record straight from the parser's events, so duplicate keys are
// seen (a DOM would keep only one of them) and skipped values are never
// stored, however deeply they nest.
class StatusReader final : public nlohmann::json_sax<json> {
public:
    // Filled field by field during the parse, so it is only meaningful once the whole parse has
    // succeeded.
    TrayStatus status;
    std::string error;

    // Scalars all end in scalar() with a kind. Only booleans and strings pass a pointer to their
    // value, since no field takes a number.
    bool null() override { return scalar(Kind::null, nullptr); }
    bool boolean(bool value) override { return scalar(Kind::boolean, &value); }
    bool number_integer(number_integer_t) override { return scalar(Kind::number, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::number, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::number, nullptr); }
    bool string(string_t& value) override { return scalar(Kind::string, &value); }
    // JSON text has no binary values, but json_sax requires the override; it is handled as a type
    // that no field accepts.
    bool binary(binary_t&) override { return scalar(Kind::number, nullptr); }

    bool start_object(std::size_t) override {
        if (stack_.empty()) {
            if (done_) return fail("more than one JSON value");
            stack_.push_back({Frame::status});
            return true;
        }
        return open(Key::release, Frame::release);
    }

    bool start_array(std::size_t) override {
        if (stack_.empty()) return fail("the tray status must be a JSON object");
        return open(Key::problem_domains, Frame::domains);
    }

    bool key(string_t& name) override {
        Level& level = stack_.back();
        if (level.frame == Frame::skipped) return true;
        const Key key = key_named(level.frame, name);
        level.current = key;
        if (key == Key::none) return true;
        if (level.seen & bit(key)) return fail("duplicate key \"" + name + "\"");
        level.seen |= bit(key);
        return true;
    }

    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    enum class Kind { null, boolean, number, string };

    // Returns false so that a handler can stop the parser with `return fail(...)`.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    bool wrong_type(const Level& level) {
        const auto index = static_cast<std::size_t>(level.current);
        const std::string_view name = level.frame == Frame::status ? status_names[index] : release_names[index];
        return fail("wrong type for \"" + std::string(name) + "\"");
    }

    // An object or array inside a record: skipped under an unknown key, else
    // it must be the value of the status's key `wanted`, read as `frame`.
    bool open(Key wanted, Frame frame) {
        Level& parent = stack_.back();
        if (parent.frame == Frame::skipped) {
            ++skipped_depth_;
            return true;
        }
        if (parent.frame == Frame::domains) return fail("\"problem_domains\" must hold strings");
        if (parent.current == Key::none) return skip();
        if (parent.frame != Frame::status || parent.current != wanted) return wrong_type(parent);
        if (frame == Frame::release) status.release.emplace();
        stack_.push_back({frame});
        return true;
    }

    bool skip() {
        stack_.push_back({Frame::skipped});
        // Counts the container whose start event is being handled. For an ignored [[1], {}] the
        // depth goes 1, 2, 1, 2, 1, 0, and the Level is popped at 0.
        skipped_depth_ = 1;
        return true;
    }

    bool end() {
        Level& level = stack_.back();
        if (level.frame == Frame::skipped) {
            if (--skipped_depth_ == 0) stack_.pop_back();
            return true;
        }
        // The only required key of the outer object; the other fields keep their defaults when
        // absent.
        if (level.frame == Frame::status && !(level.seen & bit(Key::has_problems))) {
            return fail("missing \"has_problems\"");
        }
        if (level.frame == Frame::release) {
            if (!(level.seen & bit(Key::target))) return fail("missing \"release.target\"");
            if (!(level.seen & bit(Key::version))) return fail("missing \"release.version\"");
        }
        // `level` refers to the element removed here, so all checks on it come first.
        stack_.pop_back();
        if (stack_.empty()) done_ = true;
        return true;
    }

    bool scalar(Kind kind, void* value) {
        if (stack_.empty()) return fail("the tray status must be a JSON object");
        Level& level = stack_.back();
        if (level.frame == Frame::skipped) return true;
        if (level.frame == Frame::domains) {
            if (kind != Kind::string) return fail("\"problem_domains\" must hold strings");
            status.problem_domains.push_back(std::move(*static_cast<std::string*>(value)));
            return true;
        }
        if (level.current == Key::none) return true;
        const auto as_bool = [&] { return *static_cast<bool*>(value); };
        const auto as_string = [&] { return std::move(*static_cast<std::string*>(value)); };
        if (level.frame == Frame::status) {
            switch (level.current) {
                case Key::has_problems:
                case Key::notifications_sound_enabled:
                    if (kind != Kind::boolean) return wrong_type(level);
                    (level.current == Key::has_problems ? status.has_problems : status.notifications_sound_enabled) =
                        as_bool();
                    return true;
                case Key::last_new_problem_at:
                    return optional_string(status.last_new_problem_at, kind, value, level);
                case Key::release:
                    if (kind != Kind::null) return wrong_type(level);
                    status.release.reset();
                    return true;
                default:  // problem_domains
                    return wrong_type(level);
            }
        }
        TrayReleaseStatus& release = *status.release;
        switch (level.current) {
            case Key::target:
            case Key::version:
                if (kind != Kind::string) return wrong_type(level);
                (level.current == Key::target ? release.target : release.version) = as_string();
                return true;
            default:  // installed_version, release_url
                return optional_string(
                    level.current == Key::installed_version ? release.installed_version : release.release_url, kind,
                    value, level);
        }
    }

    // A string, or null for none.
    bool optional_string(std::optional<std::string>& field, Kind kind, void* value, const Level& level) {
        if (kind == Kind::null) {
            field.reset();
            return true;
        }
        if (kind != Kind::string) return wrong_type(level);
        field = std::move(*static_cast<std::string*>(value));
        return true;
    }

    // At most three deep: status, release and one skipped value.
    std::vector<Level> stack_;
    // One counter is enough, since no second skip can begin while a skipped Level is on top.
    int skipped_depth_ = 0;
    bool done_ = false;
};

}  // namespace

nimbel::Result<TrayStatus> parse_tray_status(std::string_view body) {
    // The JSON lexer takes a NUL byte for the end of the input, which would let
    // anything after it through. A raw NUL is never valid JSON text.
    if (body.find('\0') != std::string_view::npos) {
        return nimbel::Result<TrayStatus>::fail("NUL byte in the tray status");
    }
    StatusReader reader;
    bool ok = false;
    // Syntax errors arrive through parse_error and a false return. The catch turns exceptions such
    // as std::bad_alloc into a failed result too.
    try {
        // strict: nothing but white space may follow the value.
        ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return nimbel::Result<TrayStatus>::fail(ex.what());
    }
    if (!ok) {
        // The fixed text serves when the parse stopped without a recorded message.
        return nimbel::Result<TrayStatus>::fail(reader.error.empty() ? "invalid tray status" : reader.error);
    }
    return nimbel::Result<TrayStatus>::ok(std::move(reader.status));
}

}  // namespace nimbel::tray
