#include "session/card_volume_writes.h"

#include "session/reasons.h"

namespace session {

mmcvol::write_function card_volume_writes::write() const {
    const write_target& target = target_;
    std::shared_ptr<written_sample> sample = sample_;
    return [&target, sample](std::uint64_t first, std::uint32_t count,
                             const std::uint8_t* from) -> std::optional<mmcvol::block_failure> {
        const range_written done = write_range(target, first, count, from);
        if (!done.failed.empty()) {
            return mmcvol::block_failure{done.failed.front().block,
                                         failed_block_text(done.failed.front())};
        }
        if (done.stop || done.done < count) {
            const char* why = !done.stop                              ? "not written"
                              : *done.stop == write_stop::interrupted ? "interrupted"
                              : *done.stop == write_stop::card_gone   ? "the card gave no answer"
                                                                      : "the card stayed busy";
            return mmcvol::block_failure{first + done.done, why};
        }
        sample->add(first, count, from);
        return std::nullopt;
    };
}

sample_check card_volume_writes::check() const {
    if (sample_->empty()) {
        return {};
    }
    return check_sample(target_, *sample_);
}

}  // namespace session
