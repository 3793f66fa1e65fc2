#include "console/file_writes.h"

#include "console/write_progress.h"
#include "platform/os.h"
#include "session/reasons.h"

void split_last(const std::string& text, std::string& folder, std::string& name) {
    std::size_t cut = text.rfind('/');
    if (cut == std::string::npos) {
        const mmcvol::card_path path = mmcvol::split_partition(text);
        cut = text.size() - path.path.size();
        folder = text.substr(0, cut);
        name = path.path;
        return;
    }
    folder = text.substr(0, cut + 1);
    name = text.substr(cut + 1);
}

mmcvol::entry folder_above(const mmcvol::volume& found, const mmcvol::trail& place) {
    mmcvol::trail above = place;
    if (!above.empty()) {
        above.pop_back();
    }
    return mmcvol::trail_entry(found, above);
}

std::string card_path_text(const card_place& place) {
    return mmcvol::trail_text(place.trail);
}

void forget_place_within(console_state& s, const mmcvol::entry& gone) {
    if (!gone.folder) {
        return;
    }
    for (const mmcvol::entry& step : s.files.folder) {
        if (step.data.first_cluster == gone.data.first_cluster) {
            s.files.folder.clear();
            return;
        }
    }
}

std::optional<volume_writing> writer_for(std::FILE* out, card_command& command,
                                         const card_place& place, const mmcvol::entry& folder) {
    command.card().target().stop_asked = interrupt_requested;
    volume_writing writing;
    writing.card = std::make_unique<session::card_volume_writes>(command.card().target());
    writing.stated_blocks = command.card().card().capacity_blocks;
    auto opened = mmcvol::open_writer(*place.volume, *command.files().cache, writing.card->write());
    if (!opened) {
        std::fprintf(out, "The volume is not written: %s. Nothing written.\n",
                     shown(opened.error()).c_str());
        return std::nullopt;
    }
    const mmcvol::result<bool> checked = opened.value()->check_folder(folder);
    if (!checked) {
        std::fprintf(out,
                     "The volume is damaged: %s. Nothing is written to it; it can still be "
                     "read.\n",
                     shown(checked.error()).c_str());
        return std::nullopt;
    }
    writing.writer = std::move(opened.value());
    writing.checker =
        place.volume->kind() == mmcvol::volume_kind::exfat ? "fsck.exfat" : "fsck.fat";
    return writing;
}

bool write_planned(std::FILE* out, volume_writing& writing, std::uint64_t data_bytes,
                   mmcvol::commit_report& report) {
    mmcvol::volume_writer& writer = *writing.writer;
    const std::uint64_t blocks = (data_bytes + BLOCK_BYTES - 1) / BLOCK_BYTES;
    std::unique_ptr<progress_line> line;
    if (blocks > 0) {
        line = std::make_unique<progress_line>(out, "writing", blocks);
    }
    interrupt_catch_begin();
    report = writer.commit([&](std::uint64_t bytes) {
        if (line) {
            const std::uint64_t done = (bytes + BLOCK_BYTES - 1) / BLOCK_BYTES;
            line->show(done, done);
        }
    });
    interrupt_catch_end();
    if (line) {
        line->end_line();
    }
    if (report.ok) {
        interrupt_catch_begin();
        const session::sample_check check = writing.card->check();
        interrupt_catch_end();
        if (session::sample_passed(check)) {
            return true;
        }
        std::fprintf(out, "%s\n", session::sample_check_text(check, writing.stated_blocks).c_str());
        std::fprintf(out,
                     "What was just put is not taken as on the card; check the volume "
                     "(%s, chkdsk) before it is used.\n",
                     writing.checker);
        return false;
    }
    std::fprintf(out, "The write stopped: %s.\n", shown(report.failure).c_str());
    for (const std::string& path : report.done) {
        std::fprintf(out, "On the card: \"%s\".\n", shown(path).c_str());
    }
    for (const std::string& path : report.undone) {
        std::fprintf(out, "Not on the card: \"%s\".\n", shown(path).c_str());
    }
    if (!report.done.empty() || report.blocks_written > 0) {
        std::fprintf(out,
                     "Every file that was on the card is whole; a check of the volume "
                     "(%s, chkdsk) gives back clusters taken for what is not.\n",
                     writing.checker);
    }
    return false;
}
