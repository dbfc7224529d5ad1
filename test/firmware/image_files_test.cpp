/*
 * Checks the search that picks an image file by name prefix from the working folder and the
 * folders below it. ListFiles walks the tree through a DirectorySearch and FindImageFile chooses
 * from such a listing, so the order of the walk decides which file wins. Cases that depend on
 * order or on a failing listing install a ScriptedSearch; the others create real files and links.
 * The search starts at ".", so each case must enter its own folder first.
 */
#include "src/firmware/image_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Each case works in its own temporary working folder.
class ImageFilesTest : public ::testing::Test {
protected:
    void SetUp() override { dir_.Enter(); }
    // The scripted search is a local of the case that installed it, so a pointer left behind would
    // dangle in the next case.
    void TearDown() override { InstallDirectorySearch(nullptr); }
    static void Touch(const std::string& path) {
        // A bare file name has an empty parent path, which is replaced by "." so that there is a
        // folder to create.
        fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
        std::ofstream(path) << "x";
    }
    // Fills the name with a marker first, so a result of "untouched" means FindImageFile found
    // nothing and did not write to the buffer.
    static std::string Find(const char* prefix) {
        char name[kImageNameSize];
        std::strcpy(name, "untouched");
        FindImageFile(prefix, name);
        return name;
    }

    support::TempFolder dir_{"image_files"};
};

// A directory search that hands out a scripted tree, in the script's order.
class ScriptedSearch : public DirectorySearch {
public:
    std::map<std::string, std::vector<DirectoryEntry>> tree;
    std::map<std::string, size_t> failAfter;  // the listing breaks off after this many entries
    std::vector<std::string> listed;

    // An unknown path fails with no entries. A path in failAfter delivers its first entries and
    // then fails, like a read error midway; the count must not exceed the entries scripted for it.
    bool List(const std::string& path, std::vector<DirectoryEntry>* entries) override {
        listed.push_back(path);
        auto it = tree.find(path);
        if (it == tree.end()) return false;
        auto fail = failAfter.find(path);
        size_t n = fail == failAfter.end() ? it->second.size() : fail->second;
        entries->insert(entries->end(), it->second.begin(), it->second.begin() + static_cast<long>(n));
        return fail == failAfter.end();
    }
};

TEST_F(ImageFilesTest, ListsWorkingFolderFirstThenFoldersLastFoundFirstDepthFirst) {
    ScriptedSearch search;
    // "." and ".." must be skipped: entering them would ask for paths the tree lacks, and the
    // listing would fail. The files z and a come first, then B, found after A, then A and its
    // subfolder deep.
    search.tree["."] = {{".", true}, {"..", true}, {"z", false}, {"A", true}, {"a", false}, {"B", true}};
    search.tree["./A"] = {{"a1", false}, {"deep", true}};
    search.tree["./A/deep"] = {{"d1", false}};
    search.tree["./B"] = {{"b1", false}, {"b2", false}};
    InstallDirectorySearch(&search);
    // The old entry must be gone afterwards: the listing replaces the vector's contents.
    std::vector<std::string> files{"stale"};
    ASSERT_TRUE(ListFiles(".", "*", &files));
    EXPECT_EQ(files, (std::vector<std::string>{"./z", "./a", "./B/b1", "./B/b2", "./A/a1", "./A/deep/d1"}));
}

TEST_F(ImageFilesTest, TheFirstInListingOrderWinsWhateverItsVersion) {
    ScriptedSearch search;
    search.tree["."] = {{"M5firmware_1_10.bin", false}, {"M5firmware_1_20.bin", false}, {"M5firmware_0_90.bin", false}};
    InstallDirectorySearch(&search);
    EXPECT_EQ(Find("M5firmware_"), "M5firmware_1_10.bin");
}

TEST_F(ImageFilesTest, ListingFollowsTheFileSystemsOwnOrder) {
    // 101 is prime, so the 40 names are distinct, and they are created out of numeric order: f0,
    // f41, f82, f22 and so on. A listing that sorted would be likely to differ from readdir.
    for (int i = 0; i < 40; ++i) Touch("f" + std::to_string((i * 7919) % 101));
    std::vector<std::string> raw;
    DIR* dir = opendir(".");
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") raw.push_back("./" + name);
    }
    closedir(dir);
    std::vector<std::string> files;
    ASSERT_TRUE(ListFiles(".", "*", &files));
    EXPECT_EQ(files, raw);
}

TEST_F(ImageFilesTest, AFileOfTheWorkingFolderWinsOverAnyInAFolder) {
    // This path matches the prefix too, through its folder, yet loses because files of the working
    // folder are listed first.
    Touch("M5firmware_/M5firmware_a.bin");
    Touch("sub/M5firmware_b.bin");
    Touch("M5firmware_z.bin");
    EXPECT_EQ(Find("M5firmware_"), "M5firmware_z.bin");
}

// The prefix is compared with the start of the path seen from the working folder.
// "release/M5firmware_a.bin" therefore fails, while any file below a folder called M5firmware_1_30
// matches, even a readme.
TEST_F(ImageFilesTest, InAFolderOnlyTheFoldersNameCounts) {
    Touch("release/M5firmware_a.bin");
    EXPECT_EQ(Find("M5firmware_"), "untouched");
    Touch("M5firmware_1_30/readme.txt");
    EXPECT_EQ(Find("M5firmware_"), "M5firmware_1_30/readme.txt");
    std::ifstream found(Find("M5firmware_"));
    EXPECT_TRUE(found.good());  // the name opens from the working folder
}

TEST_F(ImageFilesTest, FoldersAreNeverCandidates) {
    fs::create_directories("M5firmware_empty");
    fs::create_directories("PackedWebPages/inner");
    EXPECT_EQ(Find("M5firmware_"), "untouched");
    EXPECT_EQ(Find("PackedWebPages"), "untouched");
}

// One folder that fails spoils the whole search: M5firmware_a.bin was already listed, but it is
// not returned unless every folder could be read to its end.
TEST_F(ImageFilesTest, AFolderThatCannotBeListedMeansNothingIsFound) {
    ScriptedSearch search;
    search.tree["."] = {{"M5firmware_a.bin", false}, {"broken", true}};
    InstallDirectorySearch(&search);  // "./broken" is not in the tree: its listing cannot start
    std::vector<std::string> files;
    EXPECT_FALSE(ListFiles(".", "*", &files));
    EXPECT_EQ(Find("M5firmware_"), "untouched");

    search.tree["./broken"] = {{"x", false}, {"y", false}};
    EXPECT_EQ(Find("M5firmware_"), "M5firmware_a.bin");
    search.failAfter["./broken"] = 1;  // the listing breaks off midway
    EXPECT_EQ(Find("M5firmware_"), "untouched");
}

TEST_F(ImageFilesTest, DanglingAndLoopingLinksNeitherStopNorHangTheSearch) {
    Touch("M5firmware_a.bin");
    fs::create_directories("sub");
    fs::create_symlink("nowhere", "sub/dangling");
    fs::create_symlink("loop", "sub/loop");
    // The link leads back to the working folder, so a walk without that rule would go down
    // sub/up/sub/up and on.
    fs::create_directory_symlink("..", "sub/up");  // a folder reached twice is entered once
    std::vector<std::string> files;
    ASSERT_TRUE(ListFiles(".", "*", &files));
    // A link whose target is missing is still listed, as a file.
    EXPECT_EQ(std::count(files.begin(), files.end(), "./sub/dangling"), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), "./M5firmware_a.bin"), 1);
    EXPECT_EQ(Find("M5firmware_"), "M5firmware_a.bin");
}

TEST_F(ImageFilesTest, PathsOf128CharactersOrMoreArePassedOver) {
    // "./" + folder + "/" + "M5firmware_x": the folder's length sets the path's length.
    auto pathOfLength = [](size_t length) {
        std::string file = "M5firmware_x";
        // The 3 stands for "./" and the second slash. For 128 the folder gets 128 - 3 - 12 = 113
        // letters.
        return std::string(length - 3 - file.size(), 'd') + "/" + file;
    };
    std::string longPath = pathOfLength(128);
    Touch(longPath);
    EXPECT_EQ(Find("d"), "untouched");
    std::string fits = pathOfLength(127);
    Touch(fits);
    EXPECT_EQ(Find("d"), fits);
    // The limit counts the leading "./", which the returned name lacks: 127 - 2 = 125.
    EXPECT_EQ(fits.size(), 125u);
}

TEST_F(ImageFilesTest, APathThatDoesNotBeginWithALetterOrDigitIsPassedOver) {
    Touch(".M5firmware_a.bin.swp");  // would be handed back as a name that does not open
    Touch("__/M5firmware_b.bin");
    EXPECT_EQ(Find("M5firmware_"), "untouched");
    // In ASCII these characters lie between the digits and the capital letters, while '.' and '_'
    // fall outside that range.
    Touch("@M5firmware_c.bin");  // ':' to '@' start a candidate
    EXPECT_EQ(Find("@M5"), "@M5firmware_c.bin");
}

TEST_F(ImageFilesTest, ThePrefixIsCaseSensitiveAndNothingFoundLeavesTheNameAlone) {
    Touch("m5firmware_a.bin");
    EXPECT_EQ(Find("M5firmware_"), "untouched");
    EXPECT_EQ(Find("m5firmware_"), "m5firmware_a.bin");
}

}  // namespace
