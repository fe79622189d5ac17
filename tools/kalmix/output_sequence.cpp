// Temporary image sequences and their rename into place.
#include "tools/kalmix/output_sequence.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/kalmix/output_file.h"
#include "tools/kalmix/video_io.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kalmix::tool {
namespace {

constexpr std::size_t PATH_CAPACITY = 4096;

// The private directory of the sequence in flight, kept as a fixed C string
// so that a signal handler can empty it without allocating.
std::array<char, PATH_CAPACITY> liveDirectory{};

void keep(std::array<char, PATH_CAPACITY>& slot, const std::string& text) {
    slot[0] = '\0';
    if (text.size() < PATH_CAPACITY) std::memcpy(slot.data(), text.c_str(), text.size() + 1);
}

// Calls f(name) for each entry of an open directory but . and .., through
// the system call itself: no allocation, so a signal handler may use it.
template <typename F>
void forEachEntry(int dir, F f) {
    alignas(8) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) f(name);
            at += entry->d_reclen;
        }
    }
}

// Removes every file in the directory and the directory itself.
void removeDirectory(const char* path) noexcept {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // Listed again after each round: removing entries while they are
        // listed may skip some.
        for (bool removed = true; removed;) {
            removed = false;
            ::lseek(dir, 0, SEEK_SET);
            forEachEntry(dir, [&](const char* name) { removed |= ::unlinkat(dir, name, 0) == 0; });
        }
        ::close(dir);
    }
    ::rmdir(path);
}

std::vector<std::string> namesIn(const std::string& path) {
    std::vector<std::string> names;
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return names;
    forEachEntry(dir, [&](const char* name) { names.emplace_back(name); });
    ::close(dir);
    std::ranges::sort(names);
    return names;
}

[[noreturn]] void failWrite(const std::string& path, int error) {
    throw ToolError("cannot write output '" + path + "': " + std::strerror(error));
}

}  // namespace

bool isSequencePattern(const std::string& path) { return av_filename_number_test(path.c_str()) != 0; }

std::string sequenceName(const std::string& pattern, int n) {
    char name[PATH_CAPACITY];
    if (av_get_frame_filename(name, sizeof name, pattern.c_str(), n) < 0) return pattern;
    return name;
}

TempSequence::TempSequence(std::string finalPattern, bool mayReplace)
    : finalPattern_(std::move(finalPattern)), mayReplace_(mayReplace) {
    // The muxer opens each picture by name, so the pictures are written in a
    // directory of this run's own beside the final ones, made with a random
    // name and mode 0700: nobody else can plant a link at a name in it.
    const std::size_t slash = finalPattern_.rfind('/');
    finalDirectory_ = slash == std::string::npos ? "" : finalPattern_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalPattern_ : finalPattern_.substr(slash + 1);
    std::string made = finalDirectory_ + ".kalmix-pictures-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) failWrite(finalPattern_, errno);
    directory_ = made;
    tempPattern_ = directory_ + "/" + base;
    keep(liveDirectory, directory_);
}

TempSequence::~TempSequence() {
    if (!committed_) removeDirectory(directory_.c_str());
    liveDirectory[0] = '\0';
}

void TempSequence::commit() {
    if (committed_) return;
    const std::vector<std::string> names = namesIn(directory_);
    // Every name is looked at before any picture moves, so that the common
    // refusals leave nothing behind; a failure while moving (a name taken
    // meanwhile, a full directory) moves the moved ones back.
    for (const std::string& name : names) {
        const std::string to = finalDirectory_ + name;
        struct stat info {};
        if (::lstat(to.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) failWrite(to, EISDIR);
        if (!mayReplace_) throw ToolError("output '" + to + "' exists: add -y to replace it; no picture written");
    }
    std::size_t moved = 0;
    int error = 0;
    for (; moved < names.size(); ++moved) {
        const std::string from = directory_ + "/" + names[moved];
        const std::string to = finalDirectory_ + names[moved];
        if (mayReplace_ ? std::rename(from.c_str(), to.c_str()) != 0 : !renameWithoutReplacing(from.c_str(), to.c_str())) {
            error = errno;
            break;
        }
    }
    if (moved < names.size()) {
        for (std::size_t i = 0; i < moved; ++i) {
            std::rename((finalDirectory_ + names[i]).c_str(), (directory_ + "/" + names[i]).c_str());
        }
        const std::string at = finalDirectory_ + names[moved];
        if (error == EEXIST && !mayReplace_) {
            throw ToolError("output '" + at + "' appeared while it was being written; no picture written (-y)");
        }
        failWrite(at, error);
    }
    committed_ = true;
    ::rmdir(directory_.c_str());
    liveDirectory[0] = '\0';
}

void removeTempSequencesNow() noexcept {
    if (liveDirectory[0] != '\0') removeDirectory(liveDirectory.data());
}

}  // namespace kalmix::tool
