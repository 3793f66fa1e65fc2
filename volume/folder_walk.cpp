#include "volume/folder_walk.h"

#include <set>

namespace mmcvol {

namespace {

struct walk {
    volume& found;
    folder_walker& walker;
    std::set<std::uint32_t> met;  // first clusters of the folders gone into or above the start

    // A folder without clusters holds nothing another folder could share.
    bool meet(const entry& folder) {
        return folder.data.first_cluster == 0 || folder.data.fixed_root ||
               met.insert(folder.data.first_cluster).second;
    }

    // A folder the walker leaves out is not walked: another path to it may still go in.
    bool enter(const entry& folder, const std::string& path, int depth) {
        switch (walker.enter(folder, path)) {
        case go_on::into:
            return go(folder, path, depth);
        case go_on::past:
            if (!folder.data.fixed_root) {
                met.erase(folder.data.first_cluster);
            }
            return true;
        case go_on::stop:
            break;
        }
        return false;
    }

    bool go(const entry& folder, const std::string& path, int depth) {
        const folder_listing listing = found.list(folder);
        if (!walker.listed(folder, path, listing)) {
            return false;
        }
        for (const entry& e : listing.entries) {
            if (e.dot) {
                continue;
            }
            const std::string below = path.empty() ? e.name : path + "/" + e.name;
            if (!e.folder) {
                if (!walker.file(e, below)) {
                    return false;
                }
                continue;
            }
            if (depth >= MAX_FOLDER_DEPTH) {
                walker.passed(e, below, passed_by::too_deep);
                continue;
            }
            if (!meet(e)) {
                walker.passed(e, below, passed_by::met_before);
                continue;
            }
            if (!enter(e, below, depth + 1)) {
                return false;
            }
        }
        return walker.left(folder, path);
    }
};

}  // namespace

bool walk_folders(volume& found, const trail& start, folder_walker& walker) {
    walk w{found, walker, {}};
    w.meet(found.root());
    for (const entry& step : start) {
        w.meet(step);
    }
    return w.enter(trail_entry(found, start), "", 0);
}

}  // namespace mmcvol
