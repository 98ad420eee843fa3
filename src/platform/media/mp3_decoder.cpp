/*
 * Decodes a whole MP3 from memory into one PcmAudio by way of libmpg123. decode_mp3 sets up a
 * handle, limits its output to 16-bit samples, feeds it all the data at once and then reads until
 * the data is used up. The order matters: flags and output formats are set before the feed is
 * opened. A failure at any step discards the samples gathered so far.
 */
#include "src/platform/media/mp3_decoder.h"

#include <mpg123.h>

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace nimbel::platform {
namespace {

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const noexcept {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
};
using Mpg123Ptr = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

using Decoded = nimbel::Result<PcmAudio>;

// Initialises the library once per process, even when several threads arrive together; later calls
// get the stored result, so a failed start is not retried.
int library_status() {
    static std::once_flag once;
    static int status = MPG123_ERR;
    std::call_once(once, [] { status = mpg123_init(); });
    return status;
}

Decoded failure(const std::string& what) { return Decoded::fail("MP3 decoding failed: " + what); }

// Adds the handle's own error text, so it has to run while the handle is alive. In a return
// statement it does: the result is built before the local handle is destroyed.
Decoded failure(mpg123_handle* handle, const char* what) {
    return failure(std::string(what) + ": " + mpg123_strerror(handle));
}

// Accepts signed 16-bit output only, at every rate the library knows, mono or
// stereo, so the stream's own rate and channel count come through unchanged.
bool restrict_output_format(mpg123_handle* handle) {
    // Clears the accepted formats first; the loop then adds back just the wanted encoding for each
    // rate.
    if (mpg123_format_none(handle) != MPG123_OK) {
        return false;
    }
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        if (mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) {
            return false;
        }
    }
    return true;
}

}  // namespace

nimbel::Result<PcmAudio> decode_mp3(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return failure("no data");
    }
    if (library_status() != MPG123_OK) {
        return failure("the decoder library could not be initialised");
    }
    int error = MPG123_OK;
    Mpg123Ptr handle(mpg123_new(nullptr, &error));
    if (!handle) {
        return failure(std::string("no decoder: ") + mpg123_plain_strerror(error));
    }
    mpg123_handle* h = handle.get();
    if (mpg123_param(h, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0) != MPG123_OK) {
        return failure(h, "decoder set-up");
    }
    if (!restrict_output_format(h)) {
        return failure(h, "output format");
    }
    if (mpg123_open_feed(h) != MPG123_OK) {
        return failure(h, "decoder set-up");
    }
    if (mpg123_feed(h, data.data(), data.size()) != MPG123_OK) {
        return failure(h, "reading the data");
    }

    PcmAudio audio;
    bool have_format = false;
    std::array<unsigned char, 16384> buffer{};
    try {
        // Each pass handles a format report, then the samples, then the status. The status comes
        // last because the read that ends the stream may still deliver samples.
        for (;;) {
            std::size_t done = 0;
            const int status = mpg123_read(h, buffer.data(), buffer.size(), &done);
            if (status == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0;
                int encoding = 0;
                if (mpg123_getformat(h, &rate, &channels, &encoding) != MPG123_OK) {
                    return failure(h, "stream format");
                }
                if (encoding != MPG123_ENC_SIGNED_16 || channels < 1 || channels > 2 || rate <= 0) {
                    return failure("unsupported stream format");
                }
                // PcmAudio has a single rate and channel count, so a change midway is an error. A
                // repeated report of the same format is accepted.
                if (have_format && (rate != audio.rate || channels != audio.channels)) {
                    return failure("the stream changes its format");
                }
                audio.rate = static_cast<int>(rate);
                audio.channels = channels;
                have_format = true;
            }
            if (done > 0) {
                const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.data());
                // done counts bytes: a full buffer of 16384 holds 8192 samples, or 4096 stereo
                // frames.
                audio.samples.insert(audio.samples.end(), samples, samples + done / sizeof(std::int16_t));
            }
            if (status == MPG123_OK || status == MPG123_NEW_FORMAT) {
                continue;
            }
            if (status == MPG123_NEED_MORE || status == MPG123_DONE) {
                break;  // everything was fed at once: the data is used up
            }
            return failure(h, "decoding");
        }
    } catch (const std::bad_alloc&) {
        return failure("out of memory");
    }
    // Data without any MPEG frame also ends the loop normally, as the decoder merely asks for
    // more; this check turns that into a failure.
    if (!have_format || audio.samples.empty()) {
        return failure("no MPEG audio found");
    }
    return Decoded::ok(std::move(audio));
}

}  // namespace nimbel::platform
