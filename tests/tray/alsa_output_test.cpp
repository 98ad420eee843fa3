// AudioOutput and the alert sound against real ALSA, with "default" pointed at
// a file by $HOME/.asoundrc. ALSA reads its configuration once per process, so
// every case runs in a child process of its own with HOME set before any ALSA
// call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <algorithm>

#include "resources/embedded.h"
#include "src/platform/audio/audio_output.h"
#include "src/platform/media/mp3_decoder.h"
#include "src/tray/alert_sound.h"
#include "src/common/fd_io.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tray::testing::read_file;
using tray::testing::TempDir;
using tray::testing::write_file;

// Runs `body` in a forked child with HOME=`home` and standard error sent to
// `stderr_file`; returns its exit status (or -1 when it did not exit).
int run_in_child(const fs::path& home, const fs::path& stderr_file, const std::function<int()>& body) {
    // The child gets a copy of the parent's memory, so whatever the body changes is lost to the
    // parent. Results come back through the exit status and through files.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        std::FILE* err = std::freopen(stderr_file.c_str(), "w", stderr);
        // 90 means standard error could not be redirected and 91 that the body threw. The bodies
        // use small numbers of their own, one per failing step, so the status tells where it
        // stopped.
        int code = 90;
        if (err != nullptr) {
            try {
                code = body();
            } catch (...) {
                code = 91;
            }
        }
        // _exit skips the flushing of stdio buffers and the exit handlers inherited from the test
        // process. Buffered text and queued stderr lines therefore have to be pushed out first, or
        // the parent would miss them in the file.
        std::fflush(nullptr);
        nimbel::flush_stderr_lines(std::chrono::seconds(30));
        ::_exit(code);
    }
    int status = 0;
    // A child killed by a signal has no exit status, so a crash gives -1 and cannot pass for 0.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The "!" replaces the existing definition of default instead of merging with it. The file plugin
// writes what is played to `wav`, and the null slave behind it takes the place of a sound card.
void point_default_at_file(const fs::path& home, const fs::path& wav) {
    write_file(home / ".asoundrc", "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + wav.string() +
                                       "\"\n  format \"wav\"\n}\n");
}

// Waits until `file` has stopped growing (it has been written completely).
bool wait_until_settled(const fs::path& file, std::uintmax_t at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uintmax_t last = 0;
    auto stable_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) continue;
        // Growth restarts the clock. The file counts as complete once it has at least `at_least`
        // bytes and has kept its size for more than 500 ms; the minimum keeps a short early write,
        // such as a bare header, from passing as the end.
        if (size != last) {
            last = size;
            stable_since = std::chrono::steady_clock::now();
        } else if (size >= at_least && std::chrono::steady_clock::now() - stable_since > 500ms) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::size_t data_offset = 0;
    std::size_t data_bytes = 0;
    // Bytes over frame size over rate: 176400 bytes of 16-bit stereo are 44100 frames of 4 bytes,
    // at 44100 Hz one second.
    double seconds() const { return static_cast<double>(data_bytes) / (channels * bits / 8) / rate; }
};

// Goes from the highest byte down: 44 AC 00 00 gives 0xAC44, that is 44100. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended. The caller makes sure that four bytes
// are there.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::optional<Wav> read_wav(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    Wav wav;
    // Chunks start after "RIFF", a size field and "WAVE", 12 bytes in all.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = le32(bytes, at + 4);
        // The chunk's content begins 8 bytes after `at`, so 10, 12 and 22 are the format fields at
        // 2, 4 and 14: channels, rate and bits per sample.
        if (id == "fmt ") {
            wav.channels = static_cast<unsigned char>(bytes[at + 10]) | static_cast<unsigned char>(bytes[at + 11]) << 8;
            wav.rate = static_cast<int>(le32(bytes, at + 12));
            wav.bits = static_cast<unsigned char>(bytes[at + 22]) | static_cast<unsigned char>(bytes[at + 23]) << 8;
        } else if (id == "data") {
            wav.data_offset = at + 8;
            wav.data_bytes = bytes.size() - wav.data_offset;  // the size field may not be final
            // A data chunk met before the format chunk finds the rate still 0 and is rejected.
            return wav.rate > 0 ? std::optional(wav) : std::nullopt;
        }
        // Chunks are padded to an even length that their size field leaves out: a size of 5 moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// The 16-bit little-endian samples of a WAV's data.
std::vector<double> wav_samples(const std::string& bytes, const Wav& wav) {
    std::vector<double> samples;
    for (std::size_t at = wav.data_offset; at + 2 <= bytes.size(); at += 2) {
        // The two bytes are joined as an int from 0 to 65535, and the cast to int16_t brings back
        // the sign: FF FF becomes -1.
        samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                    static_cast<unsigned char>(bytes[at + 1]) << 8));
    }
    return samples;
}

double rms(const std::vector<double>& samples) {
    double sum = 0;
    for (const double v : samples) sum += v * v;
    // No samples count as silence, which also avoids dividing by zero.
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The largest normalised correlation of `b` against `a` over shifts of up to
// `max_shift` values either way (a device may add or drop a few frames at
// the start).
double best_correlation(const std::vector<double>& a, const std::vector<double>& b, std::ptrdiff_t max_shift,
                        std::ptrdiff_t step) {
    // -1 is the lowest value a correlation can have; it is also what comes back if no shift found
    // signal on both sides.
    double best = -1;
    for (std::ptrdiff_t shift = -max_shift; shift <= max_shift; shift += step) {
        // The energies are summed anew for each shift, over the overlapping part alone. A pure
        // copy that is merely displaced thus still reaches 1, and a difference in volume does not
        // lower the result.
        double ab = 0, aa = 0, bb = 0;
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(a.size()); ++i) {
            const std::ptrdiff_t j = i + shift;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size())) continue;
            ab += a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(j)];
            aa += a[static_cast<std::size_t>(i)] * a[static_cast<std::size_t>(i)];
            bb += b[static_cast<std::size_t>(j)] * b[static_cast<std::size_t>(j)];
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

// The parent creates and removes the directory: the child leaves through _exit, so its copy of the
// fixture is never destroyed. `home` must be declared first, as the two paths are built from it.
class AlsaOutput : public ::testing::Test {
protected:
    TempDir home;
    fs::path wav = home.path() / "out.wav";
    fs::path err = home.path() / "stderr.txt";
};

TEST_F(AlsaOutput, AlertSoundPlaysAboutTwoSecondsOfStereo) {
    point_default_at_file(home.path(), wav);
    const int code = run_in_child(home.path(), err, [&] {
        auto sound = tray::open_alert_sound();
        if (!sound) return 1;
        sound->play();  // returns at once; the output thread writes
        // 44100 bytes are about a quarter of a second at 176400 bytes per second, just enough to
        // know that playing has begun; the settling does the rest. `sound` stays alive until the
        // wait is over.
        return wait_until_settled(wav, 44100) ? 0 : 2;
    });
    ASSERT_EQ(code, 0) << read_file(err);
    EXPECT_EQ(read_file(err), "");
    auto parsed = read_wav(read_file(wav));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rate, 44100);
    EXPECT_EQ(parsed->channels, 2);
    EXPECT_EQ(parsed->bits, 16);
    EXPECT_GT(parsed->seconds(), 1.8);
    EXPECT_LT(parsed->seconds(), 2.1);

    // What was written is the compiled-in sound: the same length, the same
    // loudness and the same waveform as the decoded MP3.
    const auto decoded = platform::decode_mp3(resources::alert_sound_mp3());
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded.value().rate, 44100);
    ASSERT_EQ(decoded.value().channels, 2);
    const std::vector<double> expected(decoded.value().samples.begin(), decoded.value().samples.end());
    const std::vector<double> written = wav_samples(read_file(wav), *parsed);
    // The tolerance is 1764 values, 20 ms of stereo.
    EXPECT_NEAR(static_cast<double>(written.size()), static_cast<double>(expected.size()), 0.02 * 44100 * 2);
    // A silent reference would make the ratio below meaningless, so the test stops here in that
    // case.
    ASSERT_GT(rms(expected), 100.0);
    EXPECT_NEAR(rms(written) / rms(expected), 1.0, 0.1);
    // Samples are interleaved, so the step of 2 moves by whole frames and keeps left against left.
    // 1024 values allow 512 frames either way.
    const double correlation = best_correlation(expected, written, 2 * 512, 2);
    EXPECT_GT(correlation, 0.95);
}

TEST_F(AlsaOutput, GeneratedSoundIsConvertedAndWrittenWhole) {
    point_default_at_file(home.path(), wav);
    const int code = run_in_child(home.path(), err, [&] {
        auto output = AudioOutput::open_default();
        if (!output) return 1;
        PcmAudio tone;
        tone.rate = 22050;
        tone.channels = 1;
        for (int i = 0; i < 22050; ++i) {
            tone.samples.push_back(static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 22050)));
        }
        if (!output.value()->play(std::move(tone))) return 3;
        return wait_until_settled(wav, 44100 * 4) ? 0 : 4;
    });
    ASSERT_EQ(code, 0) << read_file(err);
    const std::string bytes = read_file(wav);
    auto parsed = read_wav(bytes);
    ASSERT_TRUE(parsed);
    // Written at the device's format, to which the tone was converted.
    EXPECT_EQ(parsed->rate, 44100);
    EXPECT_EQ(parsed->channels, 2);
    EXPECT_EQ(parsed->data_bytes, 44100u * 4);
    // Left and right carry the same, non-silent signal.
    bool loud = false;
    for (std::size_t at = parsed->data_offset; at + 4 <= bytes.size(); at += 4) {
        ASSERT_EQ(bytes.compare(at, 2, bytes, at + 2, 2), 0);
        loud = loud || bytes[at + 1] != 0;
    }
    EXPECT_TRUE(loud);
}

TEST_F(AlsaOutput, UnopenableDefaultGivesAnErrorAndTheAlertSoundSaysSoOnce) {
    // Points default at a hardware card with a number the machine is not expected to have, so that
    // opening fails.
    write_file(home.path() / ".asoundrc", "pcm.!default {\n  type hw\n  card 42\n}\n");
    const fs::path error_text = home.path() / "error.txt";
    const int code = run_in_child(home.path(), err, [&] {
        auto output = AudioOutput::open_default();
        if (output) return 1;
        // The message travels through a file because the exit status holds just a number; the
        // parent needs the text to build the exact line it expects.
        write_file(error_text, output.error());
        return tray::open_alert_sound() == nullptr ? 0 : 2;
    });
    ASSERT_EQ(code, 0) << read_file(err);
    // The child tried to open the output twice, directly and through the alert sound. Comparing
    // the whole of standard error shows that the direct attempt printed nothing and the other a
    // single line.
    const std::string error = read_file(error_text);
    EXPECT_FALSE(error.empty());
    // Only our own line: ALSA's own diagnostics are kept off standard error.
    EXPECT_EQ(read_file(err), "[tray] no audio output available, notifications will be silent: " + error + "\n");
}

// A device that blocks: "default" writes to a FIFO nobody reads, so opening
// it waits for a reader, as a hung sound server keeps its clients waiting.
// The alert sound gives up waiting after its limit with one line; once a
// reader comes, the device opens and the sound plays; when the reader goes,
// the sound's writes fail and nothing else happens.
TEST_F(AlsaOutput, ADefaultThatBlocksIsNotWaitedForAndPlaysOnceItOpens) {
    const fs::path fifo = home.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    point_default_at_file(home.path(), fifo);
    const int code = run_in_child(home.path(), err, [&] {
        auto sound = tray::open_alert_sound();
        if (!sound) return 1;
        // Returned without a reader: the open still blocks on its own thread.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) return 2;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::size_t got = 0;
        char buffer[65536];
        while (got < 44100 && std::chrono::steady_clock::now() < deadline) {
            if (got == 0) sound->play();  // silent until the device is open
            std::this_thread::sleep_for(100ms);
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got += static_cast<std::size_t>(n);
        }
        ::close(reader);
        if (got < 44100) return 3;
        // The reader goes away while the sound plays on: the writes fail,
        // the process lives on.
        sound->play();
        std::this_thread::sleep_for(1s);
        return 0;
    });
    ASSERT_EQ(code, 0) << read_file(err);
    EXPECT_EQ(read_file(err), "[tray] the audio output did not open within 3 s; alerts are silent until it does\n");
}

}  // namespace
}  // namespace nimbel::platform
