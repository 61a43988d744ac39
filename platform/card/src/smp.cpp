// The management controller behind the byte FIFO: a transmit FIFO of 16 bytes that the link drains at
// its own pace, frames with their stuffing and checksum, the node tree that answers the key/value
// requests of port 3 (address, port list and the commands' objects), echo on port 1, and the answers'
// fault modes.
#include <algorithm>
#include <utility>

#include "board.h"

namespace nrvcard {

namespace {

constexpr uint8_t kSync0 = 0x43, kSync1 = 0x21, kVersion = 1;
// The frame limit is the sum of its parts: 11 fixed bytes plus 8 + 8 address bytes plus 72 payload
// bytes is 99. The payload limit is likewise the 8-byte key/value header plus 64 data bytes, so
// changing one limit means changing the others with it.
constexpr size_t kMaxFrame = 99, kMaxPayload = 72, kMaxAddress = 8, kMaxData = 64;
constexpr size_t kKvHeader = 8;
constexpr size_t kTxFifo = 16;
constexpr uint64_t kByteTime = 100;                  // 10 us a byte, in 100 ns units
constexpr uint64_t kUnitsPerUs = 10;
constexpr uint32_t kRxEmpty = 1u << 0, kTxFull = 1u << 3;
constexpr uint8_t kPortEcho = 1, kPortKv = 3;
constexpr uint8_t kKvWrite = 0x01;                   // write request, write answer, address answer
constexpr uint8_t kCmdAddress = 0, kCmdDescriptor = 1, kCmdPortList = 3, kCmdMid = 7, kCmdRails = 8,
                  kCmdTemperatures = 9, kCmdLight = 10, kCmdPowerLimit = 32, kCmdFans = 34, kCmdEndurance = 43;
constexpr size_t kDescriptorBytes = 31, kPowerLimitBytes = 8, kLights = 8, kEnduranceBytes = 10;
// Offsets of the kCmdMid object carry the slot in the top byte and the byte position in the low 24
// bits: 0x02000010 is byte 16 of slot 2.
constexpr unsigned kSlotShift = 24;
constexpr uint32_t kSlotOffsetMask = 0xFFFFFF;
constexpr uint8_t kLongLength = 255;

// Ones' complement sum over little-endian 16-bit words; an odd last byte counts as a word with a
// zero high byte. For 43 21 01 the sum is 0x2143 + 0x0001 = 0x2144 and the result 0xDEBB.
uint16_t checksum(const uint8_t* b, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) {
        sum += uint32_t(b[i]) | (i + 1 < n ? uint32_t(b[i + 1]) << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);   // end-around carry after every addition
    }
    return static_cast<uint16_t>(~sum);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string text(const std::vector<uint8_t>& address) {
    std::string s = "{";
    for (size_t i = 0; i < address.size(); ++i) s += (i ? "," : "") + std::to_string(address[i]);
    return s + "}";
}

}  // namespace

// The state a node keeps beside its configuration. config points into the board configuration's
// smp_nodes vector, so that vector must not be resized or moved while the controller lives. Mid
// images written by the driver land in the configuration itself, whereas the power limit, lights
// and endurance report live here and start afresh with each Smp.
struct Smp::Node {
    SmpNode* config;
    uint8_t port = 0;                                    // the port id of its link towards the driver
    std::vector<uint8_t> power_limit;
    std::vector<uint8_t> lights = std::vector<uint8_t>(kLights, 0);
    // Empty until the first report is written; until then a read is answered with zero data bytes.
    std::vector<uint8_t> endurance;
};

Smp::Smp(CardServices& services, BoardConfig& config, bool present) : services_(services), config_(config), present_(present) {
    for (size_t i = 0; i < config.smp_nodes.size(); ++i) {
        auto n = std::make_unique<Node>();
        // The order of the configured nodes matters: the last one is the driver's neighbour and
        // takes driver_port. If the next node's address is {4, 2}, this node's port is 2.
        n->config = &config.smp_nodes[i];
        // Towards the driver: the next node's last address byte, or the driver's own link.
        n->port = i + 1 < config.smp_nodes.size() && !config.smp_nodes[i + 1].address.empty()
                      ? config.smp_nodes[i + 1].address.back()
                      : config.driver_port;
        n->power_limit = {0xA8, 0x61, 0, 0, 0x44, 0x61, 0, 0};   // 25000 and 24900 mW
        nodes_.push_back(std::move(n));
    }
}

Smp::~Smp() = default;

void Smp::violation(const std::string& check, const std::string& detail) { services_.violation(check, detail); }

// Time moves only when the driver touches the FIFO, so bytes already due are drained before the
// space is judged. With 16 bytes written at time 0, a 17th at time 50 is reported and lost, but at
// time 100 the first byte has left and it fits.
void Smp::write_data(uint32_t value, uint64_t now) {
    drain(now);
    if (!present_) return;   // no controller: the bytes go nowhere
    if (tx_.size() >= kTxFifo) {
        violation("smp.tx_full", "a byte written while the transmit FIFO was full is lost");
        return;
    }
    // Only a write into an empty FIFO starts the link's timer; otherwise tx_time_ already holds
    // the moment the head byte leaves, and resetting it would delay bytes in flight.
    if (tx_.empty()) tx_time_ = now + kByteTime;
    tx_.push_back(static_cast<uint8_t>(value));
}

// Draining first can complete a request whose answer is then readable in this same call. Only the
// front byte's ready time is tested, so a delayed answer also holds back those queued behind it.
uint32_t Smp::read_data(uint64_t now) {
    drain(now);
    if (rx_.empty() || rx_.front().first > now) {
        violation("smp.rx_empty", "the receive FIFO was read while empty");
        return 0;
    }
    const uint8_t b = rx_.front().second;
    rx_.pop_front();
    return b;
}

uint32_t Smp::status(uint64_t now) {
    drain(now);
    // The same test as in read_data, so a poll that finds a byte here can be followed by a read at
    // the same or a later time without a violation.
    const bool empty = rx_.empty() || rx_.front().first > now;
    return (empty ? kRxEmpty : 0) | (tx_.size() >= kTxFifo ? kTxFull : 0);
}

void Smp::drain(uint64_t now) {
    while (!tx_.empty() && tx_time_ <= now) {
        const uint8_t b = tx_.front();
        tx_.pop_front();
        // The byte is received at the time it left the link, not at the time of the call. An
        // answer is therefore stamped from the end of its request even when the driver looks much
        // later.
        receive(b, tx_time_);
        tx_time_ += kByteTime;
    }
}

void Smp::resync() {
    frame_.clear();
    escape_ = false;
}

// Unstuffing: a 0x43 after the first byte of a frame comes doubled; a single one followed by another
// byte starts a new frame with that byte second.
void Smp::receive(uint8_t byte, uint64_t now) {
    // escape_ means that the previous byte was a 0x43 inside a frame, held back until this one
    // tells what it was. 43 43 stores a single 0x43; 43 21 drops what was collected and starts
    // again with 43 21.
    if (escape_) {
        escape_ = false;
        if (byte != kSync0) {
            // With just the opening 0x43 collected, nothing of a frame is lost by starting over,
            // so 43 43 21 passes without a violation.
            if (frame_.size() > 1) violation("smp.frame", "a frame abandoned by a lone 0x43 inside it");
            frame_ = {kSync0};
        }
        frame_.push_back(byte);
    } else if (byte == kSync0 && !frame_.empty()) {
        escape_ = true;
        return;
    } else {
        frame_.push_back(byte);
    }
    // The checks run after each stored byte and wait until the field they need has arrived. With d
    // and s the address lengths, the source length is at 4 + d, three header bytes start at 5 + d
    // + s, the payload length is at 8 + d + s and the payload follows it; two checksum bytes end
    // the frame. For d = 1, s = 1 and l = 8 that is 21 bytes.
    const std::vector<uint8_t>& f = frame_;
    // f refers to frame_, which resync empties, so nothing may index f after this call; that is
    // why each use returns at once.
    auto bad = [&](const char* check, const std::string& why) {
        violation(check, why);
        resync();
    };
    if (f[0] != kSync0) return bad("smp.frame", "a byte outside any frame");
    if (f.size() >= 2 && f[1] != kSync1) return bad("smp.frame", "a frame without its 0x21");
    if (f.size() >= 3 && f[2] != kVersion) return bad("smp.frame", "a frame of version " + std::to_string(f[2]));
    if (f.size() < 4) return;
    const size_t d = f[3];
    if (d < 1 || d > kMaxAddress) return bad("smp.frame_length", "destination address of " + std::to_string(d) + " bytes");
    if (f.size() < 5 + d) return;
    const size_t s = f[4 + d];
    if (s < 1 || s > kMaxAddress) return bad("smp.frame_length", "source address of " + std::to_string(s) + " bytes");
    if (f.size() < 9 + d + s) return;
    const size_t l = f[8 + d + s];
    if (l < 1 || l > kMaxPayload) return bad("smp.frame_length", "payload of " + std::to_string(l) + " bytes");
    const size_t total = 11 + d + s + l;
    if (f.size() > kMaxFrame) return bad("smp.frame_length", "a frame beyond 99 bytes");
    if (f.size() < total) return;
    // The sum covers the unstuffed bytes from the first 0x43 to the end of the payload, so doubled
    // bytes count once.
    const uint16_t want = checksum(f.data(), total - 2);
    if ((uint16_t(f[total - 2]) | uint16_t(f[total - 1]) << 8) != want) return bad("smp.checksum", "frame checksum");
    // frame() reads its fields from frame_, so the buffer may be cleared only afterwards.
    frame(now);
    resync();
}

Smp::Node* Smp::node_at(const std::vector<uint8_t>& address) {
    return const_cast<Node*>(std::as_const(*this).node_at(address));
}

const Smp::Node* Smp::node_at(const std::vector<uint8_t>& address) const {
    for (const auto& n : nodes_) {
        if (n->config->address == address) return n.get();
    }
    return nullptr;
}

// A fault is matched to a node by the length of its address, not by the address itself: {1, 0} is
// node 2, and two nodes of equal depth look alike here.
std::optional<Fault> Smp::fault(FaultKind kind, const Node& node, uint8_t command) {
    FaultWhere at;
    at.pipeline = 0;
    at.command = command;
    at.node = static_cast<int>(node.config->address.size());
    return services_.take_fault(kind, at);
}

// Expects a complete, checked frame in frame_, since the lengths are used here without further
// tests. Paths that report a violation and return send no answer, so the driver sees silence.
void Smp::frame(uint64_t now) {
    const std::vector<uint8_t>& f = frame_;
    const size_t d = f[3], s = f[4 + d];
    const std::vector<uint8_t> dest(f.begin() + 4, f.begin() + 4 + static_cast<long>(d));
    const std::vector<uint8_t> src(f.begin() + 5 + static_cast<long>(d), f.begin() + 5 + static_cast<long>(d + s));
    const uint8_t* header = &f[5 + d + s];
    const size_t l = f[8 + d + s];
    std::vector<uint8_t> payload(f.begin() + 9 + static_cast<long>(d + s), f.begin() + 9 + static_cast<long>(d + s + l));
    // {1, 0} names the node at the other end of the link: the one the driver hangs off.
    Node* node = dest.size() == 1 && dest[0] == 0 && !nodes_.empty() ? nodes_.back().get() : node_at(dest);
    if (!node) return violation("smp.unroutable", "a frame to " + text(dest) + ", which no node has");
    // The answer goes back with the two port bytes swapped: a request with ports 5, 3 is answered
    // with 3, 5.
    const uint8_t reply_header[3] = {0, header[2], header[1]};
    if (header[2] == kPortEcho) return answer(src, *node, reply_header, payload, kCmdAddress, now);
    if (header[2] != kPortKv) {
        return violation("smp.port", "a frame to port " + std::to_string(header[2]) + " of " + text(dest));
    }
    // The key/value header is key, flags, length, a sequence byte and a little-endian 32-bit
    // offset.
    if (payload.size() < kKvHeader) return violation("smp.kv", "a key/value message of " + std::to_string(l) + " bytes");
    const uint8_t key = payload[0], flags = payload[1], length = payload[2];
    const uint32_t offset = le32(&payload[4]);
    const bool write = flags & kKvWrite;
    // Only a write must bring its data along: a length of 16 needs a payload of at least 24 bytes.
    // In a read the length is the amount asked for.
    if (write && kKvHeader + length > payload.size()) {
        return violation("smp.kv", "a write of " + std::to_string(length) + " bytes in a payload of " + std::to_string(l));
    }
    // Starting from the request's header returns the key, sequence byte and offset to the sender
    // unless a branch below overwrites them.
    std::vector<uint8_t> reply(payload.begin(), payload.begin() + kKvHeader);
    if (key == kCmdAddress) {
        if (write) return;   // an address answer: the node asked nothing
        const std::vector<uint8_t>& own = node->config->address;
        reply[1] = kKvWrite;
        // The data is a count, the address and the port. For node {1, 0} with port 2 the length is
        // 4 and the data 03 01 00 02, the count covering the address and the port.
        reply[2] = static_cast<uint8_t>(own.size() + 2);
        reply[3] = 0;
        std::fill(reply.begin() + 4, reply.end(), 0);
        reply.push_back(static_cast<uint8_t>(own.size() + 1));
        reply.insert(reply.end(), own.begin(), own.end());
        reply.push_back(node->port);
        return answer(src, *node, reply_header, reply, key, now);
    }
    // Handled before reads and writes part, so a write to this key gets the same two bytes and
    // changes nothing.
    if (key == kCmdPortList) {
        reply[2] = 2;
        reply.insert(reply.end(), {node->port, 0});
        return answer(src, *node, reply_header, reply, key, now);
    }
    SmpNode& n = *node->config;
    const std::string where = text(n.address) + " command " + std::to_string(key);
    if (write) {
        const std::vector<uint8_t> data(payload.begin() + kKvHeader, payload.begin() + static_cast<long>(kKvHeader + length));
        // Stores the part that fits even when it reports a range violation, and the write is still
        // acknowledged: 4 bytes at offset 6 of the 8-byte power limit change its last two bytes.
        auto put = [&](std::vector<uint8_t>& object, size_t at) {
            if (at + data.size() > object.size()) {
                violation("smp.write_range", where + ": " + std::to_string(data.size()) + " bytes at " +
                                                 std::to_string(at) + " of a " + std::to_string(object.size()) + "-byte object");
            }
            for (size_t i = 0; i < data.size() && at + i < object.size(); ++i) object[at + i] = data[i];
        };
        if (key == kCmdMid) {
            const uint32_t slot = offset >> kSlotShift;
            if (slot >= n.mid_slots) return violation("smp.mid_slot", where + ": slot " + std::to_string(slot));
            // Slots are created on demand. Skipped lower slots stay empty, and a new image begins
            // as all 0xFF, so bytes not yet written read back as 0xFF.
            if (n.mids.size() <= slot) n.mids.resize(slot + 1);
            if (n.mids[slot].empty()) n.mids[slot].assign(kMidImageBytes, 0xFF);
            put(n.mids[slot], offset & kSlotOffsetMask);
        } else if (key == kCmdPowerLimit) {
            put(node->power_limit, offset);
        } else if (key == kCmdLight) {
            // Offset 1 << light.
            if (!offset || (offset & (offset - 1)) || offset >= (1u << kLights) || data.empty()) {
                return violation("smp.light", where + ": offset " + std::to_string(offset));
            }
            // A write selects one light by a single set bit and uses the first data byte: offset 8
            // sets light 3. A read treats the offset as a plain byte index, so offset 0 returns
            // all eight lights.
            node->lights[static_cast<size_t>(__builtin_ctz(offset))] = data[0];
        } else if (key == kCmdEndurance) {
            if (n.address.size() != 1) return violation("smp.endurance", where + ": the report goes to the root node");
            // Each report begins from zeros, so bytes that this write does not cover do not keep
            // their former values.
            node->endurance.assign(kEnduranceBytes, 0);
            put(node->endurance, offset);
        } else {
            return violation("smp.read_only", where + ": written");
        }
        reply[1] = kKvWrite;
        reply[2] = 0;
        return answer(src, *node, reply_header, reply, key, now);
    }
    // A readable key needs both an entry here and a case in object(); with the entry alone it
    // would be answered with no data.
    static constexpr uint8_t kReadable[] = {kCmdDescriptor, kCmdMid,      kCmdRails,     kCmdTemperatures,
                                            kCmdFans,       kCmdPowerLimit, kCmdLight, kCmdEndurance};
    if (std::find(std::begin(kReadable), std::end(kReadable), key) == std::end(kReadable)) {
        return violation("smp.unknown_command", where);
    }
    const std::vector<uint8_t> object = this->object(n.address, key, offset, now);
    // Exactly the object's bytes from the offset, at most what was asked and what a message holds.
    const size_t n_bytes = std::min({object.size(), size_t(length), kMaxData});
    reply[1] = 0;
    reply[2] = static_cast<uint8_t>(n_bytes);
    reply.insert(reply.end(), object.begin(), object.begin() + static_cast<long>(n_bytes));
    answer(src, *node, reply_header, reply, key, now);
}

// The object of a command from the offset on (the whole object is what a read of every piece returns).
std::vector<uint8_t> Smp::object(const std::vector<uint8_t>& address, uint8_t command, uint32_t offset,
                                 uint64_t now) const {
    const Node* node = node_at(address);
    if (!node) return {};
    const SmpNode& n = *node->config;
    std::vector<uint8_t> whole;
    // Sensor tables are built for the time of each request, so the pieces of a table read in
    // several requests can belong to different moments.
    auto records = [&](const std::vector<SensorRecord>& list) { return sensor_records(list, now); };
    switch (command) {
    case kCmdDescriptor: {
        // Bytes not set below stay zero. The 32-bit fields go in low byte first at unaligned
        // positions, hence the byte loop.
        whole.assign(kDescriptorBytes, 0);
        whole[1] = n.kind;
        for (unsigned i = 0; i < 4; ++i) {
            whole[3 + i] = static_cast<uint8_t>(n.flags >> (8 * i));
            whole[15 + i] = static_cast<uint8_t>(n.app_version >> (8 * i));
            whole[19 + i] = static_cast<uint8_t>(n.boot_version >> (8 * i));
        }
        whole[12] = n.mid_slots;
        whole[14] = n.present;
        break;
    }
    case kCmdMid: {
        const uint32_t slot = offset >> kSlotShift;
        // A slot within range that was never written yields no bytes, which the caller sends as an
        // empty answer.
        if (slot >= n.mid_slots || slot >= n.mids.size()) return {};
        whole = n.mids[slot];
        offset &= kSlotOffsetMask;
        break;
    }
    case kCmdRails: whole = records(n.rails); break;
    case kCmdTemperatures: whole = records(n.temperatures); break;
    case kCmdFans: whole = records(n.fans); break;
    case kCmdPowerLimit: whole = node->power_limit; break;
    case kCmdLight: whole = node->lights; break;
    case kCmdEndurance: whole = node->endurance; break;
    default: return {};
    }
    if (offset >= whole.size()) return {};
    return std::vector<uint8_t>(whole.begin() + offset, whole.end());
}

void Smp::answer(const std::vector<uint8_t>& to, const Node& from, const uint8_t header[3], std::vector<uint8_t> payload,
                 uint8_t command, uint64_t now) {
    // The drop is tried first, so a dropped answer does not ask for the other faults.
    if (fault(FaultKind::smp_drop, from, command)) return;
    uint64_t ready = now;
    // A delay of 250 us adds 2500 clock units. The whole answer becomes readable at that one
    // moment; unlike requests, it is not paced byte by byte.
    if (auto f = fault(FaultKind::smp_slow, from, command)) ready += uint64_t(f->delay_us) * kUnitsPerUs;
    // These two faults alter header bytes, which a short echo payload may not have. They come
    // before the checksum, so the frame itself stays valid and the error shows only in the
    // key/value message.
    if (payload.size() >= kKvHeader) {
        if (fault(FaultKind::smp_stale_sequence, from, command)) payload[3] = static_cast<uint8_t>(payload[3] - 1);
        // Only the claimed length changes, to the fault's status or to 255 when that is zero; the
        // data bytes sent remain the same.
        if (auto f = fault(FaultKind::smp_long_length, from, command)) payload[2] = f->status ? f->status : kLongLength;
    }
    const std::vector<uint8_t>& own = from.config->address;
    std::vector<uint8_t> f{kSync0, kSync1, kVersion, static_cast<uint8_t>(to.size())};
    f.insert(f.end(), to.begin(), to.end());
    f.push_back(static_cast<uint8_t>(own.size()));
    f.insert(f.end(), own.begin(), own.end());
    f.insert(f.end(), header, header + 3);
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t sum = checksum(f.data(), f.size());
    // Spoiled after the sum is taken, so everything else in the frame is intact.
    if (fault(FaultKind::smp_bad_checksum, from, command)) sum = static_cast<uint16_t>(sum ^ 0x5A5A);
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(static_cast<uint8_t>(sum >> 8));
    // A lone 0x43 in the payload: the receiver abandons the frame there.
    const bool lone = static_cast<bool>(fault(FaultKind::smp_lone_escape, from, command));
    // The two checksum bytes are already appended, so the payload's start is counted back from the
    // end past them.
    const size_t payload_at = f.size() - 2 - payload.size();
    for (size_t i = 0; i < f.size(); ++i) {
        if (lone && i == payload_at) rx_.emplace_back(ready, kSync0);
        rx_.emplace_back(ready, f[i]);
        // Stuffing comes last and covers addresses, header, payload and checksum alike; only the
        // opening 0x43 stays single, which is what marks a frame's start for the receiver.
        if (i > 0 && f[i] == kSync0) rx_.emplace_back(ready, kSync0);
    }
}

}  // namespace nrvcard
