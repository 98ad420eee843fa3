#pragma once

// A local server for the controller's tests: a shell script in place of the
// interpreter, with its data and server directories, under one temporary
// directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/sidecar/data_dir.h"
#include "src/sidecar/sidecar_controller.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar::testing {

// Fixture scripts start with this: D is the data directory, and `note NAME
// VALUE` publishes a file there atomically.
inline const std::string script_prelude = R"SH(D="$NIMBEL_DATA_DIR"
note() { printf '%s\n' "$2" > "$D/$1.tmp" && mv "$D/$1.tmp" "$D/$1"; }
)SH";

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(server_dir);
    }

    // The server: the prelude, then `body`.
    void script(const std::string& body) { write_script(php, script_prelude + body); }

    std::shared_ptr<SidecarController> spawn(const std::optional<std::string>& release_target = std::nullopt) {
        return SidecarController::spawn(php, server_dir, data_dir, port_file, "0.2.1", release_target);
    }

    // The pid the server noted under `name`.
    pid_t noted_pid(const std::string& name) {
        const auto pid = wait_for_pid_file(data_dir / name);
        EXPECT_TRUE(pid.has_value()) << "no " << name << " from the fixture";
        return pid.value_or(-1);
    }

    TempDir tmp;
    std::filesystem::path data_dir = tmp / "data";
    std::filesystem::path server_dir = tmp / "server";
    std::filesystem::path php = tmp / "php";
    std::filesystem::path port_file = data_dir / "server.port";
    std::filesystem::path pid_file = pid_file_for(data_dir);
};

}  // namespace nimbel::sidecar::testing
