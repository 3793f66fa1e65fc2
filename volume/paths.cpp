#include "volume/paths.h"

#include <optional>

namespace mmcvol {

card_path split_partition(const std::string& text) {
    card_path split;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 3 || digits >= text.size() || text[digits] != ':') {
        split.path = text;
        return split;
    }
    for (std::size_t i = 0; i < digits; ++i) {
        split.partition = split.partition * 10 + (text[i] - '0');
    }
    split.path = text.substr(digits + 1);
    return split;
}

std::string trail_text(const trail& place) {
    if (place.empty()) {
        return "/";
    }
    std::string text;
    for (const entry& step : place) {
        text += "/" + step.name;
    }
    return text;
}

entry trail_entry(const volume& found, const trail& place) {
    return place.empty() ? found.root() : place.back();
}

result<trail> resolve_path(volume& found, const trail& from, const std::string& path) {
    trail place = !path.empty() && path[0] == '/' ? trail{} : from;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!place.empty()) {
                place.pop_back();
            }
            continue;
        }
        const entry here = trail_entry(found, place);
        if (!here.folder) {
            return result<trail>::failure(trail_text(place) + " is a file, not a folder");
        }
        // The folder is read up to the entry that holds the name.
        std::optional<entry> found_entry;
        const std::vector<std::string> problems = found.list_each(here, [&](entry&& candidate) {
            if (!candidate.dot && found.matches(candidate, name)) {
                found_entry = std::move(candidate);
                return false;
            }
            return true;
        });
        const entry* match = found_entry ? &*found_entry : nullptr;
        if (match == nullptr) {
            std::string error = "no " + name + " in " + trail_text(place);
            if (!problems.empty()) {
                error += " (" + problems.front() + ")";
            }
            return result<trail>::failure(error);
        }
        if (match->folder && match->data.first_cluster != 0) {
            // A folder that is one of those above it would be walked for ever.
            const entry root = found.root();
            trail above{root};
            above.insert(above.end(), place.begin(), place.end());
            // above[k] is the place reached by the first k steps.
            for (std::size_t k = 0; k < above.size(); ++k) {
                if (!above[k].data.fixed_root &&
                    above[k].data.first_cluster == match->data.first_cluster) {
                    trail named = place;
                    named.push_back(*match);
                    return result<trail>::failure(
                        "folder " + trail_text(named) + " contains itself: its first cluster " +
                        std::to_string(match->data.first_cluster) + " is that of " +
                        trail_text(trail(place.begin(), place.begin() + static_cast<long>(k))));
                }
            }
        }
        place.push_back(*match);
    }
    return place;
}

}  // namespace mmcvol
