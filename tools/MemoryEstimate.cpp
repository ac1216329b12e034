#include "tools/MemoryEstimate.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>

namespace fernfall::tools {

namespace {

// Peak bytes per copy, measured with fernfall-render on examples/million
// (1,000,000, 2,000,000 and 10,000,000 copies of one mesh) and on the meadow
// and two-scatters examples scaled to 1,000,000, each over a run of one
// copy: the build peaked at 246 B a copy (the plug-in's records beside the
// renderer's packed instances, names and user data), 184 held once the
// plug-in has released its records; each later stage's peak, the build's
// storage in it, was at most 232 B for the .mi, 236 for glTF (a node per
// instance; 209 with GPU instancing) and 336 for the preview. Rounded up,
// since other scenes cost slightly more or less per copy than those measured.
constexpr int64_t kBuildPerCopy = 280;
constexpr int64_t kSceneTextPerCopy = 20;
constexpr int64_t kGltfNodesPerCopy = 20;
constexpr int64_t kGltfInstancingPerCopy = 20;
constexpr int64_t kPreviewPerCopy = 100;
// The process before any copy: modules, declarations, meshes of a small scene.
constexpr int64_t kBase = int64_t{64} << 20;
// The preview's picture: colour accumulation and the encoded bytes.
constexpr int64_t kPreviewPerPixel = 32;

int64_t Limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(limit.rlim_cur);
}

// Address space this process already holds (its modules, stacks, heap): an
// address-space limit bounds this as well as what the build will add.
int64_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
    }
    return 0;
}

int64_t MachineTotal() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemTotal:") return kib * 1024;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::numeric_limits<int64_t>::max();
}

int64_t ControlGroupLimit() {
    std::ifstream limit("/sys/fs/cgroup/memory.max");
    int64_t bytes = 0;
    if (limit >> bytes && bytes > 0) return bytes;  // "max" reads as no number
    return std::numeric_limits<int64_t>::max();
}

}  // namespace

MemoryNeed LargestNeed(const scene::Scene& scene, const MemoryPlan& plan) {
    MemoryNeed need;
    for (const scene::Scatter& scatter : scene.scatters)
        need.copies += std::max<int64_t>(scatter.count, 0);
    struct Stage {
        const char* name;
        int64_t perCopy, fixed;
    };
    const Stage stages[] = {
        {"build", kBuildPerCopy, 0},
        {".mi", plan.mi ? kBuildPerCopy + kSceneTextPerCopy : 0, 0},
        {"glTF",
         plan.gltf
             ? kBuildPerCopy + (plan.gltfInstancing ? kGltfInstancingPerCopy : kGltfNodesPerCopy)
             : 0,
         0},
        {"png", plan.png ? kBuildPerCopy + kPreviewPerCopy : 0,
         plan.png ? int64_t{plan.width} * plan.height * kPreviewPerPixel : 0},
    };
    need.bytes = -1;
    for (const Stage& stage : stages) {
        if (stage.perCopy == 0) continue;
        const int64_t bytes = kBase + stage.fixed + need.copies * stage.perCopy;
        if (bytes > need.bytes) {
            need.stage = stage.name;
            need.bytesPerCopy = stage.perCopy;
            need.bytes = bytes;
        }
    }
    return need;
}

int64_t AvailableMemory() {
    // The estimate counts resident bytes; an address-space limit counts
    // mappings, which ran 11% above them on 10,000,000 copies (peak address
    // space 6.41 GB for a resident peak of 5.76 GB).
    int64_t addressSpace = Limit(RLIMIT_AS);
    if (addressSpace != std::numeric_limits<int64_t>::max())
        addressSpace = std::max<int64_t>(addressSpace - AddressSpaceInUse(), 0) / 115 * 100;
    return std::min({MachineTotal(), ControlGroupLimit(), addressSpace, Limit(RLIMIT_DATA)});
}

std::optional<int64_t> ParseByteSize(const std::string& text) {
    size_t end = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == 0 || end > 15) return std::nullopt;
    int64_t value = std::stoll(text.substr(0, end));
    std::string unit = text.substr(end);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (unit.size() == 2 && unit[1] == 'B') unit.pop_back();
    int shift = 0;
    if (unit == "K")
        shift = 10;
    else if (unit == "M")
        shift = 20;
    else if (unit == "G")
        shift = 30;
    else if (unit == "T")
        shift = 40;
    else if (!unit.empty() && unit != "B")
        return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() >> shift)) return std::nullopt;
    value <<= shift;
    if (value <= 0) return std::nullopt;
    return value;
}

std::string ByteSize(int64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes >= (int64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", value / (1 << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1 << 20));
    return text;
}

}  // namespace fernfall::tools
