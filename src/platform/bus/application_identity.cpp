#include "src/platform/bus/application_identity.h"

#include <utility>

namespace nimbel::platform {
namespace {

ApplicationIdentity& current() {
    static ApplicationIdentity identity;
    return identity;
}

std::function<void()>& follower_slot() {
    static std::function<void()> follower;
    return follower;
}

}  // namespace

void publish_application_identity(ApplicationIdentity identity) {
    current() = std::move(identity);
    if (const auto& follower = follower_slot()) follower();
}

const ApplicationIdentity& current_application_identity() { return current(); }

void follow_application_identity(std::function<void()> follower) { follower_slot() = std::move(follower); }

}  // namespace nimbel::platform
