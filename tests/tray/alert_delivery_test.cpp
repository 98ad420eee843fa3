#include "src/tray/status_poller.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nimbel::tray {
namespace {

TEST(AlertText, Bodies) {
    EXPECT_EQ(certificate_alert_body({"a.example", "b.example", "c.example"}),
              "Проблемы: a.example, b.example, c.example");
    EXPECT_EQ(certificate_alert_body({"только.рф"}), "Проблемы: только.рф");
    // Without domains the body is a general sentence, not the prefix with an empty list behind it.
    EXPECT_EQ(certificate_alert_body({}), "Обнаружены проблемы с сертификатами.");
    EXPECT_EQ(release_alert_body("1.4.0"),
              "Доступна новая версия 1.4.0 — откройте приложение, чтобы перейти к загрузке.");
    EXPECT_EQ(alert_title, "ВЕЛН-ТОРИК");
}

TEST(AlertText, LongDomainListIsNotShortened) {
    std::vector<std::string> domains;
    std::string expected = "Проблемы: ";
    for (int i = 0; i < 300; ++i) {
        domains.push_back("d" + std::to_string(i) + ".example");
        // The separator goes before each name but the first, so the expected text has no trailing
        // comma.
        expected += (i ? ", " : "") + domains.back();
    }
    EXPECT_EQ(certificate_alert_body(domains), expected);
}

TEST(AlertText, ServerTextCannotSteerTheBody) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string domain;
        std::string shown;
    };
    // Each control or direction character becomes one U+FFFD, whatever its length in bytes: U+0085
    // takes two bytes in UTF-8 and still gives one. Just the ESC of an escape sequence is
    // replaced; the "[2J" after it stays as harmless text.
    const std::vector<Case> cases = {
        {"right-to-left override", "paypal.com\u202emoc.live\u202c", "paypal.com" + fffd + "moc.live" + fffd},
        {"isolate", "a\u2067b\u2069", "a" + fffd + "b" + fffd},
        {"newline and a forged line", "a.example\nВсе сертификаты в порядке", "a.example" + fffd + "Все сертификаты в порядке"},
        {"escape and bell", "\x1b[2Jb.example\x07", fffd + "[2Jb.example" + fffd},
        {"C1 and DEL", "c\u0085d\x7f", "c" + fffd + "d" + fffd},
        {"tab stays", "e\tf", "e\tf"},
    };
    for (const auto& c : cases) {
        // The hostile string stands second in the list, so the check also shows that the separator
        // and the name before it are untouched.
        EXPECT_EQ(certificate_alert_body({"ok.example", c.domain}), "Проблемы: ok.example, " + c.shown) << c.what;
        EXPECT_EQ(release_alert_body(c.domain),
                  "Доступна новая версия " + c.shown + " — откройте приложение, чтобы перейти к загрузке.")
            << c.what;
    }
}

// Stands in for the audio player. The tests' notification callbacks append to the same vector,
// which is what makes the order of sounds and notifications comparable.
struct Recorder : AlertSound {
    std::vector<std::string> events;
    void play() override { events.push_back("sound"); }
};

// One delivery and the events it must cause. audio_output comes last with a default so that rows
// with a player can leave it out.
struct Case {
    const char* name;
    CertificateDecision certificate;
    bool release;
    bool release_sound;
    std::vector<std::string> expected;
    bool audio_output = true;  // false: no sound player at all
};

TEST(AlertDelivery, OrderAndAtMostOneSound) {
    const std::string cert = "notify ВЕЛН-ТОРИК|Проблемы: a.example, b.example";
    const std::string rel = "notify ВЕЛН-ТОРИК|Доступна новая версия 1.4.0 — откройте приложение, чтобы перейти к загрузке.";
    // The certificate pair reads {notify, sound}. With {true, true} and a release that also wants
    // sound, the list is cert, rel, "sound": two requests, one playback. {false, true} asks for a
    // sound without an alert and yields nothing.
    const std::vector<Case> cases = {
        {"nothing", {false, false}, false, false, {}},
        {"certificate_with_sound", {true, true}, false, false, {cert, "sound"}},
        {"certificate_silent", {true, false}, false, false, {cert}},
        {"release_with_sound", {false, false}, true, true, {rel, "sound"}},
        {"release_silent", {false, false}, true, false, {rel}},
        {"both_one_sound", {true, true}, true, true, {cert, rel, "sound"}},
        {"both_silent", {true, false}, true, false, {cert, rel}},
        {"sound_flag_without_alert_plays_nothing", {false, true}, false, false, {}},
        {"without_audio_output_notifications_still_appear", {true, true}, true, true, {cert, rel}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayStatus status;
        status.problem_domains = {"a.example", "b.example"};
        std::optional<ReleaseAlert> release;
        // The release's sound flag travels inside the optional, so without a release it does not
        // reach deliver_alerts.
        if (c.release) release = ReleaseAlert{{"t", "1.4.0", std::nullopt, std::nullopt}, c.release_sound};
        Recorder recorder;
        deliver_alerts(status, c.certificate, release,
                       [&](const std::string& title, const std::string& body) {
                           recorder.events.push_back("notify " + title + "|" + body);
                       },
                       c.audio_output ? &recorder : nullptr);
        EXPECT_EQ(recorder.events, c.expected);
    }
}

TEST(AlertDelivery, FailingNotificationDoesNotHoldBackTheRest) {
    Recorder recorder;
    TrayStatus status;
    deliver_alerts(status, {true, true}, ReleaseAlert{{"t", "2", std::nullopt, std::nullopt}, true},
                   [&](const std::string&, const std::string& body) {
                       // Recorded before the throw, so a failed attempt still leaves a trace.
                       recorder.events.push_back(body);
                       throw std::runtime_error("bus gone");
                   },
                   &recorder);
    // Two attempted notifications and one sound: the first exception stopped neither the second
    // notification nor the playback.
    EXPECT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events.back(), "sound");
}

}  // namespace
}  // namespace nimbel::tray
