#include <cinttypes>

#include "console/card_files.h"
#include "console/files_commands.h"
#include "console/units.h"

namespace {

const char* table_words(const mmcvol::partition_table& table) {
    switch (table.kind) {
    case mmcvol::table_kind::none:
        return "no partition table: the card is one volume";
    case mmcvol::table_kind::mbr:
        return "MBR";
    case mmcvol::table_kind::gpt:
        return table.backup_gpt_used ? "GPT, from the backup at the card's end (the primary is "
                                       "damaged)"
                                     : "GPT";
    // An unknown kind leaves the switch and shares the final return with any value outside the
    // enumeration.
    case mmcvol::table_kind::unknown:
        break;
    }
    return "none found";
}

std::string type_words(const mmcvol::partition_table& table, const mmcvol::partition& p) {
    // GPT types show their name, or the GUID when there is no name, followed by the partition's
    // own name in quotes. The MBR form keeps the number in front even when a name is known: type
    // 0x0B named "FAT32" gives "0x0B FAT32".
    if (table.kind == mmcvol::table_kind::gpt) {
        std::string words = p.type_name.empty() ? p.type_guid : p.type_name;
        if (!p.gpt_name.empty()) {
            words += " \"" + p.gpt_name + "\"";
        }
        return words;
    }
    char id[8];
    std::snprintf(id, sizeof id, "0x%02X", p.mbr_type);
    return p.type_name.empty() ? std::string(id) : std::string(id) + " " + p.type_name;
}

}  // namespace

void command_parts(console_state& s) {
    card_command command(s);
    if (!command.ok()) {
        return;
    }
    const mmcvol::partition_table& table = command.table();
    std::fprintf(s.out, "Card: %" PRIu64 " blocks (%s). ", table.card_blocks,
                 size_text(table.card_blocks).c_str());
    print_partitions(s.out, table);
}

void print_partitions(std::FILE* out, const mmcvol::partition_table& table) {
    if (table.blank) {
        std::fprintf(out, "Partition table: none, %s.\n", mmcvol::blank_words(table).c_str());
        return;
    }
    std::fprintf(out, "Partition table: %s.\n", table_words(table));
    for (const std::string& problem : table.problems) {
        std::fprintf(out, "Table damaged: %s.\n", shown(problem).c_str());
    }
    for (const mmcvol::partition& p : table.partitions) {
        std::fprintf(out, "%3d  first block %" PRIu64 ", %" PRIu64 " blocks, %s", p.number,
                     p.first_block, p.block_count, size_text(p.block_count).c_str());
        if (table.kind != mmcvol::table_kind::none) {
            std::fprintf(out, ", type %s", shown(type_words(table, p)).c_str());
        }
        if (p.extended) {
            std::fputs(", extended: holds the logical partitions", out);
        } else {
            const mmcvol::filesystem_probe& fs = p.filesystem;
            std::fprintf(out, ", %s",
                         fs.name.empty() ? "file system unknown" : shown(fs.name).c_str());
            if (!fs.label.empty()) {
                std::fprintf(out, " \"%s\"", shown(fs.label).c_str());
            }
            if (!fs.problem.empty()) {
                std::fprintf(out, " (%s)", shown(fs.problem).c_str());
            }
        }
        std::fputc('\n', out);
        if (!p.problem.empty()) {
            std::fprintf(out, "     partition %d damaged: %s.\n", p.number,
                         shown(p.problem).c_str());
        }
    }
}
