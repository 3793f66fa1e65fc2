#include <cinttypes>

#include "console/card_files.h"
#include "console/files_commands.h"
#include "platform/os.h"

namespace {

// Both forms keep a 12-character middle column, so "<DIR>" lines up with the file sizes. A problem
// with the entry goes on a line of its own below it.
void print_entry(std::FILE* out, const mmcvol::entry& e) {
    if (e.folder) {
        std::fprintf(out, "%s  %12s  %s\n", shown(mmcvol::format_timestamp(e.modified)).c_str(),
                     "<DIR>", shown(e.name).c_str());
    } else {
        std::fprintf(out, "%s  %12" PRIu64 "  %s\n",
                     shown(mmcvol::format_timestamp(e.modified)).c_str(), e.size,
                     shown(e.name).c_str());
    }
    if (!e.problem.empty()) {
        std::fprintf(out, "  (%s)\n", shown(e.problem).c_str());
    }
}

// What a listing counts: each entry shown as it comes, and the totals line at the end.
struct listing {
    std::FILE* out;
    std::uint64_t files = 0, bytes = 0, folders = 0;

    void show(const mmcvol::entry& e) {
        print_entry(out, e);
        if (e.folder) {
            ++folders;
        } else {
            ++files;
            bytes += e.size;
        }
    }
    void print_totals() const {
        std::fprintf(out, "%" PRIu64 " file%s, %" PRIu64 " bytes; %" PRIu64 " folder%s.\n", files,
                     files == 1 ? "" : "s", bytes, folders, folders == 1 ? "" : "s");
    }
};

void print_volume_damage(std::FILE* out, const mmcvol::volume& volume) {
    for (const std::string& problem : volume.problems()) {
        std::fprintf(out, "Volume damaged: %s.\n", shown(problem).c_str());
    }
}

// The entries of a folder that a pattern names, and their count; the folder's faults as a listing
// of it names them, for matches may lie in what could not be read.
void list_matches(console_state& s, card_command& command, const std::string& path) {
    const std::optional<card_matches> found = command.find_matches(path);
    if (!found) {
        return;
    }
    if (found->entries.empty()) {
        std::fprintf(s.out, "No match for %s.\n", shown(path).c_str());
        print_folder_damage(s.out, found->problems);
        print_volume_damage(s.out, *found->volume);
        return;
    }
    listing shown_entries{s.out};
    for (const mmcvol::entry& e : found->entries) {
        shown_entries.show(e);
    }
    print_folder_damage(s.out, found->problems);
    shown_entries.print_totals();
    print_volume_damage(s.out, *found->volume);
}

}  // namespace

// The path is everything after "ls ", blanks included.
void command_ls(console_state& s, const char* argument) {
    if (*argument != '\0' && *argument != ' ') {
        return;  // another word that begins with these letters: no command
    }
    const std::optional<std::string> path =
        *argument == ' ' ? path_argument(s.out, "ls", argument + 1) : std::string();
    if (!path) {
        return;
    }
    card_command command(s);
    if (!command.ok()) {
        return;
    }
    if (mmcvol::is_pattern(*path)) {
        list_matches(s, command, *path);
        return;
    }
    const std::optional<card_place> place = command.find(*path);
    if (!place) {
        return;
    }
    const mmcvol::entry found = mmcvol::trail_entry(*place->volume, place->trail);
    listing shown_entries{s.out};
    if (!found.folder) {
        shown_entries.show(found);
    } else {
        // Each entry shown as it is read: a folder of any size costs no more memory than one.
        const std::vector<std::string> problems =
            place->volume->list_each(found, [&](mmcvol::entry&& e) {
                if (e.dot) {
                    return true;
                }
                shown_entries.show(e);
                return !stop_requested();
            });
        print_folder_damage(s.out, problems);
    }
    shown_entries.print_totals();
    print_volume_damage(s.out, *place->volume);
}
