// The built-in sample card end to end: the README's sessions on it are what mmcread-sim prints,
// their copies hold the sample's files, and mtools reads the sample's volume as the console does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sample_card.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::scratch_folder;

// The copies take the volume's times as local time: one zone for the console and mtools alike.
const std::vector<std::string> ENVIRONMENT = {"TZ=UTC", "LC_ALL=C.UTF-8"};

const std::string PROGRAM_LINE = "$ build/sim/mmcread-sim";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of the first fenced block after the first README line holding marker.
std::vector<std::string> readme_block_after(const std::string& marker) {
    std::ifstream readme(MMCREAD_README);
    std::vector<std::string> block;
    bool marked = false, inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (!marked) {
            marked = line.find(marker) != std::string::npos;
        } else if (line.rfind("```", 0) == 0) {
            if (inside) {
                return block;
            }
            inside = true;
        } else if (inside) {
            block.push_back(line);
        }
    }
    return {};
}

// A transcript as the terminal shows it, apart: what was typed (the lines after "> ", and the
// answer to a question, which follows the question on its line), and what the program printed.
struct transcript {
    std::vector<std::string> arguments;  // the program and its options, from the "$ " line
    std::string input;
    std::string output;
};

const char* const QUESTIONS[] = {"Koliko blokova? ",
                                 "Type yes to write over it: ", "Type yes to probe it: "};
const std::string YES_NO = "(yes/no) ";

// A README block as the runs it shows: each starts at a "$ build/sim/mmcread-sim ..." line.
std::vector<transcript> runs_of(const std::vector<std::string>& shown) {
    std::vector<transcript> runs;
    for (const std::string& line : shown) {
        if (line.rfind(PROGRAM_LINE, 0) == 0) {
            transcript t;
            t.arguments.push_back(MMCREAD_SIM);
            std::istringstream words(line.substr(PROGRAM_LINE.size()));
            for (std::string word; words >> word;) {
                t.arguments.push_back(word);
            }
            runs.push_back(t);
            continue;
        }
        if (runs.empty()) {
            ADD_FAILURE() << "a session line before its program's line: " << line;
            return runs;
        }
        transcript& t = runs.back();
        std::size_t asked = 0;  // the length of the question the line starts with
        for (const char* q : QUESTIONS) {
            if (line.rfind(q, 0) == 0) {
                asked = std::strlen(q);
            }
        }
        // A question that names what it would change ends in "(yes/no) ".
        const std::size_t yes_no = line.find(YES_NO);
        if (asked == 0 && yes_no != std::string::npos) {
            asked = yes_no + YES_NO.size();
        }
        if (line.rfind("> ", 0) == 0) {
            t.input += line.substr(2) + "\n";
        } else if (asked != 0) {
            t.output += line.substr(0, asked);
            t.input += line.substr(asked) + "\n";
        } else {
            t.output += line + "\n";
        }
    }
    return runs;
}

// A README line matches the program's when equal, or when the README cuts it short with "...".
bool same_line(const std::string& readme, const std::string& program) {
    if (readme == program) {
        return true;
    }
    const std::size_t cut = readme.size() >= 3 ? readme.size() - 3 : 0;
    return readme.size() >= 3 && readme.compare(cut, 3, "...") == 0 && program.size() > cut &&
           program.compare(0, cut, readme, 0, cut) == 0;
}

// The README's lines match the program's: each as same_line says, a README line of "..." alone
// standing for any number of the program's lines.
bool same_lines(const std::vector<std::string>& readme, std::size_t r,
                const std::vector<std::string>& program, std::size_t p) {
    if (r == readme.size()) {
        return p == program.size();
    }
    if (readme[r] == "...") {
        for (std::size_t skip = p; skip <= program.size(); ++skip) {
            if (same_lines(readme, r + 1, program, skip)) {
                return true;
            }
        }
        return false;
    }
    return p < program.size() && same_line(readme[r], program[p]) &&
           same_lines(readme, r + 1, program, p + 1);
}

std::string file_bytes(const fs::path& path) {
    return harness::read_whole_file(path.string());
}

// Every file at or under path: its path below path ("" for path itself) and its bytes.
std::map<std::string, std::string> files_at(const fs::path& path) {
    std::map<std::string, std::string> files;
    if (fs::is_regular_file(path)) {
        files[""] = file_bytes(path);
        return files;
    }
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(path)) {
        if (e.is_regular_file()) {
            files[fs::relative(e.path(), path).generic_string()] = file_bytes(e.path());
        }
    }
    return files;
}

// The sample's files at or under a path of the card ("" for the root), as files_at gives them.
std::map<std::string, std::string>
sample_files_at(const std::string& source,
                const std::vector<mmcsim::sample_file>& sample = mmcsim::sample_files()) {
    std::map<std::string, std::string> files;
    for (const mmcsim::sample_file& f : sample) {
        if (f.path == source) {
            files[""] = f.content;
        } else if (source.empty()) {
            files[f.path] = f.content;
        } else if (f.path.rfind(source + "/", 0) == 0) {
            files[f.path.substr(source.size() + 1)] = f.content;
        }
    }
    return files;
}

struct readme_case {
    const char* name;
    std::vector<std::string> headings;  // the sections whose sessions run, in order, in one folder
};

const readme_case readme_cases[] = {
    {"the_sample_card", {"## A session on the sample card"}},
    {"the_camera_sample", {"## A session on the camera sample"}},
    {"a_block_of_the_camera", {"## Identifying a card and reading its blocks"}},
    {"an_image_of_the_camera_written_onto_a_card",
     {"## Imaging a whole card", "## Writing a card"}},
    {"files_put_onto_the_camera", {"## Putting files on the card"}},
};

class readme_sessions : public ::testing::TestWithParam<readme_case> {};

// The sessions the README shows on the samples are what the program prints for the lines typed in
// them, and every file they copy off the card (file, copy) holds what the card holds there.
TEST_P(readme_sessions, are_what_the_program_prints) {
    const scratch_folder folder;
    for (const std::string& heading : GetParam().headings) {
        const std::vector<std::string> block = readme_block_after(heading);
        ASSERT_FALSE(block.empty()) << "no block after \"" << heading << "\" in the README";
        ASSERT_EQ(block.front().rfind(PROGRAM_LINE, 0), 0U)
            << heading << ": the block is not a session on the simulated card";
        for (const transcript& shown : runs_of(block)) {
            const harness::program_run run = harness::run_program(
                shown.arguments, shown.input, folder.path().string(), &ENVIRONMENT);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            const std::vector<std::string> readme = lines_of(shown.output),
                                           program = lines_of(run.out);
            EXPECT_TRUE(same_lines(readme, 0, program, 0))
                << heading << "\nthe README shows:\n"
                << shown.output << "\nthe program printed:\n"
                << run.out;
            const bool camera = std::find(shown.arguments.begin(), shown.arguments.end(),
                                          "camera") != shown.arguments.end();
            const std::vector<mmcsim::sample_file> sample =
                camera ? mmcsim::camera_files() : mmcsim::sample_files();

            // file NAME, then the count: the first blocks of the card.
            const std::vector<std::string> typed = lines_of(shown.input);
            const std::vector<std::uint8_t> card =
                camera ? mmcsim::build_camera_card()
                       : mmcsim::build_sample_volume(mmcsim::SAMPLE_SIZE_MIB_DEFAULT);
            for (std::size_t i = 0; i + 1 < typed.size(); ++i) {
                if (typed[i].rfind("file ", 0) == 0) {
                    const std::size_t bytes = std::stoul(typed[i + 1]) * 512;
                    EXPECT_EQ(file_bytes(folder / typed[i].substr(5).c_str()),
                              std::string(card.begin(), card.begin() + bytes))
                        << typed[i];
                }
                // image NAME: the whole card.
                if (typed[i].rfind("image ", 0) == 0) {
                    EXPECT_TRUE(file_bytes(folder / typed[i].substr(6).c_str()) ==
                                std::string(card.begin(), card.end()))
                        << typed[i];
                }
            }
            // Copied N:/SOURCE to "DEST": ...
            const std::regex copied("Copied [0-9]+:/(.*) to \"(.*)\": .*");
            int copies = 0;
            for (const std::string& line : program) {
                std::smatch m;
                if (std::regex_match(line, m, copied)) {
                    ++copies;
                    EXPECT_EQ(files_at(folder / m[2].str().c_str()), sample_files_at(m[1], sample))
                        << line;
                }
            }
            EXPECT_EQ(copies, std::count_if(typed.begin(), typed.end(), [](const std::string& l) {
                          return l.rfind("copy ", 0) == 0;
                      }));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(readme, readme_sessions, ::testing::ValuesIn(readme_cases),
                         harness::case_name());

// One entry of a folder's listing: its date and time, its size or <DIR>, its name.
struct listed {
    std::string when, size, name;
    bool operator==(const listed& o) const {
        return when == o.when && size == o.size && name == o.name;
    }
};

std::ostream& operator<<(std::ostream& out, const listed& e) {
    return out << e.when << " " << e.size << " " << e.name;
}

// ls: "2024-06-01 12:00          1094  README.TXT", a folder's entries ending at its count line.
std::vector<std::vector<listed>> ls_listings(const std::string& output) {
    const std::regex entry("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)  +(<DIR>|\\d+)  (.*)");
    std::vector<std::vector<listed>> listings(1);
    for (const std::string& line : lines_of(output)) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            listings.back().push_back({m[1], m[2], m[3]});
        } else if (line.find(" bytes; ") != std::string::npos) {
            listings.emplace_back();
        }
    }
    listings.pop_back();
    return listings;
}

// mdir: "SHOPPI~1 TXT        87 2024-06-01  12:00  Shopping list.txt", the long name last when
// there is one, else the short name as base and extension.
std::vector<listed> mdir_listing(const std::string& output) {
    const std::regex entry(
        "(.{8}) (.{3}) +(<DIR>|\\d+) +(\\d{4}-\\d\\d-\\d\\d)  (\\d\\d:\\d\\d)(?:  (.*)| ?)");
    std::vector<listed> listing;
    for (const std::string& line : lines_of(output)) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) {
            continue;
        }
        const auto trimmed = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
        const std::string base = trimmed(m[1]), ext = trimmed(m[2]);
        if (base == "." || base == "..") {
            continue;
        }
        const std::string name = m[6].matched ? m[6].str() : base + (ext.empty() ? "" : "." + ext);
        listing.push_back({m[4].str() + " " + m[5].str(), m[3], name});
    }
    return listing;
}

// Every file and folder under path with what mtools and the console copy of it: its bytes (a
// folder's are "<DIR>") and its modification time.
std::map<std::string, std::pair<std::string, long long>> tree_at(const fs::path& path) {
    std::map<std::string, std::pair<std::string, long long>> tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(path)) {
        struct stat st {};
        EXPECT_EQ(stat(e.path().c_str(), &st), 0) << e.path();
        tree[fs::relative(e.path(), path).generic_string()] = {
            e.is_directory() ? "<DIR>" : file_bytes(e.path()), static_cast<long long>(st.st_mtime)};
    }
    return tree;
}

bool have_mtools() {
    const bool found = std::string(MDIR_PROGRAM).find("NOTFOUND") == std::string::npos &&
                       std::string(MCOPY_PROGRAM).find("NOTFOUND") == std::string::npos;
    if (!found && std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        ADD_FAILURE() << "mdir and mcopy (mtools) are missing";
    }
    return found;
}

struct volume_case {
    const char* name;
    int mib;  // 0: the camera sample
};

const volume_case volume_cases[] = {
    {"fat12_1_mib", 1},
    {"fat16_4_mib", mmcsim::SAMPLE_SIZE_MIB_DEFAULT},
    {"fat16_64_mib_of_two_blocks_a_cluster", 64},
    {"camera_fat32_in_an_mbr_partition", 0},
};

class sample_volume_in_mtools : public ::testing::TestWithParam<volume_case> {};

// mdir lists each folder of the sample as ls does (names, sizes, times, in order), and mcopy takes
// off the same tree as copy: the same files and folders, bytes and times, the sample's own.
TEST_P(sample_volume_in_mtools, reads_it_as_the_console_does) {
    if (!have_mtools()) {
        GTEST_SKIP() << "needs mdir and mcopy (mtools)";
    }
    const volume_case& c = GetParam();
    const bool camera = c.mib == 0;
    const scratch_folder folder;
    const std::vector<std::uint8_t> bytes =
        camera ? mmcsim::build_camera_card() : mmcsim::build_sample_volume(c.mib);
    const std::vector<mmcsim::sample_file> sample =
        camera ? mmcsim::camera_files() : mmcsim::sample_files();
    const std::vector<std::string> options =
        camera ? std::vector<std::string>{MMCREAD_SIM, "--sample", "camera"}
               : std::vector<std::string>{MMCREAD_SIM, "--sample-size", std::to_string(c.mib)};
    // mtools reaches the camera's partition at its offset, 1 MiB.
    const std::string image = folder.write("sample.img", bytes) + (camera ? "@@1M" : "");

    std::vector<std::string> folders = {""};
    for (const mmcsim::sample_file& f : sample) {
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
             slash = f.path.find('/', slash + 1)) {
            if (std::find(folders.begin(), folders.end(), f.path.substr(0, slash)) ==
                folders.end()) {
                folders.push_back(f.path.substr(0, slash));
            }
        }
    }
    ASSERT_GE(folders.size(), 4u) << "the sample has nested folders";
    std::string input;
    for (const std::string& f : folders) {
        input += "ls /" + f + "\n";
    }
    input += "copy / console\nexit\n";
    const harness::program_run console =
        harness::run_program(options, input, folder.path().string(), &ENVIRONMENT);
    ASSERT_EQ(console.status, 0) << console.err;
    const std::vector<std::vector<listed>> ls = ls_listings(console.out);
    ASSERT_EQ(ls.size(), folders.size()) << console.out;

    for (std::size_t i = 0; i < folders.size(); ++i) {
        const harness::program_run mdir = harness::run_program(
            {MDIR_PROGRAM, "-i", image, "::/" + folders[i]}, "", ".", &ENVIRONMENT);
        EXPECT_EQ(mdir.status, 0) << mdir.err;
        EXPECT_EQ(mdir_listing(mdir.out), ls[i]) << "folder /" << folders[i] << ":\n" << mdir.out;
    }

    fs::create_directory(folder / "mtools");
    const harness::program_run mcopy = harness::run_program(
        {MCOPY_PROGRAM, "-s", "-m", "-i", image, "::/*", (folder / "mtools").string() + "/"}, "",
        ".", &ENVIRONMENT);
    EXPECT_EQ(mcopy.status, 0) << mcopy.err;
    EXPECT_EQ(tree_at(folder / "console"), tree_at(folder / "mtools"));
    EXPECT_EQ(files_at(folder / "console"), sample_files_at("", sample));
}

// The camera sample is what a camera leaves: an SDHC card, an MBR with one FAT32 partition, and a
// volume fsck.fat finds nothing wrong with.
TEST(camera_sample, is_an_sdhc_card_with_a_fat32_partition_fsck_passes) {
    const harness::program_run run =
        harness::run_program({MMCREAD_SIM, "--sample", "camera"}, "info\nparts\nexit\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Card: SDHC/SDXC\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Partition table: MBR.\n  1  first block 2048, 81920 blocks, 40.0 MiB, "
                           "type 0x0C W95 FAT32 (LBA), FAT32 \"EOS_DIGITAL\"\n"),
              std::string::npos)
        << run.out;
    const std::string fsck = FSCK_FAT_PROGRAM;
    if (fsck.find("NOTFOUND") != std::string::npos) {
        if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
            ADD_FAILURE() << "fsck.fat (dosfstools) is missing";
        }
        GTEST_SKIP() << "needs fsck.fat (dosfstools)";
    }
    const std::vector<std::uint8_t> card = mmcsim::build_camera_card();
    const scratch_folder folder;
    const std::string partition = folder.write(
        "partition.img", std::vector<std::uint8_t>(card.begin() + 2048 * 512, card.end()));
    const harness::program_run checked = harness::run_program({fsck, "-n", "-v", partition}, "");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("2 FATs, 32 bit entries"), std::string::npos) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(sample_card, sample_volume_in_mtools, ::testing::ValuesIn(volume_cases),
                         harness::case_name());

}  // namespace
