#include "src/platform/tray/gui_thread_call.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {

struct GuiThreadCall::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
};

namespace {

struct Pending {
    std::shared_ptr<GuiThreadCall::Shared> shared;
    std::function<void()> work;
    bool done = false;  // guarded by shared->lock
};

gboolean run_pending(gpointer data) noexcept {
    Pending& pending = **static_cast<std::shared_ptr<Pending>*>(data);
    // Whatever the work holds is let go here, on the GUI thread.
    std::function<void()> work = std::move(pending.work);
    pending.work = nullptr;
    {
        std::lock_guard lock(pending.shared->lock);
        if (pending.shared->closed) return G_SOURCE_REMOVE;
    }
    try {
        // The lock is not held here, so the work may itself call run(), is_closed() or close()
        // without deadlocking.
        work();
    } catch (...) {
    }
    {
        std::lock_guard lock(pending.shared->lock);
        pending.done = true;
    }
    pending.shared->changed.notify_all();
    return G_SOURCE_REMOVE;
}

void delete_pending(gpointer data) noexcept { delete static_cast<std::shared_ptr<Pending>*>(data); }

}  // namespace

GuiThreadCall::GuiThreadCall() : shared_(std::make_shared<Shared>()), gui_thread_(std::this_thread::get_id()) {}

GuiThreadCall::~GuiThreadCall() { close(); }

bool GuiThreadCall::run(std::function<void()> work, std::chrono::milliseconds limit) {
    if (is_closed()) return false;
    if (on_gui_thread()) {
        try {
            work();
        } catch (...) {
        }
        return true;
    }

    auto pending = std::make_shared<Pending>();
    pending->shared = shared_;
    pending->work = std::move(work);

    gtk::GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_pending, new std::shared_ptr<Pending>(pending), delete_pending);
    g_source_attach(source.get(), g_main_context_default());

    std::unique_lock lock(shared_->lock);
    shared_->changed.wait_for(lock, limit, [&] { return pending->done || shared_->closed; });
    return pending->done;
}

void GuiThreadCall::close() {
    {
        std::lock_guard lock(shared_->lock);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

bool GuiThreadCall::is_closed() const {
    std::lock_guard lock(shared_->lock);
    return shared_->closed;
}

}  // namespace nimbel::platform
