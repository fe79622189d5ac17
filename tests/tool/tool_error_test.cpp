// Every bad input or output: one line on standard error naming the problem,
// a non-zero status, and no output file, finished or partial, left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tool_test_support.h"

namespace kalmix::tool::test {
namespace {

// Each case runs once in a scratch directory of its own. The run must exit with the given status
// and print a single error line that contains every string in mentions. Status 2 is used for the
// mistakes in the command line itself: a codec that is unknown or not for video, an output that is
// the input, and a value out of range. Status 1 is used for inputs and outputs that cannot be read
// or written.
struct ErrorCase {
    const char* name;
    std::function<void(ScratchDir&)> prepare;  // makes the input files
    std::vector<std::string> args;             // "@x" stands for the scratch path of x
    const char* stdinFile;                     // or null
    int status;
    std::vector<std::string> mentions;
};

TEST(Errors, EachFailsWithOneLineAndLeavesNoOutput) {
    // A 64x48 clip of 3 frames, matching the "64x48" passed to --raw and the "after 3 frames" that
    // the ragged cases expect.
    const Bytes clip = makeClip(64, 48, 3, 9);
    const auto rawInput = [&clip](ScratchDir& d) { writeFile(d / "in.raw", clip); };
    const auto mkvInput = [&clip](ScratchDir& d) { writeMkv(d / "in.mkv", clip, 64, 48, {1, 25}, {25, 1}); };
    // Adds 1000 bytes of value 1 after the three frames, so the tool reads 3 whole frames and
    // reports exactly 1000 bytes left over.
    const auto ragged = [&clip](ScratchDir& d) {
        Bytes bytes = clip;
        bytes.resize(bytes.size() + 1000, 1);
        writeFile(d / "in.raw", bytes);
    };
    const std::vector<ErrorCase> cases = {
        {"missing input", [](ScratchDir&) {}, {"@nothere.mkv", "-o", "@out.mkv"}, nullptr, 1,
         {"cannot read input", "nothere.mkv", "No such file"}},
        {"missing raw input", [](ScratchDir&) {}, {"--raw", "64x48", "@nothere.raw", "-o", "@out.raw"}, nullptr, 1,
         {"cannot read input", "nothere.raw"}},
        {"directory as input", [](ScratchDir& d) { std::filesystem::create_directory(d / "sub"); },
         {"@sub", "-o", "@out.mkv"}, nullptr, 1, {"cannot read input", "directory"}},
        {"not a video file", [](ScratchDir& d) { writeFile(d / "junk.mkv", Bytes(5000, 0x5a)); },
         {"@junk.mkv", "-o", "@out.mkv"}, nullptr, 1, {"cannot read input", "junk.mkv"}},
        {"no video stream",
         [](ScratchDir& d) {
             // A valid WAV file: sound only.
             Bytes wav = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                          0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0};
             // The header declares 8 data bytes and a RIFF size of 44, which is 36 + 8. Adding the
             // 8 zero bytes makes the file agree with both sizes, so it is a well-formed file that
             // is simply without video.
             wav.resize(wav.size() + 8, 0);
             writeFile(d / "sound.wav", wav);
         },
         {"@sound.wav", "-o", "@out.mkv"}, nullptr, 1, {"sound.wav", "no video stream"}},
        {"raw file not whole frames", ragged, {"--raw", "64x48", "@in.raw", "-o", "@out.raw"}, nullptr, 1,
         {"not a whole number", "1000 bytes left over after 3 frames", "--allow-partial"}},
        {"raw pipe not whole frames", ragged, {"--raw", "64x48", "-", "-o", "@out.raw"}, "in.raw", 1,
         {"not a whole number", "1000 bytes left over after 3 frames"}},
        {"output directory missing", mkvInput, {"@in.mkv", "-o", "@no/such/dir/out.mkv"}, nullptr, 1,
         {"cannot write output", "out.mkv"}},
        {"raw output directory missing", rawInput, {"--raw", "64x48", "@in.raw", "-o", "@no/out.raw"}, nullptr, 1,
         {"cannot write output", "out.raw"}},
        {"codec that cannot take the picture", mkvInput, {"@in.mkv", "-o", "@out.avi", "--codec", "h261"}, nullptr, 1,
         {"h261", "cannot encode", "64x48"}},
        {"codec that is not for video", mkvInput, {"@in.mkv", "-o", "@out.mkv", "--codec", "pcm_s16le"}, nullptr, 2,
         {"--codec", "pcm_s16le", "video"}},
        {"unknown codec", mkvInput, {"@in.mkv", "-o", "@out.mkv", "--codec", "nosuchcodec"}, nullptr, 2,
         {"--codec", "nosuchcodec"}},
        // FFmpeg's reason in two lines, both kept in the one.
        {"raw RGB in Matroska", mkvInput, {"@in.mkv", "-o", "@out.mkv", "-c:v", "rawvideo"}, nullptr, 1,
         {"Matroska", "AVI or NUT or", "allow_raw_vfw"}},
        {"container without video", mkvInput, {"@in.mkv", "-o", "@out.wav"}, nullptr, 1, {"out.wav", "cannot hold video"}},
        {"unknown container", mkvInput, {"@in.mkv", "-o", "@out.nosuchext"}, nullptr, 1, {"out.nosuchext", "container"}},
        {"output is the input", mkvInput, {"@in.mkv", "-o", "@in.mkv"}, nullptr, 2, {"is the input"}},
        {"module missing", mkvInput, {"@in.mkv", "-o", "@out.mkv", "--module", "@Nothing.PRM"}, nullptr, 1,
         {"cannot load module", "Nothing.PRM"}},
        {"value out of range", mkvInput, {"@in.mkv", "-o", "@out.mkv", "--transition-frames", "9"}, nullptr, 2,
         {"--transition-frames", "0..7"}},
    };
    // The state directory is reset once for the whole table, not before each case.
    freshStateDirectory();
    for (const ErrorCase& c : cases) {
        // Tags any failure below with the case's name.
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's files out of another case's listing.
        ScratchDir dir;
        c.prepare(dir);
        // Taken after prepare, so only files the run itself creates show up as a difference.
        const std::vector<std::string> before = dir.list();
        std::vector<std::string> args;
        // rfind('@', 0) == 0 tests for the prefix. For example, "@no/such/dir/out.mkv" becomes dir
        // / "no/such/dir/out.mkv", while "-o" and "64x48" pass through unchanged.
        for (const std::string& a : c.args) args.push_back(a.rfind('@', 0) == 0 ? dir / a.substr(1) : a);
        // A named stdin file is looked up in the scratch directory; without one, an empty path is
        // passed.
        const RunResult run = runKalmix(args, c.stdinFile != nullptr ? dir / c.stdinFile : "");
        EXPECT_EQ(run.status, c.status);
        // ASSERT ends the whole test here, so the cases after one that prints several lines are
        // not run.
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("kalmix: ", 0), 0u) << run.err;
        for (const std::string& word : c.mentions) EXPECT_NE(run.err.find(word), std::string::npos) << run.err;
        // Comparing whole listings catches a finished output as well as a partial one, whatever
        // its name.
        EXPECT_EQ(dir.list(), before) << "left output behind";
        EXPECT_EQ(run.out, "");
    }
}

// FFmpeg writes some remarks in pieces; each comes out as one whole line.
TEST(Errors, FfmpegsRemarksComeInWholeLines) {
    ScratchDir dir;
    Bytes frames = makeClip(8, 8, 2, 1);
    // Ten extra bytes after two whole 8x8 frames leave a final packet that is shorter than a
    // frame.
    frames.resize(frames.size() + 10, 1);  // a packet cut short: "Packet corrupt (...)" then "."
    writeFile(dir / "in.raw", frames);
    freshStateDirectory();
    const RunResult run = runKalmix({"-f", "rawvideo", "-video_size", "8x8", "-pixel_format", "bgra", "-i",
                                     dir / "in.raw", "-o", dir / "out.mkv"});
    // The short packet is tolerated: the run still succeeds.
    ASSERT_EQ(run.status, 0) << run.err;
    bool corrupt = false;
    for (const std::string& line : run.errLines()) {
        // If the closing "." had been printed as its own piece, it would appear after the
        // component's bracketed tag.
        EXPECT_EQ(line.find("] ."), std::string::npos) << line;
        // Only a line that holds both the remark and its final period counts.
        corrupt |= line.find("Packet corrupt") != std::string::npos && line.back() == '.';
    }
    EXPECT_TRUE(corrupt) << run.err;
}

// FFmpeg's side is a library of its own, loaded only by runs that read or
// write through it. With it missing or foreign, those runs fail in one line
// and leave nothing; raw and MD5 runs, --help and --version never load it.
TEST(Errors, FfmpegSideLoadedOnlyWhereNeededAndRefusedWhenForeign) {
    const Bytes clip = makeClip(32, 32, 2, 3);
    ScratchDir dir;
    writeFile(dir / "in.raw", clip);
    writeMkv(dir / "in.mkv", clip, 32, 32, {1, 25}, {25, 1});
    // The runs below share this state directory; none of them reset it.
    freshStateDirectory();
    // path is put into KALMIX_FFMPEG_LIBRARY, and complaint is the text expected in the single
    // error line.
    struct Library {
        const char* path;
        const char* complaint;
    };
    // libm is a real library, but not kalmix's.
    for (const Library& library : {Library{"/nonexistent/kalmix-ffmpeg.so", "cannot load the FFmpeg support library"},
                                   Library{"libm.so.6", "is not the FFmpeg support library"}}) {
        SCOPED_TRACE(library.path);
        ::setenv("KALMIX_FFMPEG_LIBRARY", library.path, 1);
        // Taken before the raw runs, so the raw output must be removed before the final
        // comparison.
        const std::vector<std::string> before = dir.list();
        // None of these runs need FFmpeg, so they must succeed with a missing library and with a
        // foreign one. "-o -" sends the MD5 to standard output.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--help"},
                 {"--version"},
                 {"--raw", "32x32", dir / "in.raw", "-o", dir / "out.raw"},
                 {"--raw", "32x32", dir / "in.raw", "--md5", "-o", "-"}}) {
            const RunResult run = runKalmix(args);
            EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
        }
        // Removing out.raw, written by the third run, makes the final listing comparable to the
        // one taken before the runs.
        std::filesystem::remove(dir / "out.raw");
        // Each of these needs FFmpeg: a plain file run, one with -f matroska, and the demo
        // subcommand writing into dir / "demo".
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {dir / "in.mkv", "-o", dir / "out.mkv"},
                 {dir / "in.mkv", "-f", "matroska", "-o", dir / "out.mkv"},
                 {"demo", dir / "demo"}}) {
            const RunResult run = runKalmix(args);
            EXPECT_EQ(run.status, 1) << args[0];
            ASSERT_EQ(run.errLines().size(), 1u) << run.err;
            EXPECT_EQ(run.err.rfind("kalmix: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(library.complaint), std::string::npos) << run.err;
        }
        // The demo directory must not have been created either.
        EXPECT_EQ(dir.list(), before) << "left output behind";
        ::unsetenv("KALMIX_FFMPEG_LIBRARY");
    }
}

}  // namespace
}  // namespace kalmix::tool::test
