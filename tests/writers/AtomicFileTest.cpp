// Output files are whole or absent, and an old file survives a failed write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "writers/AtomicFile.h"

namespace fernfall::writers {
namespace {

namespace fs = std::filesystem;

// Runs WriteFileAtomically and WriteFilesAtomically against real files and checks what is left on
// disk. Each test gets an empty folder of its own, puts old files in it where it needs them, and
// passes in small producers that write text, report an error or throw. Read then shows whether a
// file holds the old or the new bytes, and Entries whether anything besides the expected files was
// left behind. The last tests cover symbolic links, a device, and the descriptor a producer can
// ask for while it runs.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture running at the same time
        // do not clear each other's files.
        folder_ = fs::temp_directory_path() /
                  ("atomic-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and its leftovers would upset the counts
        // from Entries.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts every name in the folder, hidden ones included, so a temporary left behind shows up
    // as one entry too many.
    size_t Entries() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
};

TEST_F(AtomicFileTest, ReplacesTheFileWithWhatWasWritten) {
    const fs::path file = folder_ / "out.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
    // "old" is on disk before the write under test begins.
    std::ofstream(file) << "old";
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(
        file, [](std::ostream& out, std::string*) { return static_cast<bool>(out << "new text"); },
        &error))
        << error;
    EXPECT_EQ(Read(file), "new text");
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, FailureLeavesTheOldFileAndNothingElse) {
    const fs::path file = folder_ / "out.txt";
    std::ofstream(file) << "old";
    using Produce = std::function<bool(std::ostream&, std::string*)>;
    // Both producers fail after writing "half", one by returning false with a message and one by
    // throwing. Both messages contain "the producer", so the loop can check either with the same
    // search.
    const Produce failures[] = {
        [](std::ostream& out, std::string* e) {
            out << "half";
            *e = "the producer gave up";
            return false;
        },
        [](std::ostream& out, std::string*) -> bool {
            out << "half";
            throw std::runtime_error("the producer threw");
        },
    };
    for (const Produce& produce : failures) {
        std::string error;
        EXPECT_FALSE(WriteFileAtomically(file, produce, &error));
        EXPECT_NE(error.find("the producer"), std::string::npos) << error;
        // The error has to name the file as well as carry the producer's own reason.
        EXPECT_NE(error.find("out.txt"), std::string::npos) << error;
        EXPECT_EQ(Read(file), "old");
        EXPECT_EQ(Entries(), 1u);
    }
    // A new file is not created at all.
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(folder_ / "new.txt", failures[0], &error));
    EXPECT_FALSE(fs::exists(folder_ / "new.txt"));
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, RefusesPlacesItCannotWrite) {
    const auto produce = [](std::ostream& out, std::string*) {
        return static_cast<bool>(out << "x");
    };
    // The first place has no parent folder, and the second is itself an existing directory.
    const fs::path places[] = {folder_ / "no-such-folder" / "out.txt", folder_};
    for (const fs::path& place : places) {
        std::string error;
        EXPECT_FALSE(WriteFileAtomically(place, produce, &error)) << place;
        EXPECT_FALSE(error.empty());
    }
    // Zero also shows that the missing parent folder was not created along the way.
    EXPECT_EQ(Entries(), 0u);
}

// Files written as one: a failure in the last leaves the first as it was.
TEST_F(AtomicFileTest, ASetIsReplacedWholeOrNotAtAll) {
    const fs::path text = folder_ / "scene.gltf", buffer = folder_ / "scene.bin";
    std::ofstream(text) << "old text";
    std::ofstream(buffer) << "old buffer";
    const auto writes = [](const char* what) {
        return [what](std::ostream& out, std::string*) { return static_cast<bool>(out << what); };
    };
    std::string error;
    // The buffer comes first and its producer succeeds, so the failure of the second must also
    // discard the first. The comma expression sets the message and then yields false.
    EXPECT_FALSE(WriteFilesAtomically(
        {{buffer, writes("new buffer")},
         {text, [](std::ostream&, std::string* e) { return *e = "disk full", false; }}},
        &error));
    EXPECT_NE(error.find("disk full"), std::string::npos) << error;
    EXPECT_EQ(Read(buffer), "old buffer");
    EXPECT_EQ(Read(text), "old text");
    EXPECT_EQ(Entries(), 2u);
    ASSERT_TRUE(
        WriteFilesAtomically({{buffer, writes("new buffer")}, {text, writes("new text")}}, &error))
        << error;
    EXPECT_EQ(Read(buffer), "new buffer");
    EXPECT_EQ(Read(text), "new text");
    EXPECT_EQ(Entries(), 2u);
}

// A link's target is replaced and keeps its mode; a device is written into
// and stays a device.
TEST_F(AtomicFileTest, LinksAreFollowedAndDevicesWrittenInto) {
    const fs::path target = folder_ / "target.txt", link = folder_ / "link.txt";
    std::ofstream(target) << "old";
    // 0604 is an unlikely default: under the common umask of 022 a new file gets 0644, so a
    // replacement that did not copy the mode would be noticed.
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    // The link's text is relative, so it resolves against the link's own folder and not the
    // working directory.
    fs::create_symlink("target.txt", link);
    const auto produce = [](std::ostream& out, std::string*) {
        return static_cast<bool>(out << "new");
    };
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(link, produce, &error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(target), "new");
    struct stat kept {};
    ASSERT_EQ(stat(target.c_str(), &kept), 0);
    // The mask drops the file type bits from st_mode and leaves the permission, set-id and sticky
    // bits.
    EXPECT_EQ(kept.st_mode & 07777, 0604u);
    EXPECT_EQ(Entries(), 2u);

    ASSERT_TRUE(WriteFileAtomically("/dev/null", produce, &error)) << error;
    struct stat null {};
    // lstat does not follow links, so it reports on the entry at this path itself.
    ASSERT_EQ(lstat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
}

// While it writes a temporary, a writer is shown that file's descriptor,
// and none once done, nor while writing a device in place.
TEST_F(AtomicFileTest, AWriterIsShownTheDescriptorOfTheFileItWrites) {
    struct Case {
        fs::path path;
        bool staged;
    };
    for (const Case& c : {Case{folder_ / "out.txt", true}, Case{"/dev/null", false}}) {
        SCOPED_TRACE(c.path.string());
        struct stat shown {};
        // -2 is neither a descriptor nor the -1 that means none, so a producer that was never
        // called fails the checks in both cases.
        int descriptor = -2;
        const auto produce = [&](std::ostream& out, std::string*) {
            descriptor = StagedDescriptor();
            // The identity has to be taken here, while the descriptor is still open.
            if (descriptor >= 0 && fstat(descriptor, &shown) != 0) return false;
            return static_cast<bool>(out << "text");
        };
        std::string error;
        ASSERT_TRUE(WriteFileAtomically(c.path, produce, &error)) << error;
        EXPECT_EQ(StagedDescriptor(), -1);
        if (!c.staged) {
            EXPECT_EQ(descriptor, -1);
            continue;
        }
        ASSERT_GE(descriptor, 0);
        struct stat written {};
        ASSERT_EQ(stat(c.path.c_str(), &written), 0);
        // An inode number is unique only within its device, so both must match to prove that the
        // file the producer saw is the one now at the path.
        EXPECT_EQ(shown.st_ino, written.st_ino);
        EXPECT_EQ(shown.st_dev, written.st_dev);
    }
}

}  // namespace
}  // namespace fernfall::writers
