// Test fixture: a control device served inside the test process on <root>/dev/<name>, speaking the
// device-socket protocol. It answers controls by portable number from a script and logs every call, for
// the cases the real driver cannot produce (an old interface level, a failure on the n-th control).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nrvproto/devsock.h"

// A private machine root for one test: <tmp>/nrvs-XXXXXX with its dev/ folder (mode 0700), removed at
// the end. NRV_SIM_ROOT names it while the object lives and is restored after.
class ScriptedRoot {
public:
    ScriptedRoot();
    ~ScriptedRoot();
    ScriptedRoot(const ScriptedRoot&) = delete;
    ScriptedRoot& operator=(const ScriptedRoot&) = delete;
    const std::string& path() const { return path_; }
    std::string dev() const { return path_ + "/dev"; }

private:
    std::string path_;
    bool had_previous_ = false;
    std::string previous_;
};

class ScriptedDevice {
public:
    // fail_nth over every number.
    static constexpr uint32_t any_number = 0xFFFFFFFFu;

    struct Call {
        uint32_t code = 0;
        uint32_t portable = 0;  // as the driver forms it from the code and the input length
        uint64_t in_length = 0, out_length = 0, in_address = 0, out_address = 0;
        int result = 0;         // what the device answered
    };
    struct Open {
        std::u16string rest;
        uint32_t desired_access = 0, share_mode = 0, disposition = 0;
        uint64_t thread_id = 0;
    };

    // One control as its handler sees it. The record is the one buffer: read from the input address,
    // answered to the output address (for a buffered code: the message's bytes, and the answer's).
    class Request {
    public:
        Request(nrvproto::HostConnection& user, const nrvproto::IoctlRequest& ioctl, uint32_t portable);
        uint32_t code() const { return static_cast<uint32_t>(ioctl_.code); }
        uint32_t portable() const { return portable_; }
        uint64_t in_length() const { return ioctl_.in_length; }
        uint64_t out_length() const { return ioctl_.out_length; }
        uint64_t in_address() const { return ioctl_.in_address; }
        uint64_t out_address() const { return ioctl_.out_address; }
        bool buffered() const { return (ioctl_.code & 3) == 0; }

        // False when the caller's memory faults (the handler then answers -14, as the driver does).
        bool read_record(void* out, size_t length);
        bool write_record(const void* in, size_t length);
        // Any address of the caller: data behind the record, or through a pointer inside it.
        bool read_user(uint64_t address, void* out, size_t length) { return user_.read_user(address, out, length); }
        bool write_user(uint64_t address, const void* in, size_t length) {
            return user_.write_user(address, in, length);
        }
        const std::vector<uint8_t>& output() const { return output_; }

    private:
        nrvproto::HostConnection& user_;
        const nrvproto::IoctlRequest& ioctl_;
        uint32_t portable_;
        std::vector<uint8_t> output_;
    };
    // Answers a driver result: 0 or a count (the bytes returned), or -errno.
    using Handler = std::function<int(Request&)>;

    // Serves <root>/dev/<name>; the folder must exist.
    ScriptedDevice(const std::string& root, const std::string& name);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // A number without a handler answers -25 (ENOTTY), as the driver does for an unknown number.
    void on(uint32_t portable, Handler handler);
    // By Windows code, ahead of the portable numbers: buffered codes and other raw forms.
    void on_code(uint32_t code, Handler handler);
    // The n-th call (from 1) of that number, or of any number, answers result without its handler.
    void fail_nth(uint32_t portable, unsigned n, int result);
    // The status every OPEN answers (success by default).
    void set_open_status(uint32_t status);

    std::vector<Call> calls() const;
    std::vector<Open> opens() const;

    // The driver's forming of a portable number from a Windows code and its input length.
    static uint32_t portable_number(uint32_t code, uint64_t in_length);
    // The programs' forming of the Windows code of a portable number.
    static uint32_t windows_code(uint32_t portable);
    // The driver's result -> NTSTATUS (private results up to 4096 allowed).
    static uint32_t status_of(int result);

private:
    struct Failure {
        uint32_t portable;
        unsigned n;
        int result;
    };
    void accept_loop();
    void serve(int fd);
    int answer(const nrvproto::IoctlRequest& ioctl, Request& request);

    std::string path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::map<uint32_t, Handler> by_number_;
    std::map<uint32_t, Handler> by_code_;
    std::vector<Failure> failures_;
    std::map<uint32_t, unsigned> seen_;
    unsigned seen_total_ = 0;
    uint32_t open_status_ = 0;
    std::vector<Call> calls_;
    std::vector<Open> opens_;
    std::vector<int> connection_fds_;
    std::vector<std::thread> connections_;
};
