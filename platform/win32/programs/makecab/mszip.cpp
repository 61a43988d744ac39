// The deflate encoder of MSZIP blocks: LZ77 over the block alone (no match reaches into an earlier
// block, so each block also stands by itself), coded with deflate's fixed Huffman tables.
#include "mszip.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace makecab {

namespace {

// Encodes one block in two ways and keeps the shorter. The coded way walks the input once: at each
// position it looks up earlier places with the same hash of three bytes, takes the longest match
// and writes it as a length and distance, or else writes a single literal. Positions enter the
// hash chains only after they are coded, so a candidate lies before the current position.
// BitWriter gathers the bits into bytes and must be finished last.
constexpr int min_match = 3;
constexpr int max_match = 258;
// Bounds the work per position: after 64 candidates the best match so far is taken.
constexpr int max_chain = 64;
constexpr int hash_bits = 15;

// Entry i belongs to symbol 257 + i and gives the shortest length it covers; the extra bits add
// the rest. The last entry is for 258 alone.
constexpr uint16_t length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Deflate's bits go least significant first; Huffman codes are sent from their top bit.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1);
    }
    void code(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
    }
    // Unused high bits of the last byte stay zero. The state is not reset, so this is to be called
    // once.
    std::string finish() {
        if (used_) out_.push_back(static_cast<char>(byte_));
        return out_;
    }

private:
    void put(uint32_t bit) {
        byte_ |= bit << used_;
        if (++used_ == 8) {
            out_.push_back(static_cast<char>(byte_));
            byte_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t byte_ = 0;
    int used_ = 0;
};

void literal_or_length(BitWriter* w, int symbol) {
    // The fixed table has four ranges of code lengths. The literal 65 is sent as 0x71 in 8 bits,
    // and symbol 256 as seven zero bits.
    if (symbol <= 143) w->code(0x30 + symbol, 8);
    else if (symbol <= 255) w->code(0x190 + (symbol - 144), 9);
    else if (symbol <= 279) w->code(symbol - 256, 7);
    else w->code(0xC0 + (symbol - 280), 8);
}

void match(BitWriter* w, int length, int distance) {
    // The search runs down from the largest base. Length 20 stops at base 19, giving symbol 269
    // and the value 1 in 2 extra bits; distance 100 stops at base 97, giving code 13 and the value
    // 3 in 5 extra bits.
    int l = 28;
    while (length_base[l] > length) --l;
    literal_or_length(w, 257 + l);
    w->bits(static_cast<uint32_t>(length - length_base[l]), length_extra[l]);
    int d = 29;
    while (distance_base[d] > distance) --d;
    w->code(static_cast<uint32_t>(d), 5);
    w->bits(static_cast<uint32_t>(distance - distance_base[d]), distance_extra[d]);
}

uint32_t hash3(const unsigned char* p) {
    // Keeps the top 15 bits of the product as an index into head. Three bytes are read, so callers
    // first check that they exist.
    return ((static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]) * 2654435761u) >>
           (32 - hash_bits);
}

std::string fixed_block(std::string_view block) {
    BitWriter w;
    w.bits(1, 1);  // the last block of this stream
    w.bits(1, 2);  // fixed Huffman codes
    const auto* data = reinterpret_cast<const unsigned char*>(block.data());
    const int size = static_cast<int>(block.size());
    // head holds the newest position for a hash, and previous links each position to the one
    // before it with the same hash; -1 ends a chain.
    std::vector<int> head(1u << hash_bits, -1), previous(block.size() > 0 ? block.size() : 1, -1);
    auto insert = [&](int at) {
        if (at + min_match > size) return;
        const uint32_t h = hash3(data + at);
        previous[static_cast<size_t>(at)] = head[h];
        head[h] = at;
    };
    for (int at = 0; at < size;) {
        int best_length = 0, best_distance = 0;
        if (at + min_match <= size) {
            int candidate = head[hash3(data + at)];
            for (int chain = 0; candidate >= 0 && chain < max_chain; ++chain) {
                int n = 0;
                // A match may run on into the bytes it is producing: "aaaa" becomes one literal
                // and a match of length 3 at distance 1.
                const int limit = std::min(max_match, size - at);
                while (n < limit && data[candidate + n] == data[at + n]) ++n;
                // Only a strictly longer match wins, so among equals the nearest one, met first,
                // stays.
                if (n > best_length) {
                    best_length = n;
                    best_distance = at - candidate;
                    if (n == limit) break;
                }
                candidate = previous[static_cast<size_t>(candidate)];
            }
        }
        // Different bytes can share a hash, so a candidate may agree in fewer than three bytes;
        // those are sent as literals.
        if (best_length >= min_match) {
            match(&w, best_length, best_distance);
            // The covered positions are entered too, so that later matches can start inside this
            // one.
            for (int i = 0; i < best_length; ++i) insert(at + i);
            at += best_length;
        } else {
            literal_or_length(&w, data[at]);
            insert(at);
            ++at;
        }
    }
    literal_or_length(&w, 256);
    return w.finish();
}

std::string stored_block(std::string_view block) {
    std::string out;
    out.push_back(1);  // the last block, stored; the header's remaining bits pad to the byte
    const auto n = static_cast<uint16_t>(block.size());
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The format wants the length again with its bits inverted: for 5 bytes the four size bytes
    // are 05 00 FA FF.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(block);
    return out;
}

}  // namespace

std::string mszip_compress(std::string_view block) {
    std::string coded = fixed_block(block);
    std::string stored = stored_block(block);
    return "CK" + (coded.size() <= stored.size() ? coded : stored);
}

}  // namespace makecab
