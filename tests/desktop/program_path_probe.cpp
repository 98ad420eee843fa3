// Prints what the shell would record about its own executable, once that file
// was removed or replaced under it:
//
//   program_path_probe <own path>
//
// prints "ready", waits until <own path> is gone or is another file, then
// prints the autostart program path and the notification application name.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/autostart_entry.h"
#include "desktop/notification_call.h"

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    struct stat running{};
    if (::stat("/proc/self/exe", &running) != 0) return 3;
    std::printf("ready\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        struct stat current{};
        if (::stat(argv[1], &current) != 0 || current.st_ino != running.st_ino) break;
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto path = nimbel::desktop::autostart_program_path();
    std::printf("%s\n%s\n", path ? path.value().c_str() : ("error: " + path.error()).c_str(),
                nimbel::desktop::running_executable_name().c_str());
    return 0;
}
