#include "src/platform/gtk/web_sandbox.h"

#include <glib.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform::gtk {

namespace {

std::optional<std::string> probe_web_sandbox() {
    const GCharPtr bwrap(g_find_program_in_path("bwrap"));
    if (!bwrap) return std::string("bubblewrap (bwrap) is not installed");

    // The same kinds of namespace the web process is put in, around a
    // program that does nothing.
    const gchar* argv[] = {bwrap.get(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                           "true", nullptr};
    gint status = 0;
    GError* raw_error = nullptr;
    const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, nullptr, nullptr, &status, &raw_error);
    const GErrorPtr error(raw_error);
    if (!ran) return std::string("bubblewrap cannot be started: ") + (error ? error->message : "");
    if (!g_spawn_check_wait_status(status, nullptr)) {
        return std::string("bubblewrap cannot create the namespaces it needs here");
    }
    return std::nullopt;
}

using SandboxAnswer = std::shared_future<std::optional<std::string>>;

// The one probe of the process. Never destroyed, so that it outlives every
// thread that may ask it.
struct SandboxProbe {
    std::mutex lock;
    SandboxAnswer answer;  // valid once started or asked for
};

SandboxProbe& sandbox_probe() {
    static auto* probe = new SandboxProbe();
    return *probe;
}

}  // namespace

void start_web_sandbox_probe() {
    SandboxProbe& probe = sandbox_probe();
    std::lock_guard guard(probe.lock);
    if (probe.answer.valid()) return;
    std::packaged_task<std::optional<std::string>()> task([]() -> std::optional<std::string> {
        try {
            return probe_web_sandbox();
        } catch (...) {
            return std::string("bubblewrap cannot be started");
        }
    });
    SandboxAnswer answer = task.get_future().share();
    try {
        std::thread(std::move(task)).detach();
        probe.answer = std::move(answer);
    } catch (const std::system_error&) {
        // No thread: the first question asks bubblewrap itself.
    }
}

std::optional<std::string> web_sandbox_unavailable() {
    SandboxProbe& probe = sandbox_probe();
    std::unique_lock guard(probe.lock);
    if (!probe.answer.valid()) {
        std::promise<std::optional<std::string>> asked;
        asked.set_value(probe_web_sandbox());
        probe.answer = asked.get_future().share();
    }
    const SandboxAnswer answer = probe.answer;
    guard.unlock();
    return answer.get();
}

bool is_own_sandbox_record(std::string_view name, pid_t pid) {
    const std::string prefix = "webkit-" + std::to_string(pid) + "-";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
    const std::string_view number = name.substr(prefix.size());
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_own_sandbox_records(const std::filesystem::path& runtime_dir, pid_t pid) noexcept {
    std::error_code error;
    const std::filesystem::path records = runtime_dir / ".flatpak";
    // A missing or unreadable directory sets `error`, and the loop ends without a pass.
    for (std::filesystem::directory_iterator it(records, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path entry = it->path();
        if (!is_own_sandbox_record(entry.filename().string(), pid)) continue;
        // Not through a link: only a directory of our own goes.
        std::error_code ignored;
        // is_directory() follows links, hence the separate symlink test.
        if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
        // The file goes first because remove() deletes only empty directories; one holding
        // anything else stays.
        std::filesystem::remove(entry / "bwrapinfo.json", ignored);
        std::filesystem::remove(entry, ignored);
    }
}

}  // namespace nimbel::platform::gtk
