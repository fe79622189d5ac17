// An image sequence (f%04d.png) that appears only when complete: the muxer
// writes the numbered pictures into a private directory beside the final
// ones, and they are renamed into place at the end; dropped unfinished, none
// are left behind. The directory holds this run's pictures alone, under
// their final names, so it is its listing that says what to move or remove:
// the muxer's numbering (start_number, frame_pts) need not be known.
#pragma once

#include <string>

namespace kalmix::tool {

// True when the name holds a frame-number pattern such as %04d.
bool isSequencePattern(const std::string& path);
// The name of frame n of a pattern.
std::string sequenceName(const std::string& pattern, int n);

class TempSequence {
public:
    // mayReplace: the pictures may replace files of their names (-y, or the
    // user was asked about the first picture's). Otherwise a name taken
    // fails the commit, and no picture is moved.
    TempSequence(std::string finalPattern, bool mayReplace);
    ~TempSequence();  // removes the temporary files unless committed
    TempSequence(const TempSequence&) = delete;
    TempSequence& operator=(const TempSequence&) = delete;

    const std::string& tempPattern() const { return tempPattern_; }
    // Renames every picture into place, or none: a name that cannot be
    // taken moves the ones moved back. Throws ToolError on failure.
    void commit();

private:
    std::string finalPattern_;
    std::string finalDirectory_;  // with its trailing slash, or empty
    std::string directory_;
    std::string tempPattern_;
    bool mayReplace_;
    bool committed_ = false;
};

// Every temporary sequence in flight, for a signal handler to remove.
void removeTempSequencesNow() noexcept;

}  // namespace kalmix::tool
