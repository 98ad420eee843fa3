#include "desktop/session_bus_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "src/common/unicode_text.h"
#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::desktop {
namespace {

using platform::gtk::adopt;
using platform::gtk::GErrorPtr;
using platform::gtk::GObjectPtr;
using platform::gtk::GVariantIterPtr;
using platform::gtk::GVariantPtr;

constexpr const char* notifications_service = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
constexpr const char* notifications_interface = "org.freedesktop.Notifications";

// Cancels a GCancellable when `timeout` passes before disarm() is called, so
// that neither the handshake nor the call can block a worker for good.
class DeadlineGuard {
public:
    // The state is shared with a detached watchdog thread, so either side may finish first without
    // leaving the other a dangling mutex or cancellable. The extra reference taken here belongs to
    // that state.
    DeadlineGuard(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : state_(std::make_shared<State>()) {
        state_->cancellable = adopt(G_CANCELLABLE(g_object_ref(cancellable)));
        try {
            std::thread([state = state_, timeout]() noexcept {
                std::unique_lock lock(state->mutex);
                // The predicate form ignores spurious wake-ups and returns false only if the time
                // ran out while still armed. The lock is held again during the cancel, so once the
                // destructor has set `disarmed` no cancel can follow.
                if (!state->condition.wait_for(lock, timeout, [&] { return state->disarmed; })) {
                    g_cancellable_cancel(state->cancellable.get());
                }
            }).detach();
        } catch (...) {
            // No watchdog: the method-call time-out still bounds the call.
        }
    }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    ~DeadlineGuard() {
        {
            std::lock_guard lock(state_->mutex);
            state_->disarmed = true;
        }
        // Wakes the watchdog at once; otherwise its thread would linger for the rest of the
        // time-out, up to 25 seconds by default.
        state_->condition.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        bool disarmed = false;
        GObjectPtr<GCancellable> cancellable;
    };
    std::shared_ptr<State> state_;
};

// The error's message is handed to Status::fail while the GError is still alive, so callers must
// keep its owner until this returns.
Status failure(const GError* error) { return Status::fail(error != nullptr ? error->message : "unknown error"); }

// The service's capabilities, asked on `connection`; none when it does not answer.
std::vector<std::string> service_capabilities(GDBusConnection* connection, gint timeout_ms,
                                              GCancellable* cancellable, GDBusCallFlags flags) {
    std::vector<std::string> capabilities;
    const GVariantPtr reply(g_dbus_connection_call_sync(connection, notifications_service, notifications_path,
                                                        notifications_interface, "GetCapabilities", nullptr,
                                                        G_VARIANT_TYPE("(as)"), flags, timeout_ms, cancellable, nullptr));
    if (!reply) return capabilities;
    GVariantIter* entries = nullptr;
    g_variant_get(reply.get(), "(as)", &entries);
    const GVariantIterPtr iter(entries);
    const gchar* capability = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &capability)) capabilities.emplace_back(capability);
    return capabilities;
}

// Returns a floating reference, which g_dbus_connection_call_sync takes over; the caller must not
// free it. `body` is a separate parameter because it may be the escaped form of call.body.
GVariant* notify_parameters(const NotifyCall& call, const std::string& body) {
    GVariantBuilder actions;
    // The explicit array types matter because `actions` may be empty and `hints` is: with no
    // elements, GLib could not infer a type.
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& action : call.actions) {
        g_variant_builder_add_value(&actions, g_variant_new_string(replace_invalid_utf8(action).c_str()));
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));

    // The order must match the signature (susssasa{sv}i). Text is repaired again here because
    // g_variant_new_string requires valid UTF-8 and deliver_notify_call accepts a NotifyCall that
    // make_notify_call did not build.
    GVariant* arguments[] = {
        g_variant_new_string(replace_invalid_utf8(call.app_name).c_str()),
        g_variant_new_uint32(call.replaces_id),
        g_variant_new_string(replace_invalid_utf8(call.app_icon).c_str()),
        g_variant_new_string(replace_invalid_utf8(call.summary).c_str()),
        g_variant_new_string(replace_invalid_utf8(body).c_str()),
        g_variant_builder_end(&actions),
        g_variant_builder_end(&hints),
        g_variant_new_int32(call.expire_timeout),
    };
    return g_variant_new_tuple(arguments, G_N_ELEMENTS(arguments));
}

}  // namespace

Status deliver_notify_call(const std::string& bus_address, const NotifyCall& call,
                           std::chrono::milliseconds timeout, ServiceStart service_start) {
    const auto flags =
        service_start == ServiceStart::if_activatable ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START;
    const auto cancellable = adopt(g_cancellable_new());
    const DeadlineGuard deadline(cancellable.get(), timeout);

    GError* connect_error = nullptr;
    const auto connection = adopt(g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &connect_error));
    const GErrorPtr connect_failure(connect_error);
    if (!connection) return failure(connect_failure.get());

    const auto timeout_ms = static_cast<gint>(std::min<std::chrono::milliseconds::rep>(timeout.count(), G_MAXINT));
    const std::string body =
        body_for_service(call.body, service_capabilities(connection.get(), timeout_ms, cancellable.get(), flags));
    GError* call_error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        connection.get(), notifications_service, notifications_path, notifications_interface, "Notify",
        notify_parameters(call, body), G_VARIANT_TYPE("(u)"), flags, timeout_ms, cancellable.get(), &call_error));
    const GErrorPtr call_failure(call_error);

    // The reply's id is dropped: the shell does not track its notifications.
    const Status result = reply ? Status::ok() : failure(call_failure.get());
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return result;
}

// The executable name is looked up once here and reused for each notification.
SessionBusNotifier::SessionBusNotifier(std::string product_name, DeliveryObserver observer)
    : product_name_(std::move(product_name)),
      executable_name_(running_executable_name()),
      observer_(std::move(observer)) {}

void SessionBusNotifier::show(const std::string& title, const std::string& body) {
    try {
        NotifyCall call = make_notify_call(executable_name_, product_name_, title, body);
        std::string address = session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
        // Everything is captured by value because the detached thread may outlive both the
        // notifier and the caller's strings. Each notification has its own thread, so two shown in
        // quick succession may arrive in either order.
        std::thread([call = std::move(call), address = std::move(address), observer = observer_]() noexcept {
            // The lambda is noexcept, so an exception that got past this block would terminate the
            // process.
            try {
                const Status outcome = deliver_notify_call(address, call);
                if (observer) observer(outcome);
            } catch (...) {
                // A lost notification is not reported.
            }
        }).detach();
    } catch (...) {
        // No thread could be started: the notification is lost, as any other failure.
    }
}

void notify_startup_failure(const std::string& product_name, const std::string& title, const std::string& line,
                            std::chrono::milliseconds timeout) {
    try {
        // The line may carry text from outside (a path, the server's words).
        const NotifyCall call = make_notify_call(running_executable_name(), product_name, title,
                                                 neutralize_steering_characters(line, SteeringReplacement::replacement_character));
        const std::string address = session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                        std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
        (void)deliver_notify_call(address, call, timeout, ServiceStart::only_if_running);
    } catch (...) {
        // The standard error line is the report; this one is a courtesy.
    }
}

}  // namespace nimbel::desktop
