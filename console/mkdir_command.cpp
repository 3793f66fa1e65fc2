// mkdir PATH: a folder on the card, and the missing folders above it.
#include <string>
#include <vector>

#include "console/file_writes.h"

void command_mkdir(console_state& s, const char* argument) {
    const std::optional<std::string> text =
        *argument == ' ' ? path_argument(s.out, "mkdir", argument + 1) : std::string();
    if (!text) {
        return;
    }
    if (text->empty()) {
        std::fprintf(s.out, "Usage: mkdir PATH.\n");
        return;
    }
    card_command command(s, session::card_purpose::write, "nothing written");
    if (!command.ok()) {
        return;
    }
    // The part of the path that is there already, then the names to make below it.
    const mmcvol::card_path split = mmcvol::split_partition(*text);
    const std::string prefix = text->substr(0, text->size() - split.path.size());
    std::string start = prefix + (split.path.compare(0, 1, "/") == 0 ? "/" : ".");
    std::vector<std::string> names;
    {
        std::string part;
        for (const char c : split.path) {
            if (c == '/') {
                if (!part.empty()) {
                    names.push_back(part);
                }
                part.clear();
            } else {
                part += c;
            }
        }
        if (!part.empty()) {
            names.push_back(part);
        }
    }
    std::optional<card_place> place = command.find(start);
    if (!place) {
        return;
    }
    std::size_t made_from = 0;
    for (; made_from < names.size(); ++made_from) {
        const mmcvol::entry here = mmcvol::trail_entry(*place->volume, place->trail);
        const std::string& name = names[made_from];
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            if (!place->trail.empty()) {
                place->trail.pop_back();
            }
            continue;
        }
        bool found = false;
        for (const mmcvol::entry& e : place->volume->list(here).entries) {
            if (!e.dot && place->volume->matches(e, name)) {
                if (!e.folder) {
                    std::fprintf(s.out, "\"%s\" is a file. Nothing written.\n",
                                 shown(mmcvol::trail_text(place->trail) + "/" + e.name).c_str());
                    return;
                }
                place->trail.push_back(e);
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
    }
    if (made_from == names.size()) {
        std::fprintf(s.out, "\"%s\" is there already. Nothing written.\n",
                     shown(card_path_text(*place)).c_str());
        return;
    }
    const mmcvol::entry parent = mmcvol::trail_entry(*place->volume, place->trail);
    std::optional<volume_writing> writing = writer_for(s.out, command, *place, parent);
    if (!writing) {
        return;
    }
    mmcvol::volume_writer* writer = writing->writer.get();
    mmcvol::entry into = parent;
    std::string path = card_path_text(*place);
    std::vector<std::string> made;
    for (std::size_t k = made_from; k < names.size(); ++k) {
        path = (path == "/" ? "" : path) + "/" + names[k];
        const mmcvol::result<mmcvol::entry> folder = writer->add_folder(into, names[k], path);
        if (!folder) {
            std::fprintf(s.out, "Cannot make \"%s\": %s. Nothing written.\n", shown(path).c_str(),
                         shown(folder.error()).c_str());
            return;
        }
        into = folder.value();
        made.push_back(path);
    }
    mmcvol::commit_report report;
    if (!write_planned(s.out, *writing, 0, report)) {
        return;
    }
    for (const std::string& folder : made) {
        std::fprintf(s.out, "Made folder \"%s\".\n", shown(folder).c_str());
    }
}
