#include "src/main/single_instance.h"

#include <algorithm>
#include <thread>

#include "src/common/environment.h"

namespace nimbel::shell {

bool has_hidden_flag(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--hidden"; });
}

const LaunchTokens& launch_tokens() {
    static const LaunchTokens tokens{environment_value("XDG_ACTIVATION_TOKEN"),
                                     environment_value("DESKTOP_STARTUP_ID")};
    return tokens;
}

PlatformData activation_platform_data(const LaunchTokens& tokens) {
    PlatformData data;
    if (tokens.xdg_activation_token && !tokens.xdg_activation_token->empty()) {
        data.emplace_back("activation-token", *tokens.xdg_activation_token);
    }
    if (tokens.desktop_startup_id && !tokens.desktop_startup_id->empty()) {
        data.emplace_back("desktop-startup-id", *tokens.desktop_startup_id);
    }
    return data;
}

platform::RunningInstanceCall running_request_for(bool hidden) {
    return hidden ? platform::RunningInstanceCall::ping : platform::RunningInstanceCall::activate;
}

StartVerdict decide_start(bool lock_acquired, bool running_answered) {
    // Holding the lock settles it, whatever was answered.
    if (lock_acquired) return StartVerdict::run;
    return running_answered ? StartVerdict::done : StartVerdict::refuse;
}

bool running_instance_answers(const std::function<bool()>& ask, std::chrono::milliseconds patience,
                              std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (ask()) return true;
        // Gives up when the next try would fall past the deadline, rather than sleeping beyond it.
        // With instant answers, 250 ms of patience and a pause of 100 ms, tries come at about 0,
        // 100 and 200 ms. Even zero patience gets one try.
        if (std::chrono::steady_clock::now() + pause > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

std::string application_id_for(const std::string& identifier, bool default_data_dir, const std::string& data_dir_key) {
    return default_data_dir ? identifier : identifier + ".d" + data_dir_key;
}

std::string bus_object_path_for(const std::string& bus_name) {
    std::string path = "/";
    // "org.example.my-app" becomes "/org/example/my_app".
    for (const char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

}  // namespace nimbel::shell
