// The machine's maintenance socket <root>/dev/.machine (owner only), for system tests: one command line
// per connection, answered with one line ("ok ..." or "error ...") and closed. nrv-machine serves it on
// its main thread between its other work; `nrv-machine --root DIR --ctl COMMAND` is the client.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace nrvmachine {

class Machine;

constexpr const char* maintenance_socket_name = ".machine";  // in <root>/dev
// The longest command line taken, and how long a client may take to send it.
constexpr size_t max_maintenance_command = 1024;
constexpr int maintenance_read_ms = 5000;

struct MaintenanceReply {
    bool ok = false;
    std::string text;
    bool power_down = false;  // the machine is to power down once the answer is sent
};

// One command on a running machine, on the machine's own thread: `status`, `sleep`, `power-down`,
// `clock advance <µs>`, `cpu add <index>`. Anything else is refused with the list of commands.
MaintenanceReply run_maintenance(Machine& machine, const std::string& command);

class MaintenanceServer {
public:
    MaintenanceServer() = default;
    ~MaintenanceServer();  // stop()
    MaintenanceServer(const MaintenanceServer&) = delete;
    MaintenanceServer& operator=(const MaintenanceServer&) = delete;

    // Listens on <root>/dev/.machine; only uid 0 or owner_uid is served. False with why.
    bool listen(const std::string& root, uint32_t owner_uid, std::string* why);
    // Answers the commands that arrived, each run with run_maintenance on the calling thread. True when
    // one of them asked for a power-down.
    bool serve_pending(Machine& machine);
    // No more connections; those waiting are closed unanswered.
    void stop();

private:
    struct Pending {
        int fd;
        std::string command;
    };
    void accept_loop();
    void take(int fd);

    std::string path_;
    uint32_t owner_uid_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mu_;
    std::deque<Pending> pending_;
};

// The client: sends the command to the machine on root and answers its reply line. False with why when
// no machine answers there.
bool maintenance_request(const std::string& root, const std::string& command, std::string* reply, std::string* why);

}  // namespace nrvmachine
