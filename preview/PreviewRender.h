// Rendering a PreviewScene over tiles: primary rays from a pinhole camera,
// each hit shaded through the stand-in renderer's shading path, lit by a sun
// with shadow rays and a sky, over a ground plane under the scene.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "preview/Preview.h"
#include "preview/PreviewScene.h"

namespace fernfall::preview {

enum class Lighting {
    kSunAndSky,
    // The surface colour as the shaders give it, unlit and without tone
    // curve, on black: for tests that hold a pixel to a shader's colour.
    kAlbedo,
};

struct RenderSettings {
    int width = 960, height = 540, spp = 1, threads = 0;
    Camera camera;
    Lighting lighting = Lighting::kSunAndSky;
    int frame = 0;                         // handed to the shaders through the state's camera
    std::function<void(double)> progress;  // fraction of tiles done; may be empty
};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row by row from the top, 3 bytes per pixel
    // The renderer instance that the centre of each pixel's first sample
    // hit, 0 for ground or sky.
    std::vector<miTag> hitInstance;
    int64_t rays = 0;  // primary and shadow rays traced
};

// A camera that frames every placed instance (or the origin, when there is
// none) from above and to the side, Z up.
Camera FramingCamera(const PreviewScene& scene, int width, int height, float fovDegrees = 45);

// Renders with as many threads as `threads` allows (0: all). The picture
// depends on the scene and the settings only, not on the threads.
Picture RenderPicture(const PreviewScene& scene, const RenderSettings& settings);

}  // namespace fernfall::preview
