// A reader that has read its first frame before anything else happens.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/kalmix/video_io.h"

namespace kalmix::tool {

// Reads the source's first frame when made and hands it out first. The
// module saves its state when unloaded (each tile's in its worker): loaded
// for an input without a frame, it would put an empty state in place of the
// one an earlier part of the clip left. With this, a run knows before it
// loads the module whether there is a frame to give it.
class FirstFrameAhead final : public FrameReader {
public:
    explicit FirstFrameAhead(std::unique_ptr<FrameReader> source)
        : source_(std::move(source)), first_(source_->format().frameBytes()) {
        held_ = source_->read(first_.data(), firstInfo_);
    }
    bool holdsFrame() const { return held_; }
    const VideoFormat& format() const override { return source_->format(); }
    bool read(std::uint8_t* bgra, FrameInfo& info) override {
        if (!held_) return source_->read(bgra, info);
        std::memcpy(bgra, first_.data(), first_.size());
        info = firstInfo_;
        held_ = false;
        std::vector<std::uint8_t>().swap(first_);  // a frame's memory, not kept for the run
        return true;
    }
    bool readsWithoutWaiting() const override { return source_->readsWithoutWaiting(); }
    void interrupt() override { source_->interrupt(); }

private:
    std::unique_ptr<FrameReader> source_;
    std::vector<std::uint8_t> first_;
    FrameInfo firstInfo_;
    bool held_ = false;
};

}  // namespace kalmix::tool
