// What fernfall-render tells a person at a terminal: a progress bar for a
// stage that runs longer than a second, and the time and peak memory each
// stage took.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace fernfall::tools {

// A bar on one line of `stream` while a stage runs, drawn only when the
// stream is a terminal and the stage has run for a second, and cleared when
// it ends. One thread of its own draws, so Update (a store, from any thread)
// never waits on the terminal; a stage that reports no fraction shows its
// running time instead.
class ProgressBar {
public:
    ProgressBar(std::FILE* stream, std::string label, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(double fraction) noexcept;
    // Stops drawing and clears the line if a bar was drawn; idempotent.
    void Finish() noexcept;

    // Whether bars make sense on the stream at all.
    static bool StreamIsTerminal(std::FILE* stream) noexcept;

    // The line for `fraction` (clamped to 0..1; negative: not known, so the
    // running time) in `width` columns.
    static std::string Line(const std::string& label, double fraction, double seconds, int width);

private:
    void Draw();

    std::FILE* stream_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<double> fraction_{-1};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    bool drawn_ = false;
    std::thread drawer_;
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
