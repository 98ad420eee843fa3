#pragma once

#include <functional>
#include <vector>

namespace nimbel::platform {

// Clean-ups to run right before the process exits, last registered first.
class ExitCleanups {
public:
    void add(std::function<void()> cleanup);
    // Runs before every clean-up added with add().
    void add_first(std::function<void()> cleanup);

    // Runs every registered clean-up once, newest first. One that throws does
    // not stop the others; one registered while they run runs as well.
    void run_all() noexcept;

private:
    std::vector<std::function<void()>> first_;
    std::vector<std::function<void()>> cleanups_;
};

}  // namespace nimbel::platform
