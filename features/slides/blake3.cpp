#include "features/slides/blake3.h"

#include <algorithm>
#include <cstring>

namespace corvane::slides {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(uint32_t* s, const uint32_t* m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The first eight words of the compression output: all a chaining value or a 32-byte root
// output needs.
std::array<uint32_t, 8> compress(const std::array<uint32_t, 8>& cv, const uint32_t block[16], uint64_t counter,
                                 uint32_t block_len, uint32_t flags) {
    uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                      kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
                      static_cast<uint32_t>(counter >> 32), block_len, flags};
    uint32_t m[16];
    std::memcpy(m, block, sizeof m);
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        if (r == 6) break;
        uint32_t permuted[16];
        for (int i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
        std::memcpy(m, permuted, sizeof m);
    }
    std::array<uint32_t, 8> out;
    for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
    return out;
}

void words_of(const uint8_t* bytes, uint32_t out[16]) {
    for (int i = 0; i < 16; ++i)
        out[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                 uint32_t(bytes[4 * i + 3]) << 24;
}

// What compresses last: a chunk's final block or a parent node, before the root flag is known.
struct Output {
    std::array<uint32_t, 8> cv;
    uint32_t block[16];
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    std::array<uint32_t, 8> chaining_value() const { return compress(cv, block, counter, block_len, flags); }
    std::array<uint32_t, 8> root() const { return compress(cv, block, 0, block_len, flags | kRoot); }
};

Output parent_output(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
    Output o{kIv, {}, 0, kBlockLen, kParent};
    std::copy(left.begin(), left.end(), o.block);
    std::copy(right.begin(), right.end(), o.block + 8);
    return o;
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

void Blake3::add_chunk_chaining_value(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(stack_.back(), cv).chaining_value();
        stack_.pop_back();
        total_chunks >>= 1;
    }
    stack_.push_back(cv);
}

void Blake3::update(std::string_view bytes) {
    auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        // A full chunk is finished only once more input shows it is not the last one.
        if (chunk_.length() == kChunkLen) {
            uint32_t block[16];
            words_of(chunk_.block.data(), block);
            Output out{chunk_.cv, {}, chunk_.counter, kBlockLen, (chunk_.blocks_done == 0 ? kChunkStart : 0) | kChunkEnd};
            std::memcpy(out.block, block, sizeof block);
            uint64_t total = chunk_.counter + 1;
            add_chunk_chaining_value(out.chaining_value(), total);
            chunk_ = ChunkState{};
            chunk_.cv = kIv;
            chunk_.counter = total;
        }
        // Likewise a full block is compressed only when more input follows it.
        if (chunk_.block_len == kBlockLen) {
            uint32_t block[16];
            words_of(chunk_.block.data(), block);
            chunk_.cv = compress(chunk_.cv, block, chunk_.counter, kBlockLen, chunk_.blocks_done == 0 ? kChunkStart : 0);
            ++chunk_.blocks_done;
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        size_t take = std::min(kBlockLen - chunk_.block_len, left);
        std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
        chunk_.block_len += take;
        in += take;
        left -= take;
    }
}

std::array<uint8_t, 32> Blake3::finalize() const {
    Output out{chunk_.cv, {}, chunk_.counter, static_cast<uint32_t>(chunk_.block_len),
               (chunk_.blocks_done == 0 ? kChunkStart : 0) | kChunkEnd};
    words_of(chunk_.block.data(), out.block);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) out = parent_output(*it, out.chaining_value());
    auto words = out.root();
    std::array<uint8_t, 32> digest;
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return digest;
}

std::string Blake3::hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : finalize()) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

}  // namespace corvane::slides
