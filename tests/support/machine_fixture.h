// Test fixture of the simulated machine: a machine on a private root per test, booted in two halves,
// with power-down, power cut and reboot as calls, the debug output in reach, and fault reports checked
// against what the test declared.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nrvmachine/machine.h"
#include "nrvplat/kernel.h"
#include "nrvplat/services.h"

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nrvm-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        {
            std::lock_guard<std::mutex> l(mu());
            reports().clear();
            expected().clear();
        }
        nrvplat::set_fault_hook([](const nrvplat::FaultReport& r) {
            std::lock_guard<std::mutex> l(mu());
            reports().push_back(r);
        });
    }

    void TearDown() override {
        machine_.reset();
        {
            std::lock_guard<std::mutex> l(mu());
            std::set<std::string> seen;
            for (const nrvplat::FaultReport& r : reports()) {
                seen.insert(r.name);
                if (!expected().count(r.name)) ADD_FAILURE() << "undeclared kernel fault:\n" << r.text();
            }
            for (const std::string& name : expected()) {
                if (!seen.count(name)) ADD_FAILURE() << "expected kernel fault not reported: " << name;
            }
        }
        nrvplat::set_fault_hook(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Opens the root with this scenario (null: the root's own, or the default). False with *error set.
    bool open(const nrvmachine::Json* scenario, std::string* error, uint64_t crash_after = 0) {
        machine_ = std::make_unique<nrvmachine::Machine>();
        nrvmachine::BootOptions options;
        if (scenario) options.scenario = *scenario;
        options.crash_after = crash_after;
        return machine_->open(root_, options, error);
    }
    // Open, kernel start and device start, each asserted.
    void boot(const nrvmachine::Json& scenario) {
        std::string error;
        ASSERT_TRUE(open(&scenario, &error)) << error;
        ASSERT_TRUE(machine_->kernel_start(&error)) << error;
        ASSERT_TRUE(machine_->device_start(&error)) << error;
    }
    void power_down() {
        if (machine_) machine_->power_down();
        machine_.reset();
    }
    void power_cut() {
        if (machine_) machine_->power_cut();
        machine_.reset();
    }

    // The driver's image of this build is there (tests that load it need it).
    static bool have_driver() {
        const std::string image = nrvmachine::build_driver_image();
        return !image.empty() && std::filesystem::exists(image);
    }

    void expect_fault(const std::string& name) {
        std::lock_guard<std::mutex> l(mu());
        expected().insert(name);
    }
    std::vector<nrvplat::FaultReport> faults() const {
        std::lock_guard<std::mutex> l(mu());
        return reports();
    }

    // The debug output of the running kernel, one text per line.
    static std::vector<std::string> debug_lines() {
        std::vector<std::string> out;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) out.push_back(l.text);
        return out;
    }
    static bool debug_has(const std::string& part) {
        for (const std::string& line : debug_lines()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // <root>/debug.log as written so far (every boot of this root).
    std::string debug_log() const {
        std::ifstream in(root_ + "/debug.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    const std::string& root() const { return root_; }
    nrvmachine::Machine& machine() { return *machine_; }

    std::unique_ptr<nrvmachine::Machine> machine_;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<nrvplat::FaultReport>& reports() {
        static std::vector<nrvplat::FaultReport> r;
        return r;
    }
    static std::set<std::string>& expected() {
        static std::set<std::string> e;
        return e;
    }
    std::string root_;
};
