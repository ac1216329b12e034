// The scene-text side of the database: naming shader calls, materials'
// surface shaders, and read-only views of shader calls, materials, material
// lists, user data and carrier instances; the scene's camera.
#include <cmath>
#include <cstring>

#include "standin/renderer/Database.h"

namespace fernfall::standin {

using detail::Database;
using detail::Db;
using detail::Kind;

namespace {

// Brings the creation orders up to date with the element list.
detail::SceneRegistry& Registry() noexcept {
    // Each call takes up the scan where the last one stopped, so an accessor that goes through
    // here sees elements added since, and old ones aren't walked again.
    Database& db = Db();
    detail::SceneRegistry& r = db.registry_;
    for (; r.elementsScanned < db.elements_.size(); ++r.elementsScanned) {
        const detail::Element& e = db.elements_[r.elementsScanned];
        // A tag is the element's place plus one: the element at place 0 gets tag 1, and 0 is left
        // to mean none.
        const auto tag = static_cast<miTag>(r.elementsScanned + 1);
        // An element is judged once, as the scan passes it; a Function element whose pointer is
        // null at that moment stays out of shaderCalls.
        if (e.kind == Kind::Function && db.functions_[e.index].function != nullptr)
            r.shaderCalls.push_back(tag);
        else if (e.kind == Kind::CarrierInstance)
            r.carriers.push_back(tag);
        else if (e.kind == Kind::Material)
            r.materials.push_back(tag);
    }
    return r;
}

// Asks the element itself, not the scanned order, so it needs no catching up first.
bool IsShaderCall(miTag tag) noexcept {
    detail::FunctionData* f = Db().Function(tag);
    return f != nullptr && f->function != nullptr;
}

}  // namespace

// Returns false and records nothing when the tag is no shader call, a text is null or empty, or
// the name is taken, even if this same call holds it.
bool DescribeShaderCall(miTag call, const char* declaration, const char* name) noexcept {
    if (!IsShaderCall(call) || declaration == nullptr || declaration[0] == '\0' ||
        name == nullptr || name[0] == '\0')
        return false;
    detail::SceneRegistry& r = Registry();
    if (r.callNames.contains(name)) return false;
    auto& d = r.described[call];
    // A call described again gives up its old name.
    if (d.name != nullptr) r.callNames.erase(d.name);
    // The deque never moves its strings when it grows, so these pointers stay good until Clear.
    // Texts of an earlier description stay there too, so pointers already handed out survive a new
    // one.
    d.declaration = r.texts.emplace_back(declaration).c_str();
    d.name = r.texts.emplace_back(name).c_str();
    // The key is a view of the kept copy, not of the caller's `name`, which may go after the
    // return.
    r.callNames.emplace(d.name, call);
    // The declaration, when it has been read, tells which fields begin an
    // array; a struct's arrays are left as plain fields.
    detail::FunctionData& f = *Db().Function(call);
    // Emptied first, so that describing a call again replaces its layouts instead of adding to
    // them.
    f.arrays.clear();
    const ParsedShader declared = FindParsedShader(declaration);
    for (size_t i = 0; i < declared.fieldCount; ++i) {
        const ParsedField& field = declared.fields[i];
        // Only element sizes from 1 to 64 pass: 64 is kept, 0 and 65 are skipped.
        if (field.isArray == 0 || field.type == kTypeStruct || std::strchr(field.name, '.') ||
            field.elementSize <= 0 || field.elementSize > 64)
            continue;
        f.arrays.push_back(detail::ArrayLayout{
            static_cast<uint32_t>(field.offset), static_cast<uint32_t>(field.countOffset),
            static_cast<uint32_t>(field.elementOffset), static_cast<uint32_t>(field.elementSize)});
    }
    return true;
}

// A shader of 0 is accepted and takes away an earlier choice; the material then reads back as one
// never given a shader.
bool SetMaterialShader(miTag material, miTag shader) noexcept {
    if (!Db().IsKind(material, Kind::Material)) return false;
    if (shader != 0 && !IsShaderCall(shader)) return false;
    Registry().materialShaders[material] = shader;
    return true;
}

ShaderCallInfo ShaderCallWithTag(miTag tag) noexcept {
    if (!IsShaderCall(tag)) return ShaderCallInfo{};
    const detail::FunctionData& f = *Db().Function(tag);
    detail::SceneRegistry& r = Registry();
    ShaderCallInfo info{};
    info.tag = tag;
    if (auto it = r.described.find(tag); it != r.described.end()) {
        info.declaration = it->second.declaration;
        info.name = it->second.name;
    }
    info.function = f.function;
    info.parameters = f.Parameters();
    info.parameterSize = static_cast<uint32_t>(f.blockSize);
    info.record = f.record;
    return info;
}

size_t ShaderCallCount() noexcept { return Registry().shaderCalls.size(); }

// Indexes follow creation order and keep their meaning as calls are added.
ShaderCallInfo ShaderCallAt(size_t index) noexcept {
    const auto& calls = Registry().shaderCalls;
    return index < calls.size() ? ShaderCallWithTag(calls[index]) : ShaderCallInfo{};
}

MaterialInfo MaterialWithTag(miTag tag) noexcept {
    Database& db = Db();
    if (!db.IsKind(tag, Kind::Material)) return MaterialInfo{};
    detail::SceneRegistry& r = Registry();
    MaterialInfo info{tag, 0, nullptr};
    if (auto it = r.materialShaders.find(tag); it != r.materialShaders.end())
        info.shader = it->second;
    // A material's name is one of the few names given to setup elements.
    for (const std::string& name : db.setupNames_)
        if (db.LookupName(name) == tag) {
            // The first setup name that resolves to this tag wins. The pointer is into the
            // database's own string, and stays null if none matches.
            info.name = name.c_str();
            break;
        }
    return info;
}

size_t MaterialCount() noexcept { return Registry().materials.size(); }

MaterialInfo MaterialAt(size_t index) noexcept {
    const auto& materials = Registry().materials;
    return index < materials.size() ? MaterialWithTag(materials[index]) : MaterialInfo{};
}

MaterialListInfo MaterialListWithTag(miTag tag) noexcept {
    Database& db = Db();
    if (!db.IsKind(tag, Kind::MaterialList)) return MaterialListInfo{};
    // Find's result is used unchecked because IsKind has already accepted the tag.
    const auto& list = db.materialLists_[db.Find(tag)->index];
    return MaterialListInfo{tag, 0, list.data(), list.size()};
}

UserDataInfo UserDataWithTag(miTag tag) noexcept {
    Database& db = Db();
    if (!db.IsKind(tag, Kind::UserData)) return UserDataInfo{};
    const detail::UserData& data = db.userData_[db.Find(tag)->index];
    return UserDataInfo{tag, static_cast<uint32_t>(data.size), data.bytes};
}

size_t CarrierInstanceCount() noexcept { return Registry().carriers.size(); }

// `tag` may be null; otherwise it is written either way, with 0 when the index is past the end.
const miInstance* CarrierInstanceAt(size_t index, miTag* tag) noexcept {
    const auto& carriers = Registry().carriers;
    if (index >= carriers.size()) {
        if (tag != nullptr) *tag = 0;
        return nullptr;
    }
    if (tag != nullptr) *tag = carriers[index];
    return Db().Carrier(carriers[index]);
}

// Null puts back the default camera. A rejected camera leaves the stored one as it was, since
// every check comes before the write.
bool SetSceneCamera(const SceneCamera* camera) noexcept {
    if (camera == nullptr) {
        Db().camera_ = SceneCamera{};
        return true;
    }
    bool apart = false;
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(camera->position[i]) || !std::isfinite(camera->target[i])) return false;
        // One differing axis is enough: (0,0,5) looking at (0,0,0) passes, while equal points give
        // no direction to look in.
        apart = apart || camera->position[i] != camera->target[i];
    }
    // Written as a negated range so that a NaN angle, which fails both comparisons, is refused
    // too; 0 and 180 themselves are out.
    if (!apart || !(camera->fovDegrees > 0.0f && camera->fovDegrees < 180.0f)) return false;
    Db().camera_ = *camera;
    // Set after the copy, so the caller's own value of `present` doesn't matter.
    Db().camera_.present = 1;
    return true;
}

SceneCamera SceneCameraInfo() noexcept { return Db().camera_; }

}  // namespace fernfall::standin
