// What the device-socket server tells the user copies (devsock.cpp, user_memory.cpp).
#pragma once

#include <cstdint>

namespace nrvplat::detail {

// Socket-served user requests in progress. While any runs, a user copy on a thread that stands for no
// process is refused: its address belongs to a program elsewhere, and a plain copy there could crash the
// host or read its memory instead.
void socket_request_begin();
void socket_request_end();
uint32_t socket_requests_live();

}  // namespace nrvplat::detail
