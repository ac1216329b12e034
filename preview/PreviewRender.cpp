#include "preview/PreviewRender.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace fernfall::preview {
namespace {

struct Vec {
    float x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vec operator-(Vec a) { return {-a.x, -a.y, -a.z}; }
float Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec Normalize(Vec a) {
    const float length = std::sqrt(Dot(a, a));
    return length > 0 ? a * (1.0f / length) : a;
}
Vec FromArray(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }
Vec FromMi(const miVector& v) { return {v.x, v.y, v.z}; }
miVector ToMi(Vec v) { return {v.x, v.y, v.z}; }

constexpr int kTileSize = 32;
constexpr float kPlainGrey = 0.6f;
constexpr float kGroundGrey = 0.42f;
constexpr Vec kSunColor{1.55f, 1.45f, 1.3f};
constexpr Vec kSkyLight{0.42f, 0.5f, 0.62f};
constexpr Vec kSkyHorizon{0.78f, 0.84f, 0.9f};
constexpr Vec kSkyZenith{0.36f, 0.53f, 0.82f};

struct Basis {
    Vec right, up, forward;
};

// Z is up, as in the host; a camera looking straight up or down takes Y.
Basis CameraBasis(Vec position, Vec target) {
    Basis b;
    b.forward = Normalize(target - position);
    Vec right = Cross(b.forward, Vec{0, 0, 1});
    if (Dot(right, right) < 1e-12f) right = Cross(b.forward, Vec{0, 1, 0});
    b.right = Normalize(right);
    b.up = Cross(b.right, b.forward);
    return b;
}

// A display value in 0..1 from scene radiance: an exposure curve that never
// clips, then the sRGB transfer function.
float Display(float radiance) {
    const float exposed = 1.0f - std::exp(-1.1f * std::max(radiance, 0.0f));
    return exposed <= 0.0031308f ? 12.92f * exposed
                                 : 1.055f * std::pow(exposed, 1.0f / 2.4f) - 0.055f;
}

uint8_t Byte(float value) {
    // Written so that NaN lands on 0: a shader may answer anything.
    const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return static_cast<uint8_t>(std::lround(clamped * 255.0f));
}

float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

class Tracer {
public:
    Tracer(const PreviewScene& scene, const RenderSettings& settings)
        : scene_(scene), settings_(settings) {
        const RTCBounds& b = scene.Bounds();
        const bool empty = b.lower_x > b.upper_x;
        const float extent = empty ? 1.0f
                                   : std::max({b.upper_x - b.lower_x, b.upper_y - b.lower_y,
                                               b.upper_z - b.lower_z, 1e-3f});
        // Just under the lowest point, so no surface sinks into the ground.
        groundZ_ = empty ? 0.0f : b.lower_z - 1e-4f * extent;
        sun_ = Normalize(Vec{0.45f, -0.35f, 0.82f});
        position_ = FromArray(settings.camera.position);
        basis_ = CameraBasis(position_, FromArray(settings.camera.target));
        tanUp_ = std::tan(0.5f * settings.camera.fovDegrees * float(M_PI) / 180.0f);
        tanRight_ = tanUp_ * float(settings.width) / float(settings.height);
    }

    // One tile of the picture, written straight into its pixels.
    void Tile(int x0, int y0, int x1, int y1, Picture& picture, int64_t* rays) const {
        const bool albedo = settings_.lighting == Lighting::kAlbedo;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                Vec sum{0, 0, 0};
                miTag centre = 0;
                for (int s = 0; s < settings_.spp; ++s) {
                    // Sample 0 is the pixel's centre; the others follow a
                    // fixed low-discrepancy sequence, so a pixel's samples
                    // depend on nothing but its place.
                    const double gx = 0.7548776662466927 * s, gy = 0.5698402909980532 * s;
                    const float sx = float(0.5 + gx - std::floor(0.5 + gx));
                    const float sy = float(0.5 + gy - std::floor(0.5 + gy));
                    miTag hit = 0;
                    const Vec c = Sample(float(x) + sx, float(y) + sy, albedo, &hit, rays);
                    if (s == 0) centre = hit;
                    sum = sum + c;
                }
                const Vec mean = sum * (1.0f / float(settings_.spp));
                const size_t pixel = size_t(y) * size_t(picture.width) + size_t(x);
                picture.rgb[3 * pixel + 0] = Byte(mean.x);
                picture.rgb[3 * pixel + 1] = Byte(mean.y);
                picture.rgb[3 * pixel + 2] = Byte(mean.z);
                picture.hitInstance[pixel] = centre;
            }
    }

private:
    // The display colour of one camera ray through image point (px, py).
    Vec Sample(float px, float py, bool albedo, miTag* hitInstance, int64_t* rays) const {
        const float ndcX = (2.0f * px / float(settings_.width) - 1.0f) * tanRight_;
        const float ndcY = (1.0f - 2.0f * py / float(settings_.height)) * tanUp_;
        const Vec dir = Normalize(basis_.forward + basis_.right * ndcX + basis_.up * ndcY);

        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh{};
        rh.ray.org_x = position_.x;
        rh.ray.org_y = position_.y;
        rh.ray.org_z = position_.z;
        rh.ray.dir_x = dir.x;
        rh.ray.dir_y = dir.y;
        rh.ray.dir_z = dir.z;
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = std::numeric_limits<float>::infinity();
        rh.ray.mask = kCameraRays;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene_.Scene(), &context, &rh);
        ++*rays;

        const bool hitSurface = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        if (albedo) {
            if (!hitSurface) return {0, 0, 0};
            Vec point, normal;
            const Vec colour = Surface(rh, dir, &point, &normal, hitInstance);
            return {Finite(colour.x), Finite(colour.y), Finite(colour.z)};
        }

        Vec point, normal, colour;
        const float groundT = dir.z < 0 && position_.z > groundZ_
                                  ? (groundZ_ - position_.z) / dir.z
                                  : std::numeric_limits<float>::infinity();
        if (hitSurface && rh.ray.tfar <= groundT) {
            colour = Surface(rh, dir, &point, &normal, hitInstance);
            colour = {std::max(Finite(colour.x), 0.0f), std::max(Finite(colour.y), 0.0f),
                      std::max(Finite(colour.z), 0.0f)};
        } else if (std::isfinite(groundT)) {
            point = position_ + dir * groundT;
            normal = {0, 0, 1};
            colour = {kGroundGrey, kGroundGrey, kGroundGrey};
        } else {
            const float h = std::clamp(dir.z, 0.0f, 1.0f);
            return kSkyHorizon * (1.0f - h) + kSkyZenith * h;
        }

        const float facing = Dot(normal, sun_);
        float sunlight = 0.0f;
        if (facing > 0.0f) {
            // Off the surface by some hundred float steps at the point's
            // magnitude: enough to miss its own triangle, too little to
            // skip a neighbour's shadow.
            const float magnitude =
                1.0f + std::max({std::fabs(point.x), std::fabs(point.y), std::fabs(point.z)});
            const Vec origin = point + normal * (4e-5f * magnitude);
            RTCRay shadow{};
            shadow.org_x = origin.x;
            shadow.org_y = origin.y;
            shadow.org_z = origin.z;
            shadow.dir_x = sun_.x;
            shadow.dir_y = sun_.y;
            shadow.dir_z = sun_.z;
            shadow.tnear = 0.0f;
            shadow.tfar = std::numeric_limits<float>::infinity();
            shadow.mask = kShadowRays;
            rtcInitIntersectContext(&context);
            rtcOccluded1(scene_.Scene(), &context, &shadow);
            ++*rays;
            // Embree marks an occluded ray with a tfar of minus infinity.
            if (shadow.tfar >= 0.0f) sunlight = facing;
        }
        const float sky = 0.55f + 0.45f * normal.z;
        const Vec light = kSunColor * sunlight + kSkyLight * sky;
        return {Display(colour.x * light.x), Display(colour.y * light.y),
                Display(colour.z * light.z)};
    }

    // The shaded surface colour of a hit, with its world point and a unit
    // normal facing the camera.
    Vec Surface(const RTCRayHit& rh, Vec dir, Vec* point, Vec* normal, miTag* hitInstance) const {
        const PlacedInstance& instance = scene_.Instance(rh.hit.instID[0]);
        const Prototype& prototype = scene_.PrototypeOf(instance);
        const PrototypeTriangle& triangle = prototype.triangles[rh.hit.primID];
        *hitInstance = instance.tag;
        *point = position_ + dir * rh.ray.tfar;

        const float u = rh.hit.u, v = rh.hit.v, w = 1.0f - u - v;
        const float weights[3] = {w, u, v};
        // Embree gives an instanced hit's normal in the object's space.
        Vec geometric{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
        Vec shading{0, 0, 0};
        miVector textures[standin::kShadingTextureSpaces];
        uint32_t textureCount = 0;
        if (prototype.object.tag != 0) {
            const standin::ObjectInfo& object = prototype.object;
            const standin::ObjectVertex* corners[3];
            bool normals = true;
            for (int c = 0; c < 3; ++c) {
                corners[c] = &object.vertices[triangle.corners[c]];
                normals = normals && corners[c]->normal >= 0;
            }
            if (normals)
                for (int c = 0; c < 3; ++c)
                    shading = shading + FromMi(object.vectors[corners[c]->normal]) * weights[c];
            textureCount = std::min({corners[0]->textureCount, corners[1]->textureCount,
                                     corners[2]->textureCount, standin::kShadingTextureSpaces});
            for (uint32_t k = 0; k < textureCount; ++k) {
                Vec uv{0, 0, 0};
                for (int c = 0; c < 3; ++c)
                    uv = uv +
                         FromMi(
                             object.vectors[object.textures[corners[c]->firstTexture + k].vector]) *
                             weights[c];
                textures[k] = ToMi(uv);
            }
        } else {
            const miVector* n = &prototype.normals[3 * size_t(rh.hit.primID)];
            for (int c = 0; c < 3; ++c) shading = shading + FromMi(n[c]) * weights[c];
        }
        // Normals take the inverse transpose of the placement: with row
        // vectors that is global_to_local read by rows.
        const float* g = instance.globalToLocal;
        const auto toWorld = [g](Vec n) {
            return Vec{g[0] * n.x + g[1] * n.y + g[2] * n.z, g[3] * n.x + g[4] * n.y + g[5] * n.z,
                       g[6] * n.x + g[7] * n.y + g[8] * n.z};
        };
        geometric = Normalize(toWorld(geometric));
        if (Dot(geometric, dir) > 0) geometric = -geometric;
        shading = Dot(shading, shading) > 0 ? Normalize(toWorld(shading)) : geometric;
        if (Dot(shading, geometric) < 0) shading = -shading;
        *normal = shading;

        if (triangle.shader == 0) return {kPlainGrey, kPlainGrey, kPlainGrey};
        standin::SurfaceSample sample{};
        sample.instance = instance.tag;
        sample.shader = triangle.shader;
        sample.point = ToMi(*point);
        sample.normal = ToMi(shading);
        sample.dir = ToMi(dir);
        sample.textures = textureCount != 0 ? textures : nullptr;
        sample.textureCount = textureCount;
        sample.frame = settings_.frame;
        miColor colour{kPlainGrey, kPlainGrey, kPlainGrey, 1.0f};
        if (!standin::ShadeSurface(sample, &colour)) return {kPlainGrey, kPlainGrey, kPlainGrey};
        return {colour.r, colour.g, colour.b};
    }

    const PreviewScene& scene_;
    const RenderSettings& settings_;
    Vec position_{}, sun_{};
    Basis basis_{};
    float tanUp_ = 1, tanRight_ = 1, groundZ_ = 0;
};

}  // namespace

Camera FramingCamera(const PreviewScene& scene, int width, int height, float fovDegrees) {
    const RTCBounds& b = scene.Bounds();
    Camera camera;
    camera.fovDegrees = fovDegrees;
    // Seen from the front left, 30 degrees above the horizon.
    const Vec towardsCamera = Normalize(Vec{-0.45f, -0.78f, 0.5f});
    if (b.lower_x > b.upper_x) {
        camera.position = {towardsCamera.x * 10, towardsCamera.y * 10, towardsCamera.z * 10};
        camera.target = {0, 0, 0};
        return camera;
    }
    Vec centre{0.5f * (b.lower_x + b.upper_x), 0.5f * (b.lower_y + b.upper_y),
               0.5f * (b.lower_z + b.upper_z)};
    const Basis basis = CameraBasis(centre + towardsCamera, centre);
    // A small margin inside the frame's edges.
    const float tanUp = 0.94f * std::tan(0.5f * fovDegrees * float(M_PI) / 180.0f);
    const float tanRight = tanUp * float(width) / float(std::max(height, 1));
    const Vec half{0.5f * (b.upper_x - b.lower_x), 0.5f * (b.upper_y - b.lower_y),
                   0.5f * (b.upper_z - b.lower_z)};
    const float nearest = 1e-3f + 0.02f * std::sqrt(Dot(half, half));

    // Every corner of every instance's box, in world space, folded into one
    // value per range of the database's instances and the ranges joined.
    // The folds take minima and maxima only, which come out the same in any
    // order, so the camera does not depend on the threads. The scene's box
    // alone would frame its empty corners too: a meadow's near corner holds
    // no copy.
    const auto foldCorners = [&scene](auto identity, auto&& add, auto&& join) {
        return tbb::parallel_reduce(
            tbb::blocked_range<size_t>(0, standin::InstanceCount(), 1 << 14), identity,
            [&](const tbb::blocked_range<size_t>& range, auto folded) {
                scene.ForEachPlaced(
                    range.begin(), range.end(), [&](const RTCBounds& box, const miScalar* m) {
                        for (int corner = 0; corner < 8; ++corner) {
                            const Vec p{corner & 1 ? box.upper_x : box.lower_x,
                                        corner & 2 ? box.upper_y : box.lower_y,
                                        corner & 4 ? box.upper_z : box.lower_z};
                            add(folded, Vec{p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12],
                                            p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
                                            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]});
                        }
                    });
                return folded;
            },
            join);
    };
    // A larger value replaces the kept one, a NaN never does: the same as
    // std::max over finite values, and independent of the order.
    const auto raise = [](float& kept, float value) {
        if (value > kept) kept = value;
    };
    const auto lower = [](float& kept, float value) {
        if (value < kept) kept = value;
    };
    // How far back from `target` every corner lies inside the frustum and
    // in front of the camera.
    const auto distanceFrom = [&](Vec target) {
        return foldCorners(
            nearest,
            [&](float& distance, Vec corner) {
                const Vec offset = corner - target;
                const float depth = Dot(offset, basis.forward);
                raise(distance, nearest - depth);
                raise(distance, std::fabs(Dot(offset, basis.right)) / tanRight - depth);
                raise(distance, std::fabs(Dot(offset, basis.up)) / tanUp - depth);
            },
            [&](float a, float b) {
                raise(a, b);
                return a;
            });
    };
    float distance = distanceFrom(centre);
    // Perspective makes what lies near the camera take more of the frame
    // than the box's centre suggests: move the target sideways to the middle
    // of what the frame shows, twice, then back off as far as needed.
    for (int pass = 0; pass < 2; ++pass) {
        const Vec position = centre + towardsCamera * distance;
        struct Extent {
            float lowX = 1e30f, highX = -1e30f, lowY = 1e30f, highY = -1e30f;
        };
        const Extent e = foldCorners(
            Extent{},
            [&](Extent& extent, Vec corner) {
                const Vec offset = corner - position;
                const float depth = std::max(Dot(offset, basis.forward), nearest);
                const float x = Dot(offset, basis.right) / depth, y = Dot(offset, basis.up) / depth;
                lower(extent.lowX, x), raise(extent.highX, x);
                lower(extent.lowY, y), raise(extent.highY, y);
            },
            [&](Extent a, const Extent& b) {
                lower(a.lowX, b.lowX), raise(a.highX, b.highX);
                lower(a.lowY, b.lowY), raise(a.highY, b.highY);
                return a;
            });
        const float lowX = e.lowX, highX = e.highX, lowY = e.lowY, highY = e.highY;
        centre = centre + basis.right * (0.5f * (lowX + highX) * distance) +
                 basis.up * (0.5f * (lowY + highY) * distance);
        distance = distanceFrom(centre);
    }
    const Vec position = centre + towardsCamera * distance;
    camera.position = {position.x, position.y, position.z};
    camera.target = {centre.x, centre.y, centre.z};
    return camera;
}

Picture RenderPicture(const PreviewScene& scene, const RenderSettings& settings) {
    Picture picture;
    picture.width = settings.width;
    picture.height = settings.height;
    const size_t pixels = size_t(settings.width) * size_t(settings.height);
    picture.rgb.assign(3 * pixels, 0);
    picture.hitInstance.assign(pixels, 0);

    const Tracer tracer(scene, settings);
    const int tilesAcross = (settings.width + kTileSize - 1) / kTileSize;
    const int tilesDown = (settings.height + kTileSize - 1) / kTileSize;
    const int tiles = tilesAcross * tilesDown;
    std::atomic<int64_t> rays{0};
    std::atomic<int> done{0};
    std::mutex reporting;
    int reported = 0;

    const auto render = [&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, tiles, 1),
            [&](const tbb::blocked_range<int>& range) {
                for (int t = range.begin(); t != range.end(); ++t) {
                    const int x0 = (t % tilesAcross) * kTileSize;
                    const int y0 = (t / tilesAcross) * kTileSize;
                    int64_t tileRays = 0;
                    tracer.Tile(x0, y0, std::min(x0 + kTileSize, settings.width),
                                std::min(y0 + kTileSize, settings.height), picture, &tileRays);
                    rays.fetch_add(tileRays, std::memory_order_relaxed);
                    const int finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
                    // A busy reporter is skipped rather than waited for; the
                    // caller reports completion at the end.
                    if (settings.progress && reporting.try_lock()) {
                        if (finished > reported) {
                            reported = finished;
                            settings.progress(double(finished) / double(tiles));
                        }
                        reporting.unlock();
                    }
                }
            },
            tbb::simple_partitioner());
    };
    if (settings.threads > 0) {
        tbb::task_arena arena(settings.threads);
        arena.execute(render);
    } else {
        render();
    }
    if (settings.progress && reported < tiles) settings.progress(1.0);
    picture.rays = rays.load();
    return picture;
}

}  // namespace fernfall::preview
