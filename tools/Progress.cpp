/*
 * Draws a one-line progress bar from a background thread, and measures a stage's time and peak
 * memory. The drawing thread reads the latest fraction from an atomic, while the mutex guards the
 * flag that ends it; Finish sets that flag, wakes and joins the thread, then clears the line
 * itself. StageMeter works apart from the bar: Begin has to come before Seconds and Peak, which
 * measure from the state it leaves.
 */
#include "tools/Progress.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fernfall::tools {
namespace {

constexpr std::chrono::milliseconds kQuiet{1000};  // a stage this short gets no bar
constexpr std::chrono::milliseconds kRedraw{100};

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
        // The colon must follow directly, so a longer field name with the same beginning does not
        // match.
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
    : stream_(stream), label_(std::move(label)), start_(std::chrono::steady_clock::now()) {
    if (enabled && StreamIsTerminal(stream)) drawer_ = std::thread([this] { Draw(); });
}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::StreamIsTerminal(std::FILE* stream) noexcept {
    return stream != nullptr && isatty(fileno(stream)) == 1;
}

std::string ProgressBar::Line(const std::string& label, double fraction, double seconds,
                              int width) {
    // NaN would pass through both the sign test and std::min, and converting it to int is
    // undefined.
    if (std::isnan(fraction)) fraction = -1;
    char tail[32];
    if (fraction < 0) {
        std::snprintf(tail, sizeof tail, " %.1f s", seconds);
        return label + tail;
    }
    fraction = std::min(fraction, 1.0);
    std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100));
    // label, a space, the bracketed bar, the percentage; the bar takes what is left.
    const int fixed = static_cast<int>(label.size()) + 1 + 2 + static_cast<int>(std::strlen(tail));
    // One column stays free so the line does not wrap. With label "build" at 50% in 40 columns,
    // fixed is 5 + 1 + 2 + 5 = 13, the bar gets 26 and 13 of them are filled.
    const int barWidth = std::clamp(width - 1 - fixed, 0, 50);
    std::string line = label;
    if (barWidth > 0) {
        const int filled = static_cast<int>(std::floor(fraction * barWidth));
        line += " [";
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(barWidth - filled), '.');
        line += ']';
    }
    return line + tail;
}

void ProgressBar::Update(double fraction) noexcept {
    fraction_.store(fraction, std::memory_order_relaxed);
}

void ProgressBar::Draw() {
    std::unique_lock<std::mutex> lock(mutex_);
    // True means the stage finished within the quiet time, so nothing is drawn.
    if (wake_.wait_until(lock, start_ + kQuiet, [this] { return finished_; })) return;
    while (!finished_) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const std::string line =
            Line(label_, fraction_.load(std::memory_order_relaxed), seconds, Columns(stream_));
        std::fprintf(stream_, "\r%s\033[K", line.c_str());
        std::fflush(stream_);
        drawn_ = true;
        // Waiting releases the mutex, which lets Finish set the flag between redraws.
        wake_.wait_for(lock, kRedraw, [this] { return finished_; });
    }
}

void ProgressBar::Finish() noexcept {
    if (!drawer_.joinable()) return;
    {
        // Without the lock, the flag could change between the drawer's check and its sleep, and
        // the wake-up would be lost until the timeout.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
    drawer_.join();
    // After the join no other thread touches drawn_, so it needs no lock.
    if (drawn_) {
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
        // The text is buffered, so a refusal by the kernel may show only at fclose, which
        // therefore runs first whatever fputs returned.
        resetWorked_ = std::fclose(clear) == 0 && resetWorked_;
    }
    start_ = std::chrono::steady_clock::now();
}

double StageMeter::Seconds() const noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

MemorySample StageMeter::Peak() const noexcept { return {ProcessPeakBytes(), resetWorked_}; }

}  // namespace fernfall::tools
