/*
 * Turns the renderer's current database into a PNG or JPEG file. RenderPreview settles the format
 * from the file name and checks the options before any costly work, then builds the scene, traces
 * it, encodes the pixels in memory and hands the bytes to the atomic writer. The first step to
 * fail ends the call with false. The camera is the caller's, else the database's, else one fitted
 * around the placed scene; FramingCameraOfDatabase computes that last one alone, without tracing.
 */
#include "preview/Preview.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include <tbb/task_arena.h>

#include "preview/PreviewRender.h"
#include "preview/PreviewScene.h"
#include "standin/renderer/StandinRenderer.h"
#include "writers/AtomicFile.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace fernfall::preview {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Finite(const std::array<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// What the options may hold; a picture bigger than this is a mistake, not a
// preview, and its buffers would not fit anyway.
constexpr int kMaxSide = 16384;
// A second limit beside the side length: 16384 x 8192 is exactly 2^27 and passes, while 16384 x
// 16384 is 2^28 and fails although both sides are allowed.
constexpr int64_t kMaxPixels = int64_t(1) << 27;
constexpr int kMaxSamples = 4096;
// Sky gradients and soft shading band visibly below this.
constexpr int kJpegQuality = 92;

// Returns at the first bad value with its message in `error`, which must not be null here. A
// missing camera passes, since framing supplies one later.
bool CheckOptions(const PreviewOptions& o, std::string* error) {
    if (o.width < 1 || o.height < 1 || o.width > kMaxSide || o.height > kMaxSide ||
        int64_t(o.width) * o.height > kMaxPixels) {
        *error = "picture size " + std::to_string(o.width) + " x " + std::to_string(o.height) +
                 ": expected 1 to " + std::to_string(kMaxSide) + " pixels a side";
        return false;
    }
    if (o.spp < 1 || o.spp > kMaxSamples) {
        *error = "samples per pixel " + std::to_string(o.spp) + ": expected 1 to " +
                 std::to_string(kMaxSamples);
        return false;
    }
    if (o.threads < 0) {
        *error = "threads " + std::to_string(o.threads) + ": expected 0 (all) or more";
        return false;
    }
    if (o.camera) {
        const Camera& c = *o.camera;
        // Equal points give no viewing direction to build the camera's axes from.
        if (!Finite(c.position) || !Finite(c.target) || c.position == c.target) {
            *error = "camera: position and target must be finite and apart";
            return false;
        }
        // The test is negated so that a NaN angle, for which both comparisons are false, is
        // refused too.
        if (!(c.fovDegrees > 0.0f && c.fovDegrees < 180.0f)) {
            *error = "camera: field of view " + std::to_string(c.fovDegrees) +
                     ": expected more than 0 and less than 180 degrees";
            return false;
        }
    }
    return true;
}

// The encoder's output callback: `context` is the byte vector, and each call adds its chunk to the
// end, so the calls' order is the file's order.
void AppendBytes(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(context);
    const auto* begin = static_cast<const unsigned char*>(data);
    bytes->insert(bytes->end(), begin, begin + size);
}

std::optional<Camera> DatabaseCamera() {
    const standin::SceneCamera c = standin::SceneCameraInfo();
    if (c.present == 0) return std::nullopt;
    return Camera{{c.position[0], c.position[1], c.position[2]},
                  {c.target[0], c.target[1], c.target[2]},
                  c.fovDegrees};
}

}  // namespace

std::optional<PictureFormat> PictureFormatOf(const std::filesystem::path& picture) {
    std::string extension = picture.extension().string();
    // Through unsigned char, because tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".png") return PictureFormat::kPng;
    if (extension == ".jpg" || extension == ".jpeg") return PictureFormat::kJpeg;
    return std::nullopt;
}

bool FramingCameraOfDatabase(int width, int height, Camera* camera, std::string* error) {
    // Framing reads the placements afresh from the database: no tree over
    // the copies is needed for it, and at ten million copies building one
    // took seconds and gigabytes.
    PreviewScene scene;
    if (!scene.BuildForFraming(error)) return false;
    *camera = FramingCamera(scene, width, height);
    return true;
}

bool RenderPreview(const std::filesystem::path& file, const PreviewOptions& options,
                   std::string* error, PreviewStats* stats) {
    std::string ignored;
    // From here on messages are written without a null check.
    if (error == nullptr) error = &ignored;
    const std::optional<PictureFormat> format = PictureFormatOf(file);
    if (!format) {
        *error = file.string() + ": expected a file name ending in .png, .jpg or .jpeg";
        return false;
    }
    PreviewOptions checked = options;
    // Filled in before the check, so a camera from the database meets the same rules as the
    // caller's.
    if (!checked.camera) checked.camera = DatabaseCamera();
    if (!CheckOptions(checked, error)) return false;

    PreviewStats measured;
    Picture picture;
    bool built = false;
    // Hands its results out through captured locals; both ways of running it below return only
    // once it has finished.
    const auto work = [&] {
        // The scene takes about a quarter of the bar: a million instances
        // take seconds to place.
        const auto sceneStart = Clock::now();
        // Lives only inside this lambda, so its memory is released before encoding starts.
        PreviewScene scene;
        std::function<void(double)> sceneProgress;
        // Building at 0.5 reports 0.125, rendering at 0.5 reports 0.625. Without a caller's
        // callback both functions stay empty.
        if (options.progress) sceneProgress = [&](double f) { options.progress(0.25 * f); };
        built = scene.Build(sceneProgress, error);
        measured.sceneSeconds = Seconds(sceneStart);
        if (!built) return;

        const auto renderStart = Clock::now();
        RenderSettings settings;
        settings.width = options.width;
        settings.height = options.height;
        settings.spp = options.spp;
        settings.threads = options.threads;
        // Framing reads the scene's bounds and placements, so it has to wait until the build has
        // succeeded.
        settings.camera =
            checked.camera ? *checked.camera : FramingCamera(scene, options.width, options.height);
        if (options.progress)
            settings.progress = [&](double f) { options.progress(0.25 + 0.75 * f); };
        picture = RenderPicture(scene, settings);
        measured.renderSeconds = Seconds(renderStart);
        measured.rays = picture.rays;
    };
    // Embree builds with TBB as well: one arena bounds both stages.
    if (options.threads > 0) {
        tbb::task_arena arena(options.threads);
        arena.execute(work);
    } else {
        work();
    }
    if (!built) return false;

    std::vector<unsigned char> bytes;
    // Rows are packed at three bytes a pixel, which is the stride PNG is given. Both encoders
    // return 0 on failure.
    const bool encoded =
        *format == PictureFormat::kPng
            ? stbi_write_png_to_func(&AppendBytes, &bytes, picture.width, picture.height, 3,
                                     picture.rgb.data(), picture.width * 3) != 0
            : stbi_write_jpg_to_func(&AppendBytes, &bytes, picture.width, picture.height, 3,
                                     picture.rgb.data(), kJpegQuality) != 0;
    if (!encoded) {
        *error = std::string("the picture could not be encoded as ") +
                 (*format == PictureFormat::kPng ? "PNG" : "JPEG");
        return false;
    }
    // A reader of `file` sees the old file or the whole new one, never a part.
    if (!writers::WriteFileAtomically(
            file,
            [&](std::ostream& out, std::string*) {
                out.write(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()));
                // The stream's state is the answer, so a failed write is not reported as success.
                return static_cast<bool>(out);
            },
            error))
        return false;
    // Reached only once the file is written; after a failure the caller's stats are unchanged.
    if (stats != nullptr) *stats = measured;
    return true;
}

}  // namespace fernfall::preview
