// Test fixture: scripted control devices that a card handle of the management library opens, on one
// private root: each answers the channel count, the identity with the control-device state and the
// interface level; a test adds its own answers and reads the calls and opens each device saw.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nrv/ident.h"
#include "nrv/ioctl.h"
#include "scripted_device.h"

class ScriptedCards {
public:
    ScriptedCards() = default;
    ScriptedCards(const ScriptedCards&) = delete;
    ScriptedCards& operator=(const ScriptedCards&) = delete;

    // A card at <root>/dev/<name>, e.g. "vrc0".
    ScriptedDevice& add(const std::string& name, uint32_t api_major = NRV_API_VERSION_MAJOR,
                        uint32_t state = NRV_DEVICE_STATE_WORD) {
        devices_.push_back(std::make_unique<ScriptedDevice>(root_.path(), name));
        ScriptedDevice& device = *devices_.back();
        device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request& r) {
            const uint32_t count = 1;
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        device.on(NRV_IOCTL_GET_DEVICE_IDENT, [state](ScriptedDevice::Request& r) {
            ctldev_info_record record{};
            if (!r.read_record(&record, sizeof(record))) return -14;
            record.state = state;
            record.api_major = NRV_API_VERSION_MAJOR;
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
        device.on(NRV_IOCTL_GET_API_VERSION, [api_major](ScriptedDevice::Request& r) {
            const ctl_api_version record{api_major, 3};
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
        return device;
    }
    const ScriptedRoot& root() const { return root_; }

    // The calls of one portable number a device answered.
    static size_t count(const ScriptedDevice& device, uint32_t portable) {
        size_t n = 0;
        for (const ScriptedDevice::Call& call : device.calls()) n += call.portable == portable;
        return n;
    }

private:
    ScriptedRoot root_;
    std::vector<std::unique_ptr<ScriptedDevice>> devices_;
};
