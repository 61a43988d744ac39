// The kernel's device-socket server: one listening socket per \DosDevices name that resolves to a device,
// each accepted connection one handle, served on a kernel thread that stands for the connected program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nrvplat {

// Installs the \DosDevices hook: from now on each such name that resolves to a device gets the socket
// <dev_dir>/<name in lower case>, made with the link and removed with it (links present already get
// theirs at once). Only uid 0 or owner_uid may open a handle. Call after kernel_start; the machine
// calls it once its devices are up, so that no program reaches a device before it can serve. False,
// with why, when a link present cannot be served (a socket path too long for a Unix socket); a link
// made later that cannot be served is reported on standard error.
bool start_device_sockets(const std::string& dev_dir, uint32_t owner_uid, std::string* error = nullptr);
// Closes the listeners and every open connection (a request in progress completes first, then its
// handle is closed), unlinks the sockets and joins every thread. Call before kernel_stop.
void stop_device_sockets();
// At stop, how long a connection may keep the host waiting on its program (an answer to a memory
// request, the rest of a frame, room for a reply) before its socket is shut and its copies fail. The
// driver's own time is never cut short.
constexpr int device_socket_stop_grace_ms = 1000;

// The most connections one socket serves at a time. Beyond it a connection is answered at once with an
// OPENED of STATUS_INSUFFICIENT_RESOURCES and closed, whatever it sends.
constexpr size_t max_device_socket_connections = 256;
// Accepts that failed for want of a descriptor or of memory, since the process began.
uint64_t device_socket_accept_failures();

// The socket path of a served \DosDevices name ("vrc0"), or empty when it has none.
std::string device_socket_path(const std::u16string& dos_name);

// In-process form for tests: a connected client descriptor (one end of a socket pair) whose other end is
// served exactly as an accepted connection of the name's socket, with this process's credentials (or
// peer_uid in their place, so a test running as root still reaches the refusal). The caller closes it.
// -1 with errno ENOENT when the name has no socket. Past the cap the descriptor is answered with the
// refusal and closed, as a connection of the socket is.
int connect_in_process(const std::u16string& dos_name, std::optional<uint32_t> peer_uid = std::nullopt);

// The administrator rule: uid 0 or this uid.
void set_device_socket_owner(uint32_t owner_uid);

}  // namespace nrvplat
