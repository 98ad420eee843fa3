// How long the readiness wait's check of a port's listener takes: the
// listening sockets read from the kernel's socket diagnostics (a netlink
// dump of listeners only) against reading them from /proc/net/tcp and tcp6
// (every TCP socket of the machine), first as the machine is and then with
// many more loopback connections open.
//
//   listener_lookup_bench [--connections N] [--rounds R]
//
// N loopback connections (default 1500, at most 20000) are opened by a child
// process, which holds both of their ends (as other programs of the machine
// would, not the server) and closes them with a reset when this program
// closes its pipe or ends, so that none stays behind in TIME_WAIT. Each of R rounds
// (default 200) times the listener lookup alone and one full check
// (`port_held_by_group`, with this program as its group's leader holding the
// listener), both ways. Prints medians, 90th percentiles and
// means in milliseconds; exits 1 when either way does not find this
// program's listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "src/sidecar/listener_owner.h"
#include "src/sidecar/listener_owner_netlink.h"

namespace {

using nimbel::UniqueFd;
using namespace nimbel::sidecar;

UniqueFd loopback_listener(std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4096) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listener");
        std::exit(2);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Opens `count` connections to `port`, accepting each, and returns both ends
// of every one (fewer when the descriptors run out).
std::vector<UniqueFd> open_connections(int listener, std::uint16_t port, int count) {
    std::vector<UniqueFd> ends;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const linger reset{1, 0};
    for (int i = 0; i < count; ++i) {
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client) break;
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        UniqueFd server(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!server) break;
        ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ends.push_back(std::move(client));
        ends.push_back(std::move(server));
    }
    return ends;
}

std::size_t table_rows() {
    std::size_t rows = 0;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (!header) ++rows;
            header = false;
        }
    }
    return rows;
}

struct Figures {
    double median = 0, p90 = 0, mean = 0;
};

// Runs `check` `rounds` times; false when one of them did not find the listener.
bool timed(int rounds, const std::function<bool()>& check, Figures& figures) {
    std::vector<double> ms;
    bool found = true;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        found = check() && found;
        const auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    }
    std::sort(ms.begin(), ms.end());
    figures.median = ms[ms.size() / 2];
    figures.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    double sum = 0;
    for (double m : ms) sum += m;
    figures.mean = sum / static_cast<double>(ms.size());
    return found;
}

bool measure(const char* label, std::uint16_t port, int rounds) {
    const DiagExchange no_netlink = [](std::span<const std::byte>, ListenerDumpReply&) { return false; };
    const pid_t group = ::getpgrp();
    const std::uint32_t me = ::geteuid();
    const bool dump_works = dumped_loopback_listeners(port).has_value();
    std::printf("\n%s: %zu sockets in /proc/net/tcp and tcp6%s\n", label, table_rows(),
                dump_works ? "" : " (the kernel's dump is not to be had here: both ways read the tables)");
    std::printf("  %-42s %10s %10s %10s\n", "ms per call", "median", "p90", "mean");
    struct Way {
        const char* name;
        std::function<bool()> check;
    };
    const Way ways[] = {
        {"listeners from /proc/net/tcp{,6}",
         [&] { return !reachable_listeners(port, "/proc", no_netlink).value_or(std::vector<TcpListener>{}).empty(); }},
        {"listeners from the socket diagnostics",
         [&] { return !reachable_listeners(port, "/proc", sock_diag_exchange).value_or(std::vector<TcpListener>{}).empty(); }},
        {"whole check, /proc tables", [&] { return port_held_by_group(port, group, me, "/proc", no_netlink); }},
        {"whole check, socket diagnostics", [&] { return port_held_by_group(port, group, me); }},
    };
    bool all_found = true;
    for (const Way& way : ways) {
        Figures figures;
        const bool found = timed(rounds, way.check, figures);
        std::printf("  %-42s %10.3f %10.3f %10.3f%s\n", way.name, figures.median, figures.p90, figures.mean,
                    found ? "" : "  (listener NOT found)");
        all_found = all_found && found;
    }
    return all_found;
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 1500;
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--connections N] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    connections = std::clamp(connections, 0, 20000);
    rounds = std::clamp(rounds, 1, 100000);

    // The leader of a group of its own, as the server is: the check finds
    // the listener in the leader's descriptors and looks at no other process.
    ::setpgid(0, 0);

    // Two descriptors a connection, and some to spare.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 64;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    std::uint16_t port = 0;
    const UniqueFd server = loopback_listener(port);  // the one looked up
    bool found = measure("as the machine is", port, rounds);

    int opened[2], release[2];
    if (::pipe2(opened, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 2;
    }
    const pid_t holder = ::fork();
    if (holder < 0) {
        std::perror("fork");
        return 2;
    }
    if (holder == 0) {
        ::close(opened[0]);
        ::close(release[1]);
        std::uint16_t sink_port = 0;
        const UniqueFd sink = loopback_listener(sink_port);
        std::vector<UniqueFd> ends = open_connections(sink.get(), sink_port, connections);
        const int count = static_cast<int>(ends.size() / 2);
        if (::write(opened[1], &count, sizeof count) != sizeof count) ::_exit(2);
        char none;
        while (::read(release[0], &none, 1) < 0 && errno == EINTR) {
        }
        ends.clear();  // reset, not left in TIME_WAIT
        ::_exit(0);
    }
    ::close(opened[1]);
    ::close(release[0]);
    int count = 0;
    if (::read(opened[0], &count, sizeof count) != sizeof count) count = -1;
    char label[96];
    std::snprintf(label, sizeof label, "with %d loopback connections more (another process's)", count);
    if (count >= 0) found = measure(label, port, rounds) && found;
    ::close(release[1]);
    int status = 0;
    while (::waitpid(holder, &status, 0) < 0 && errno == EINTR) {
    }
    return found && count >= 0 ? 0 : 1;
}
