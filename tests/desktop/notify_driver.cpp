// Shows notifications through SessionBusNotifier and waits until every
// delivery attempt has finished, without printing anything itself, so that a
// test can check that the notifier is silent.
//
//   notify_driver <ok|fail> <count> [title] [body]
//
// Exit status: 0 when all <count> attempts ended as expected, 2 when one did
// not, 3 on bad usage, 4 when the attempts did not finish in time.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/session_bus_notifier.h"

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    const std::string expected = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string title = argc > 3 ? argv[3] : "ВЕЛН-ТОРИК";
    const std::string body = argc > 4 ? argv[4] : "Обнаружены проблемы с сертификатами.";
    if ((expected != "ok" && expected != "fail") || count <= 0) return 3;

    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
    bool all_as_expected = true;

    nimbel::desktop::SessionBusNotifier notifier("Nimbel", [&](const nimbel::Status& outcome) {
        std::lock_guard lock(mutex);
        ++done;
        all_as_expected = all_as_expected && (static_cast<bool>(outcome) == (expected == "ok"));
        finished.notify_all();
    });
    for (int i = 0; i < count; ++i) notifier.show(title, body);

    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(90), [&] { return done == count; })) return 4;
    return all_as_expected ? 0 : 2;
}
