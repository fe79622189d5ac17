// Image sequences out: every picture reaches its name or none does, whatever
// number the muxer starts from, and a picture never replaces a file that
// nobody agreed to replace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tool_test_support.h"
#include "tools/kalmix/output_sequence.h"

namespace kalmix::tool::test {
namespace {

class SequenceOut : public ::testing::Test {
protected:
    void SetUp() override {
        ClipRecipe recipe;
        recipe.frames = 3;
        writeClip(dir / "in.mkv", recipe);
    }
    RunResult run(std::vector<std::string> args) {
        freshStateDirectory();
        return runKalmix(args);
    }
    // The names in the scratch directory but the input, the hidden ones included.
    std::vector<std::string> made() const {
        std::vector<std::string> names = dir.list();
        std::erase(names, "in.mkv");
        return names;
    }
    ScratchDir dir;
    const Bytes keep = Bytes(10, 'k');
};

TEST_F(SequenceOut, PicturesAreNumberedFromTheMuxersStartNumber) {
    const RunResult fifth = run({dir / "in.mkv", "-o", dir / "g%03d.png", "-opt", "start_number=5"});
    ASSERT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_EQ(made(), (std::vector<std::string>{"g005.png", "g006.png", "g007.png"}));

    // The first picture's name is the one asked about: with start_number 5 a
    // g005.png there is not replaced without -y.
    writeFile(dir / "h005.png", keep);
    const RunResult refused = run({dir / "in.mkv", "-o", dir / "h%03d.png", "-opt", "start_number=5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("h005.png"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(dir / "h005.png"), keep);
}

TEST_F(SequenceOut, APictureThatCannotTakeItsNameLeavesNoneOfThem) {
    std::filesystem::create_directory(dir / "f0002.png");
    const RunResult blocked = run({dir / "in.mkv", "-o", dir / "f%04d.png", "-y"});
    EXPECT_EQ(blocked.status, 1);
    ASSERT_EQ(blocked.errLines().size(), 1u) << blocked.err;
    EXPECT_NE(blocked.err.find("f0002.png"), std::string::npos) << blocked.err;
    EXPECT_EQ(made(), std::vector<std::string>{"f0002.png"});
}

TEST_F(SequenceOut, ALaterNameTakenIsReplacedOnlyWithPermission) {
    // The first picture's name is free, so nobody was asked; f0003.png is
    // someone's file and stays, and no picture of the run is left.
    writeFile(dir / "f0003.png", keep);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"-n"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = {dir / "in.mkv", "-o", dir / "f%04d.png"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult refused = run(args);
        EXPECT_EQ(refused.status, 1);
        ASSERT_EQ(refused.errLines().size(), 1u) << refused.err;
        EXPECT_NE(refused.err.find("f0003.png"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("-y"), std::string::npos) << refused.err;
        EXPECT_EQ(made(), std::vector<std::string>{"f0003.png"});
        EXPECT_EQ(readFile(dir / "f0003.png"), keep);
    }
    const RunResult replaced = run({dir / "in.mkv", "-o", dir / "f%04d.png", "-y"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(made(), (std::vector<std::string>{"f0001.png", "f0002.png", "f0003.png"}));
    EXPECT_NE(readFile(dir / "f0003.png"), keep);
}

TEST_F(SequenceOut, ThePicturesReadAreNotThePicturesWritten) {
    ASSERT_EQ(run({dir / "in.mkv", "-o", dir / "f%04d.png"}).status, 0);
    const Bytes first = readFile(dir / "f0001.png");
    for (const std::string& pattern : {dir / "f%04d.png", dir.path().string() + "/./f%04d.png"}) {
        const RunResult same = run({dir / "f%04d.png", "-o", pattern, "-y"});
        EXPECT_EQ(same.status, 2) << same.err;
        EXPECT_NE(same.err.find("input's pictures"), std::string::npos) << same.err;
    }
    EXPECT_EQ(readFile(dir / "f0001.png"), first);
    EXPECT_EQ(run({dir / "f%04d.png", "-o", dir / "g%04d.png"}).status, 0);
}

TEST_F(SequenceOut, APercentInTheNameOfAVideoFileIsNoPattern) {
    // Only pictures are numbered: take%d.mkv is one file, and it is that
    // file that is asked about, not take1.mkv.
    writeFile(dir / "take%d.mkv", keep);
    const RunResult refused = run({dir / "in.mkv", "-o", dir / "take%d.mkv", "-n"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(readFile(dir / "take%d.mkv"), keep);

    writeFile(dir / "take1.mkv", keep);
    const RunResult written = run({dir / "in.mkv", "-o", dir / "take%d.mkv", "-y"});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(decodeFile(dir / "take%d.mkv").count, 3);
    EXPECT_EQ(readFile(dir / "take1.mkv"), keep);
}

TEST(TempSequenceFiles, WhateverTheirNumbersNoneSurviveADrop) {
    ScratchDir dir;
    {
        TempSequence dropped(dir / "p%03d.png", false);
        for (const int n : {0, 5, 6, 1000}) writeFile(sequenceName(dropped.tempPattern(), n), Bytes(3, 1));
    }
    EXPECT_TRUE(dir.list().empty());
    {
        // The signal handler's way: no allocation, the same result.
        TempSequence interrupted(dir / "p%03d.png", false);
        for (const int n : {7, 9}) writeFile(sequenceName(interrupted.tempPattern(), n), Bytes(3, 1));
        removeTempSequencesNow();
        EXPECT_TRUE(dir.list().empty());
    }
}

}  // namespace
}  // namespace kalmix::tool::test
