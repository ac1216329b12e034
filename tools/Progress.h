// What fernfall-render tells a person at a terminal: a progress bar for a
// stage that runs longer than a second, and the time and peak memory each
// stage took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fernfall::tools {

// A bar on one line of `stream`, drawn only when the stream is a terminal and
// the stage has run for a second; cleared when the stage ends. Update may be
// called from any thread: a caller that finds another one drawing skips its
// turn rather than wait.
class ProgressBar {
public:
    ProgressBar(std::FILE* stream, std::string label, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(double fraction) noexcept;
    // Clears the line if a bar was drawn; idempotent.
    void Finish() noexcept;

    // Whether bars make sense on the stream at all.
    static bool StreamIsTerminal(std::FILE* stream) noexcept;

    // The line as drawn for `fraction` (clamped to 0..1) in `width` columns;
    // apart from Update so that its layout can be tested without a terminal.
    static std::string Line(const std::string& label, double fraction, int width);

private:
    std::FILE* stream_;
    std::string label_;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<int64_t> lastDrawNanoseconds_{-1};
    std::atomic<bool> drawing_{false};
    std::atomic<bool> drawn_{false};
};

// Peak resident memory of the process over one stage. The kernel's
// high-water mark is reset at Begin where the system allows it; elsewhere the
// figure is the process's peak so far, and `perStage` says which it is.
struct MemorySample {
    int64_t peakBytes = 0;
    bool perStage = false;
};

class StageMeter {
public:
    void Begin() noexcept;
    // Seconds since Begin and the peak memory since then.
    double Seconds() const noexcept;
    MemorySample Peak() const noexcept;

private:
    std::chrono::steady_clock::time_point start_{};
    bool resetWorked_ = false;
};

// Current peak resident bytes of this process (VmHWM, or the rusage peak).
int64_t ProcessPeakBytes() noexcept;

}  // namespace fernfall::tools
