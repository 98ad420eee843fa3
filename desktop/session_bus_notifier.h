#pragma once

// Desktop notifications as one Notify call per alert on the session bus.

#include <chrono>
#include <functional>
#include <string>

#include "desktop/notification_call.h"
#include "src/common/result.h"
#include "src/platform/services.h"

namespace nimbel::desktop {

// Method-call time-out of one Notify exchange.
inline constexpr std::chrono::milliseconds notify_call_timeout{25000};

// Whether a call may have the bus start the notification service.
enum class ServiceStart { if_activatable, only_if_running };

// Opens a new connection to `bus_address`, says Hello, sends `call`, waits for
// the reply (its id is dropped) and closes the connection. Blocking; prints
// nothing. Returns the failure text for callers that care (tests); the
// notifier itself ignores it.
Status deliver_notify_call(const std::string& bus_address, const NotifyCall& call,
                           std::chrono::milliseconds timeout = notify_call_timeout,
                           ServiceStart service_start = ServiceStart::if_activatable);

// A failed start told where a person who started the program from a menu
// looks: a notification titled `title` whose body is `line`
// (the line standard error gets too), sent only to a notification service
// that is running, and waited for at most `timeout`. Nothing when there is
// no bus or no such service.
void notify_startup_failure(const std::string& product_name, const std::string& title, const std::string& line,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

class SessionBusNotifier final : public nimbel::platform::Notifier {
public:
    // Called on the worker thread after each delivery attempt, whatever its
    // outcome. For tests and diagnostics; must not throw.
    using DeliveryObserver = std::function<void(const Status&)>;

    explicit SessionBusNotifier(std::string product_name, DeliveryObserver observer = {});

    // Builds the call and hands it to a detached worker thread with its own
    // connection; returns at once. Failures are dropped silently.
    void show(const std::string& title, const std::string& body) override;

private:
    std::string product_name_;
    std::string executable_name_;
    DeliveryObserver observer_;
};

}  // namespace nimbel::desktop
