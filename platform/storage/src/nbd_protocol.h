// The NBD protocol's constants as the server speaks them: the fixed newstyle handshake, the options it
// answers, and the transmission phase's requests and replies (all big-endian on the wire).
#pragma once

#include <cstdint>

namespace nrvstorage::nbd {

constexpr uint64_t kInitMagic = 0x4E42444D41474943ull;    // "NBDMAGIC"
constexpr uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
constexpr uint64_t kReplyOptMagic = 0x0003E889045565A9ull;
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;
constexpr uint32_t kStructuredReplyMagic = 0x668E33EFu;

// Handshake flags (server) and client flags.
constexpr uint16_t kFlagFixedNewstyle = 1;
constexpr uint16_t kFlagNoZeroes = 2;

// Options.
constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptList = 3;
constexpr uint32_t kOptInfo = 6;
constexpr uint32_t kOptGo = 7;
constexpr uint32_t kOptStructuredReply = 8;

// Option replies.
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001u;
constexpr uint32_t kRepErrInvalid = 0x80000003u;
constexpr uint32_t kRepErrTooBig = 0x80000009u;

// Information items.
constexpr uint16_t kInfoExport = 0;
constexpr uint16_t kInfoBlockSize = 3;

// Transmission flags.
constexpr uint16_t kTransHasFlags = 1;
constexpr uint16_t kTransSendFlush = 4;
constexpr uint16_t kTransSendFua = 8;
constexpr uint16_t kTransSendTrim = 32;
constexpr uint16_t kTransSendWriteZeroes = 64;
constexpr uint16_t kTransCanMultiConn = 256;

// Commands and their flags.
constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;
constexpr uint16_t kCmdTrim = 4;
constexpr uint16_t kCmdWriteZeroes = 6;
constexpr uint16_t kCmdFlagFua = 1;
constexpr uint16_t kCmdFlagNoHole = 2;

// Structured reply chunks.
constexpr uint16_t kReplyFlagDone = 1;
constexpr uint16_t kReplyTypeNone = 0;
constexpr uint16_t kReplyTypeOffsetData = 1;
constexpr uint16_t kReplyTypeError = 0x8001;

// Error values on the wire (Linux errno numbers, as the protocol fixes them).
constexpr uint32_t kEio = 5;
constexpr uint32_t kEnxio = 6;
constexpr uint32_t kEinval = 22;
constexpr uint32_t kEnospc = 28;

constexpr uint32_t kRequestSize = 28;
constexpr uint32_t kSimpleReplySize = 16;
constexpr uint32_t kStructuredHeaderSize = 20;
// Option data beyond this is refused: no option the server knows needs more.
constexpr uint32_t kMaxOptionLength = 4096 + 8;

}  // namespace nrvstorage::nbd
