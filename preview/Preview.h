// The preview picture: the stand-in renderer's current database ray-traced
// with Embree, every primary hit shaded through the renderer's own shading
// path, so the library's texture shaders run as they would in a render.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fernfall::preview {

struct Camera {
    std::array<float, 3> position{}, target{};
    float fovDegrees = 45;  // vertical
};

struct PreviewOptions {
    int width = 960, height = 540, spp = 1, threads = 0; /* 0: all */
    std::optional<Camera> camera;                        // none: frame every instance
    // Told a growing fraction up to 1, one call at a time, maybe from a rendering thread.
    std::function<void(double fraction)> progress;
};

struct PreviewStats {
    double sceneSeconds = 0, renderSeconds = 0;
    int64_t rays = 0;
};

// Renders the stand-in renderer's current database (shaders resolved as the database holds
// them) and writes the PNG atomically.
bool RenderPreviewPng(const std::filesystem::path& png, const PreviewOptions& options,
                      std::string* error, PreviewStats* stats = nullptr);

}  // namespace fernfall::preview
