#include "volume/folder_walk.h"

#include <iterator>
#include <map>
#include <utility>

namespace mmcvol {

namespace {

// The clusters of the folders met, as runs [first, end): a folder's first cluster, or all of a
// folder whose clusters lie in a row (exFAT's NoFatChain), whose size says how many.
class met_clusters {
  public:
    explicit met_clusters(std::uint32_t cluster_bytes) : cluster_bytes_(cluster_bytes) {}

    // False, with nothing kept, when the folder's clusters meet those of one met before.
    bool meet(const entry& folder) {
        const std::pair<std::uint64_t, std::uint64_t> run = run_of(folder);
        auto after = runs_.upper_bound(run.first);
        if (after != runs_.end() && after->first < run.second) {
            return false;
        }
        if (after != runs_.begin() && std::prev(after)->second > run.first) {
            return false;
        }
        runs_.emplace(run.first, run.second);
        return true;
    }

    // The folder's run, met a moment ago, kept no longer.
    void forget(const entry& folder) { runs_.erase(run_of(folder).first); }

  private:
    std::pair<std::uint64_t, std::uint64_t> run_of(const entry& folder) const {
        const std::uint64_t first = folder.data.first_cluster;
        std::uint64_t count = 1;
        if (folder.data.contiguous && cluster_bytes_ > 0 && folder.data.size > 0) {
            count = (folder.data.size + cluster_bytes_ - 1) / cluster_bytes_;
        }
        return {first, first + count};
    }

    std::uint32_t cluster_bytes_;
    std::map<std::uint64_t, std::uint64_t> runs_;  // by first cluster: the end
};

struct walk {
    volume& found;
    folder_walker& walker;
    met_clusters met;  // the folders gone into or above the start

    // A folder without clusters holds nothing another folder could share.
    bool meet(const entry& folder) {
        return folder.data.first_cluster == 0 || folder.data.fixed_root || met.meet(folder);
    }

    // A folder the walker leaves out is not walked: another path to it may still go in.
    bool enter(const entry& folder, const std::string& path, int depth) {
        switch (walker.enter(folder, path)) {
        case go_on::into:
            return go(folder, path, depth);
        case go_on::past:
            if (folder.data.first_cluster != 0 && !folder.data.fixed_root) {
                met.forget(folder);
            }
            return true;
        case go_on::stop:
            break;
        }
        return false;
    }

    bool go(const entry& folder, const std::string& path, int depth) {
        bool going = true;
        const std::vector<std::string> problems = found.list_each(folder, [&](entry&& e) {
            if (e.dot) {
                return true;
            }
            const std::string below = path.empty() ? e.name : path + "/" + e.name;
            if (!e.folder) {
                going = walker.file(e, below);
            } else if (depth >= MAX_FOLDER_DEPTH) {
                walker.passed(e, below, passed_by::too_deep);
            } else if (!meet(e)) {
                walker.passed(e, below, passed_by::met_before);
            } else {
                going = enter(e, below, depth + 1);
            }
            return going;
        });
        if (!going || !walker.listed(folder, path, problems)) {
            return false;
        }
        return walker.left(folder, path);
    }
};

}  // namespace

bool walk_folders(volume& found, const trail& start, folder_walker& walker) {
    walk w{found, walker, met_clusters(found.geometry().cluster_bytes)};
    w.meet(found.root());
    for (const entry& step : start) {
        w.meet(step);
    }
    return w.enter(trail_entry(found, start), "", 0);
}

}  // namespace mmcvol
