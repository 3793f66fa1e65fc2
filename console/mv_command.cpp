// mv PATH NEWPATH: a new name, or another folder of the same volume.
#include <string>
#include <vector>

#include "console/file_writes.h"

void command_mv(console_state& s, const char* argument) {
    std::vector<std::string> words;
    if (!split_words(argument, words) || words.size() != 2) {
        std::fprintf(s.out, "Usage: mv PATH NEWPATH (quote a name that holds blanks).\n");
        return;
    }
    card_command command(s, session::card_purpose::write, "nothing moved");
    if (!command.ok()) {
        return;
    }
    std::optional<card_place> source = command.find(words[0]);
    if (!source) {
        return;
    }
    if (source->trail.empty()) {
        std::fprintf(s.out, "The root folder is not moved. Nothing moved.\n");
        return;
    }
    const mmcvol::entry moved = source->trail.back();
    std::string above, name;
    split_last(words[1], above, name);
    std::optional<card_place> to = command.find(above.empty() ? "." : above);
    if (!to) {
        return;
    }
    mmcvol::entry to_folder = mmcvol::trail_entry(*to->volume, to->trail);
    if (!name.empty() && name != "." && name != "..") {
        for (const mmcvol::entry& e : to->volume->list(to_folder).entries) {
            if (!e.dot && to->volume->matches(e, name)) {
                if (!e.folder) {
                    std::fprintf(s.out, "\"%s\" is there already. Nothing moved.\n",
                                 shown(mmcvol::trail_text(to->trail) + "/" + e.name).c_str());
                    return;
                }
                to->trail.push_back(e);
                to_folder = e;
                name = moved.name;
                break;
            }
        }
    } else {
        to = command.find(words[1]);
        if (!to) {
            return;
        }
        to_folder = mmcvol::trail_entry(*to->volume, to->trail);
        name = moved.name;
    }
    if (to->partition != source->partition) {
        std::fprintf(s.out, "mv moves within one volume: partition %d is another. Nothing moved.\n",
                     to->partition);
        return;
    }
    if (!to_folder.folder) {
        std::fprintf(s.out, "\"%s\" is no folder. Nothing moved.\n",
                     shown(card_path_text(*to)).c_str());
        return;
    }
    for (const mmcvol::entry& step : to->trail) {
        if (moved.folder && step.data.first_cluster == moved.data.first_cluster) {
            std::fprintf(s.out, "A folder is not moved into itself. Nothing moved.\n");
            return;
        }
    }
    for (const mmcvol::entry& e : to->volume->list(to_folder).entries) {
        if (!e.dot && to->volume->matches(e, name) &&
            e.data.first_cluster != moved.data.first_cluster) {
            std::fprintf(s.out, "\"%s\" is there already. Nothing moved.\n",
                         shown(mmcvol::trail_text(to->trail) + "/" + e.name).c_str());
            return;
        }
    }
    const mmcvol::entry from_folder = folder_above(*source->volume, source->trail);
    std::optional<volume_writing> writing = writer_for(s.out, command, *source, from_folder);
    if (!writing) {
        return;
    }
    mmcvol::volume_writer* writer = writing->writer.get();
    const mmcvol::result<bool> to_checked = writer->check_folder(to_folder);
    if (!to_checked) {
        std::fprintf(s.out, "The volume is damaged: %s. Nothing moved.\n",
                     shown(to_checked.error()).c_str());
        return;
    }
    const std::string from_path = card_path_text(*source);
    const std::string to_path =
        (card_path_text(*to) == "/" ? "" : card_path_text(*to)) + "/" + name;
    const mmcvol::result<bool> planned = writer->move(from_folder, moved, to_folder, name, to_path);
    if (!planned) {
        std::fprintf(s.out, "Cannot move \"%s\": %s. Nothing moved.\n", shown(from_path).c_str(),
                     shown(planned.error()).c_str());
        return;
    }
    mmcvol::commit_report report;
    if (!write_planned(s.out, *writing, 0, report)) {
        return;
    }
    forget_place_within(s, moved);
    std::fprintf(s.out, "Moved \"%s\" to \"%s\".\n", shown(from_path).c_str(),
                 shown(to_path).c_str());
}
