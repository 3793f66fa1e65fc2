// Writes a card image in the form volume_fuzz reads: the card's size in blocks less one, no
// faults, then each block that is not all zeros with its number.
// Usage: volume_seed IMAGE SEED
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: volume_seed IMAGE SEED\n");
        return 2;
    }
    std::ifstream image(argv[1], std::ios::binary);
    std::ofstream seed(argv[2], std::ios::binary);
    if (!image || !seed) {
        std::fprintf(stderr, "volume_seed: cannot open %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    image.seekg(0, std::ios::end);
    const std::uint64_t blocks = static_cast<std::uint64_t>(image.tellg()) / 512;
    image.seekg(0);
    const auto put32 = [&seed](std::uint64_t value) {
        for (int i = 0; i < 4; ++i) {
            seed.put(static_cast<char>(value >> (8 * i)));
        }
    };
    put32(blocks - 1);
    seed.put(0);
    std::vector<char> block(512);
    for (std::uint64_t number = 0; number < blocks; ++number) {
        image.read(block.data(), 512);
        bool zeros = true;
        for (const char c : block) {
            zeros = zeros && c == 0;
        }
        if (!zeros) {
            put32(number);
            seed.write(block.data(), 512);
        }
    }
    return seed ? 0 : 1;
}
