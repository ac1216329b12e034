#include "tools/Progress.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fernfall::tools {
namespace {

constexpr int64_t kQuietNanoseconds = 1'000'000'000;  // a stage this short gets no bar
constexpr int64_t kRedrawNanoseconds = 100'000'000;

int Columns(std::FILE* stream) noexcept {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// A field of /proc/self/status in kB ("VmHWM:    1234 kB"), -1 when absent.
int64_t StatusKilobytes(const char* field) noexcept {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    int64_t value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtoll(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* stream, std::string label, bool enabled)
    : stream_(stream),
      label_(std::move(label)),
      enabled_(enabled && StreamIsTerminal(stream)),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::StreamIsTerminal(std::FILE* stream) noexcept {
    return stream != nullptr && isatty(fileno(stream)) == 1;
}

std::string ProgressBar::Line(const std::string& label, double fraction, int width) {
    if (!(fraction >= 0)) fraction = 0;  // NaN too
    fraction = std::min(fraction, 1.0);
    char percent[8];
    std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100));
    // label, a space, the bracketed bar, the percentage; the bar takes what is left.
    const int fixed = static_cast<int>(label.size()) + 1 + 2 + static_cast<int>(std::strlen(percent));
    const int barWidth = std::clamp(width - 1 - fixed, 0, 50);
    std::string line = label;
    if (barWidth > 0) {
        const int filled = static_cast<int>(std::floor(fraction * barWidth));
        line += " [";
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(barWidth - filled), '.');
        line += ']';
    }
    line += percent;
    return line;
}

void ProgressBar::Update(double fraction) noexcept {
    if (!enabled_) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    if (now < kQuietNanoseconds) return;
    const int64_t last = lastDrawNanoseconds_.load(std::memory_order_relaxed);
    if (last >= 0 && now - last < kRedrawNanoseconds) return;
    if (drawing_.exchange(true, std::memory_order_acquire)) return;
    lastDrawNanoseconds_.store(now, std::memory_order_relaxed);
    try {
        const std::string line = Line(label_, fraction, Columns(stream_));
        std::fprintf(stream_, "\r%s\033[K", line.c_str());
        std::fflush(stream_);
        drawn_.store(true, std::memory_order_relaxed);
    } catch (...) {
        // A bar that cannot be formatted is not worth failing the stage for.
    }
    drawing_.store(false, std::memory_order_release);
}

void ProgressBar::Finish() noexcept {
    if (drawn_.exchange(false)) {
        std::fputs("\r\033[K", stream_);
        std::fflush(stream_);
    }
}

int64_t ProcessPeakBytes() noexcept {
    const int64_t kilobytes = StatusKilobytes("VmHWM");
    if (kilobytes >= 0) return kilobytes * 1024;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

void StageMeter::Begin() noexcept {
    // "5" resets the high-water mark to the current resident size, so the
    // peak read at the end belongs to this stage alone.
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    resetWorked_ = false;
    if (clear != nullptr) {
        resetWorked_ = std::fputs("5", clear) >= 0;
        resetWorked_ = std::fclose(clear) == 0 && resetWorked_;
    }
    start_ = std::chrono::steady_clock::now();
}

double StageMeter::Seconds() const noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

MemorySample StageMeter::Peak() const noexcept { return {ProcessPeakBytes(), resetWorked_}; }

}  // namespace fernfall::tools
