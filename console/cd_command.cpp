#include "console/card_files.h"
#include "console/files_commands.h"

void command_cd(console_state& s, const char* argument) {
    if (*argument != '\0' && *argument != ' ') {
        return;  // another word that begins with these letters: no command
    }
    if (*argument == '\0' || argument[1] == '\0') {
        std::fputs("cd needs a folder: cd PATH, as N:/FOLDER/FOLDER, /FOLDER or FOLDER.\n", s.out);
        return;
    }
    const std::optional<std::string> path = path_argument(s.out, "cd", argument + 1);
    if (!path) {
        return;
    }
    card_command command(s);
    if (!command.ok()) {
        return;
    }
    std::optional<card_place> place = command.find(*path);
    if (!place) {
        return;
    }
    if (!mmcvol::trail_entry(*place->volume, place->trail).folder) {
        std::fprintf(s.out, "Not a folder: %s.\n", shown(mmcvol::trail_text(place->trail)).c_str());
        return;
    }
    card_files& files = command.files();
    files.place_set = true;
    files.partition = place->partition;
    files.folder = std::move(place->trail);
    std::fprintf(s.out, "Current folder: %d:%s\n", files.partition,
                 shown(mmcvol::trail_text(files.folder)).c_str());
}
