#pragma once
// BLAKE3, the plain hash with its default 32-byte output: portable, one chunk at a time, so a
// file of any size is hashed as a stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::slides {

class Blake3 {
public:
    Blake3();
    void update(std::string_view bytes);
    std::array<uint8_t, 32> finalize() const;  // the hasher stays usable
    std::string hex() const;                   // finalize() in lower-case hex

private:
    struct ChunkState {
        std::array<uint32_t, 8> cv;
        uint64_t counter = 0;
        std::array<uint8_t, 64> block{};
        size_t block_len = 0;
        size_t blocks_done = 0;
        size_t length() const { return 64 * blocks_done + block_len; }
    };

    void add_chunk_chaining_value(std::array<uint32_t, 8> cv, uint64_t total_chunks);

    ChunkState chunk_;
    std::vector<std::array<uint32_t, 8>> stack_;  // chaining values of completed subtrees
};

}  // namespace corvane::slides
