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
    // None: the database's scene camera, or else one that frames every instance.
    std::optional<Camera> camera;
    // Told a growing fraction up to 1, one call at a time, maybe from a rendering thread.
    std::function<void(double fraction)> progress;
};

struct PreviewStats {
    double sceneSeconds = 0, renderSeconds = 0;
    int64_t rays = 0;
};

enum class PictureFormat { kPng, kJpeg };
// By the file's extension, in any case: .png, or .jpg and .jpeg; none for any other.
std::optional<PictureFormat> PictureFormatOf(const std::filesystem::path& picture);

// Renders the stand-in renderer's current database (shaders resolved as the database holds
// them) and writes the picture atomically, as PNG or JPEG by its extension.
bool RenderPreview(const std::filesystem::path& picture, const PreviewOptions& options,
                   std::string* error, PreviewStats* stats = nullptr);

// The camera that RenderPreview frames the current database with at that size when it is
// given none and the database holds none. False with a message when the database holds
// something the preview cannot show.
bool FramingCameraOfDatabase(int width, int height, Camera* camera, std::string* error);

}  // namespace fernfall::preview
