#include "volume/volume_writer.h"

#include "volume/exfat_writer.h"
#include "volume/fat_writer.h"

namespace mmcvol {

result<std::unique_ptr<volume_writer>> open_writer(volume& reader, block_cache& cache,
                                                   write_function write) {
    using opened = result<std::unique_ptr<volume_writer>>;
    if (reader.kind() == volume_kind::exfat) {
        auto writer = exfat_writer::open(reader, cache, std::move(write));
        if (!writer) {
            return opened::failure(writer.error());
        }
        return opened(std::unique_ptr<volume_writer>(std::move(writer.value())));
    }
    auto writer = fat_writer::open(reader, cache, std::move(write));
    if (!writer) {
        return opened::failure(writer.error());
    }
    return opened(std::unique_ptr<volume_writer>(std::move(writer.value())));
}

}  // namespace mmcvol
