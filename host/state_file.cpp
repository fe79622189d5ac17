// Saving the temporal state at unload and reading it back to resume a clip.
#include "host/state_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "pipeline/frame_driver.h"
#include "pipeline/geometry.h"

namespace kalmix {

namespace {

constexpr std::uint32_t DIRECTORY_CAPACITY = 260;
// Leaves 32 characters after the directory for the separator, the file name and the terminator.
constexpr std::size_t PATH_CAPACITY = DIRECTORY_CAPACITY + 32;
constexpr int CREATE_ATTEMPTS = 100;

// Zero until setStateFileServices is called; each function pointer is checked for null before use.
StateFileServices services{};

// Forms the file's path; false when the Windows directory cannot be obtained.
bool statePath(char (&path)[PATH_CAPACITY]) {
    char directory[DIRECTORY_CAPACITY + 1] = {};
    if (services.windowsDirectory == nullptr ||
        !services.windowsDirectory(directory, DIRECTORY_CAPACITY)) {
        return false;
    }
    const int length =
        std::snprintf(path, PATH_CAPACITY, "%s%c%s", directory, services.pathSeparator, STATE_FILE_NAME);
    // snprintf reports the length it wanted, so a length of PATH_CAPACITY or more means the path
    // was truncated and is refused.
    return length > 0 && static_cast<std::size_t>(length) < PATH_CAPACITY;
}

void showMessage(const char* text) {
    if (services.showMessage != nullptr) services.showMessage(text, MESSAGE_CAPTION);
}

// The header is little-endian on disk whatever the machine.
void encodeHeader(const StateHeader& header, unsigned char (&bytes)[sizeof(StateHeader)]) {
    const std::uint32_t fields[] = {static_cast<std::uint32_t>(header.lastFrameNumber),
                                    header.savedFrameCount,
                                    static_cast<std::uint32_t>(header.lastClipTotal),
                                    static_cast<std::uint32_t>(header.lastCallTime)};
    for (std::size_t f = 0; f < 4; ++f) {
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[4 * f + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
        }
    }
}

StateHeader decodeHeader(const unsigned char (&bytes)[sizeof(StateHeader)]) {
    std::uint32_t fields[4];
    for (std::size_t f = 0; f < 4; ++f) {
        fields[f] = static_cast<std::uint32_t>(bytes[4 * f]) |
                    static_cast<std::uint32_t>(bytes[4 * f + 1]) << 8 |
                    static_cast<std::uint32_t>(bytes[4 * f + 2]) << 16 |
                    static_cast<std::uint32_t>(bytes[4 * f + 3]) << 24;
    }
    return StateHeader{static_cast<std::int32_t>(fields[0]), fields[1],
                       static_cast<std::int32_t>(fields[2]), static_cast<std::int32_t>(fields[3])};
}

template <typename Buffer>
bool readWhole(std::FILE* file, Buffer& buffer) {
    // A file shorter than the buffer gives a short read and false.
    return std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size();
}

// Opens the file for reading; false (after the message, when the directory is
// missing) if it cannot. A missing file is an ordinary case and stays silent.
std::FILE* openForReading() {
    char path[PATH_CAPACITY];
    if (!statePath(path)) {
        showMessage(LOAD_DIRECTORY_MESSAGE);
        return nullptr;
    }
    return services.openForReading != nullptr ? services.openForReading(path) : std::fopen(path, "rb");
}

bool readHeader(std::FILE* file) {
    unsigned char bytes[sizeof(StateHeader)];
    // stateHeader changes only after all of its bytes have been read; a short file leaves it as it
    // was.
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) return false;
    stateHeader = decodeHeader(bytes);
    return true;
}

}  // namespace

void setStateFileServices(const StateFileServices& newServices) { services = newServices; }

// The temporary name joins the target path, a salt from this function's static address, the
// current time and a rising serial; "wbx" fails when that name already exists, so up to 100 names
// are tried. A name that would not fit gives CannotCreate at once, with nothing created.
WholeFileResult writeWholeFilePortably(const char* path, const FilePart* parts, std::size_t count) {
    // "x": created exclusively, so nothing already at the name (a planted
    // link included) is opened. The name differs per call and per process.
    static unsigned serial = 0;
    const auto salt = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&serial) >> 4);
    char temporary[PATH_CAPACITY + 48];
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS && file == nullptr; ++attempt) {
        const int length = std::snprintf(temporary, sizeof(temporary), "%s.%lx-%lx-%u.tmp", path, salt,
                                         static_cast<unsigned long>(std::time(nullptr)), ++serial);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(temporary)) return WholeFileResult::CannotCreate;
        file = std::fopen(temporary, "wbx");
    }
    if (file == nullptr) return WholeFileResult::CannotCreate;
    bool written = true;
    for (std::size_t i = 0; i < count && written; ++i) {
        written = std::fwrite(parts[i].data, 1, parts[i].size, file) == parts[i].size;
    }
    // fclose runs even after a failed write, so the file is always closed. Its failure also
    // counts, since buffered bytes reach the file only at close.
    written = (std::fclose(file) == 0) && written;
    // A rename that fails leaves the old file in place, and the temporary file is removed.
    if (!written || std::rename(temporary, path) != 0) {
        std::remove(temporary);
        return WholeFileResult::CannotWrite;
    }
    return WholeFileResult::Written;
}

void saveState() {
    char path[PATH_CAPACITY];
    if (!statePath(path)) {
        showMessage(SAVE_DIRECTORY_MESSAGE);
        return;
    }
    unsigned char header[sizeof(StateHeader)];
    encodeHeader(stateHeader, header);
    // The parts follow the on-disk layout: header, referencePlanes, outputPlanes, blockMapHistory.
    const FilePart parts[] = {{header, sizeof(header)},
                              {referencePlanes.data(), referencePlanes.size()},
                              {outputPlanes.data(), outputPlanes.size()},
                              {blockMapHistory.data(), blockMapHistory.size()}};
    const WholeFileWriter write = services.writeWholeFile != nullptr ? services.writeWholeFile : writeWholeFilePortably;
    switch (write(path, parts, sizeof(parts) / sizeof(parts[0]))) {
        case WholeFileResult::Written:
            break;
        case WholeFileResult::CannotCreate:
            showMessage(SAVE_OPEN_MESSAGE);
            break;
        case WholeFileResult::CannotWrite:
            showMessage(SAVE_DIRECTORY_MESSAGE);
            break;
    }
}

// Reads only the 16-byte header into stateHeader. It returns false when the directory is unknown,
// the file is missing or it holds fewer than 16 bytes.
bool loadStateHeader() {
    std::FILE* file = openForReading();
    if (file == nullptr) return false;
    const bool complete = readHeader(file);
    std::fclose(file);
    return complete;
}

bool loadState() {
    std::FILE* file = openForReading();
    if (file == nullptr) return false;
    // Straight into the live buffers; a fresh start re-initialises them if this fails.
    // A read that stops part way may have left anything in the history.
    blockMapHistoryExtent = BLOCK_CAPACITY;
    // The && stops at the first short read, so later buffers are not read. blockMapHistoryExtent
    // stays at BLOCK_CAPACITY unless every part was read.
    const bool complete = readHeader(file) && readWhole(file, referencePlanes) &&
                          readWhole(file, outputPlanes) && readWhole(file, blockMapHistory);
    std::fclose(file);
    if (complete) blockMapHistoryExtent = measureHistoryExtent(blockMapHistory.data());
    return complete;
}

bool isWithinStateWindow(std::int32_t lastCallTime, std::int32_t now) {
    // The gap is taken in 64 bits so extreme times cannot overflow. For example, last 1000 and now
    // 1250 gives 250, which is within the window. Now 1301 is outside it, and any now earlier than
    // last counts as outside.
    return lastCallTime <= now &&
           static_cast<std::int64_t>(now) - lastCallTime <= STATE_TIME_WINDOW;
}

}  // namespace kalmix
