// MSZIP: one cabinet data block (at most 32 KiB of input) as "CK" and a deflate stream of its own,
// with the fixed Huffman codes, or a stored block when that is smaller.
#pragma once

#include <string>
#include <string_view>

namespace makecab {

constexpr size_t mszip_block_size = 32768;

std::string mszip_compress(std::string_view block);

}  // namespace makecab
