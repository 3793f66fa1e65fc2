// A writable card in memory that stops at the k-th write it is given, as a card does when it is
// pulled (silent: nothing from then on lands) or when one run will not write (fails: that run
// stops half way, later ones land). Both leave the run's first half written, as a card that
// took some blocks of a multiple-block run before it stopped.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "volume/block_device.h"

namespace voltest {

enum class stop_kind { fails, silent };

struct write_log {
    std::uint64_t writes = 0;   // runs asked for
    std::uint64_t blocks = 0;   // blocks landed
    std::uint64_t stop_at = 0;  // 1-based write that stops; 0: none
    stop_kind kind = stop_kind::fails;
};

inline mmcvol::block_device failing_writes(std::shared_ptr<std::vector<std::uint8_t>> bytes,
                                           std::shared_ptr<write_log> log) {
    mmcvol::block_device device = mmcvol::writable_memory_device(bytes);
    device.write = [bytes, log](std::uint64_t first, std::uint32_t count,
                                const std::uint8_t* from) -> std::optional<mmcvol::block_failure> {
        ++log->writes;
        const bool stopped = log->stop_at != 0 && log->writes >= log->stop_at;
        if (stopped && (log->writes == log->stop_at || log->kind == stop_kind::silent)) {
            const std::uint32_t landed = log->writes == log->stop_at ? count / 2 : 0;
            std::memcpy(bytes->data() + first * mmcvol::BLOCK_BYTES, from,
                        static_cast<std::size_t>(landed) * mmcvol::BLOCK_BYTES);
            log->blocks += landed;
            return mmcvol::block_failure{first + landed, log->kind == stop_kind::silent
                                                             ? "no answer (test)"
                                                             : "write error (test)"};
        }
        std::memcpy(bytes->data() + first * mmcvol::BLOCK_BYTES, from,
                    static_cast<std::size_t>(count) * mmcvol::BLOCK_BYTES);
        log->blocks += count;
        return std::nullopt;
    };
    return device;
}

}  // namespace voltest
