#pragma once

// Hands work from any thread to the GUI thread (the thread running the
// default GLib main context) and waits for it to be done, without waiting
// forever once the application is going away.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace nimbel::platform {

class GuiThreadCall {
public:
    // The calling thread is taken as the GUI thread.
    GuiThreadCall();
    ~GuiThreadCall();
    GuiThreadCall(const GuiThreadCall&) = delete;
    GuiThreadCall& operator=(const GuiThreadCall&) = delete;

    // Runs `work` on the GUI thread and returns true once it has run. Called
    // on the GUI thread it runs at once. From another thread it is queued on
    // the default main context and the caller waits until it has run, the
    // call was closed, or `limit` has passed (then false; work still queued
    // runs later unless the call was closed by then). `work` must own what it
    // uses. Exceptions thrown by `work` are swallowed.
    bool run(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // From now on nothing runs: queued work is dropped and every waiter
    // returns false at once. Any thread; idempotent.
    void close();
    bool is_closed() const;

    bool on_gui_thread() const noexcept { return std::this_thread::get_id() == gui_thread_; }

    struct Shared;  // the state queued work shares with its callers

private:
    std::shared_ptr<Shared> shared_;
    std::thread::id gui_thread_;
};

}  // namespace nimbel::platform
