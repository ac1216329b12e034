// The stand-in host's scene: nodes, objects, the core interface, the plug-in
// directory, the file resolution manager and the scatter definitions.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "frame/platform/Platform.h"
#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

namespace fernfall::standin::detail {
namespace {

// Each thread has its own buffer, so a failure on one thread doesn't show up on another. The entry
// points below write it on failure and leave it alone on success, so old text stays until the next
// failure or ResetHost on the same thread.
thread_local char tLastError[512] = "";

class HostNode;
class ProxyFileObject;

enum class ObjectKind { kMesh, kProcedural, kProxyFile, kHelper };

// One object the scene owns, with its conversion record.
struct ObjectEntry {
    ObjectKind kind = ObjectKind::kMesh;
    // Set for kMesh entries only; the other kinds are owned through the next member.
    std::unique_ptr<HostMeshObject> mesh;
    // The deleter is a plain function pointer that casts back to the concrete class, so one member
    // can own several object classes.
    std::unique_ptr<Object, void (*)(Object*)> other{nullptr, nullptr};
    // Counts requests, not successes: a conversion that returns null is counted too.
    std::atomic<int64_t> conversions{0};
    std::atomic<TimeValue> lastConversionTime{0};
};

// The address of an entry is stored inside its own desc, so entries live on the heap behind
// unique_ptr and must not be copied or moved.
struct PluginEntry {
    std::wstring fileName;
    HostModule handle = nullptr;
    // Set only by RegisterPluginModule. ResetHost unloads just these modules; a handle given to
    // RegisterPluginEntry stays with its caller.
    bool loadedHere = false;
    DllDesc desc{};
};

// info points into label and sources of the same record, so a record must stay at one address and
// those pointers must be set again when either member changes.
struct ScatterRecord {
    ScatterInfo info{};
    std::wstring label;
    std::vector<INode*> sources;
    // Weights 1, 2.5 and 0.5 are kept as 1, 3.5 and 4, so entry i is the total up to and including
    // source i.
    std::vector<double> weightSums;  // running sums, parallel to sources
    bool weighted = false;           // some weight is not 1
};

// The containers carry no lock; only the counters and per-node records are atomic. Build or reset
// the scene while no other thread reads it.
struct Scene {
    std::unordered_map<ULONG, std::unique_ptr<HostNode>> nodes;
    // The first handle PickHandle tries next. 0 is never handed out, because it means "choose one
    // for me" in a request and "refused" in an answer.
    ULONG nextHandle = 1;
    // Keyed by the object's own address, so a pointer can be looked up without being dereferenced.
    std::unordered_map<const Object*, std::unique_ptr<ObjectEntry>> objects;
    std::vector<std::unique_ptr<PluginEntry>> plugins;
    std::wstring sceneFolder;
    std::vector<std::wstring> searchFolders;
    std::vector<std::unique_ptr<ScatterRecord>> scatters;
};

Scene& TheScene() {
    static Scene* scene = new Scene();  // lives as long as the process; see ResetHost
    return *scene;
}

// ResetHost leaves this one alone: converted objects belong to whoever asked for them and may
// outlive the scene. Zeroing it would let their later release push the count below zero.
std::atomic<int64_t> gLiveConverted{0};
std::atomic<int64_t> gConversionsMade{0};
std::atomic<int64_t> gSceneDeleteRequests{0};
std::atomic<int64_t> gNodeLookups{0};
std::atomic<int64_t> gResolverCalls{0};
std::atomic<int64_t> gResolverFound{0};
std::atomic<int32_t> gResolverLastAssetType{0};
std::atomic<BOOL> gResolverLastSkip{0};

// Sets the private handle of a host record whose only member is that handle:
// such records are trivially copyable, so their bytes may be written.
template <typename T>
void SetHostData(T& record, void* data) noexcept {
    // Equal size shows that the record has no room for anything beside the handle, and trivial
    // copyability is what makes the byte copy below legal.
    static_assert(sizeof(T) == sizeof(void*) && std::is_trivially_copyable_v<T>);
    std::memcpy(static_cast<void*>(&record), &data, sizeof data);
}

ObjectEntry* FindEntry(const Object* object) {
    auto& objects = TheScene().objects;
    // Meshes returned by a conversion are never entered in this map, so they come back as null
    // here, as does a null pointer.
    const auto it = objects.find(object);
    return it != objects.end() ? it->second.get() : nullptr;
}

class HostNode final : public INode {
public:
    // evaluated is not owned and may be null, as it is for the node of a scatter.
    HostNode(ULONG handle, std::wstring name, int32_t identifier, Object* evaluated)
        : handle_(handle), name_(std::move(name)), identifier_(identifier), state_{evaluated} {}

    const MCHAR* GetName() override {
        TraceHostCall("INode::GetName");
        // The name is never changed after construction, so the pointer stays good as long as the
        // node does.
        return name_.c_str();
    }
    ULONG GetHandle() override { return handle_; }
    int32_t GetNodeIdentifier() override {
        TraceHostCall("INode::GetNodeIdentifier");
        return identifier_.load(std::memory_order_relaxed);
    }

    // The time and the hidden flag are only recorded; neither changes the answer. The returned
    // reference is to a member and ends with the node.
    const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden) override {
        TraceHostCall("INode::EvalWorldState");
        // Three separate relaxed writes: when threads evaluate the same node at once, the last
        // time and the last flag may come from different calls.
        evaluations_.fetch_add(1, std::memory_order_relaxed);
        lastTime_.store(t, std::memory_order_relaxed);
        lastEvalHidden_.store(evalHidden, std::memory_order_relaxed);
        return state_;
    }

    void SetIdentifier(int32_t value) noexcept {
        identifier_.store(value, std::memory_order_relaxed);
    }
    NodeEvalRecord Evaluations() const noexcept {
        return {evaluations_.load(std::memory_order_relaxed),
                lastTime_.load(std::memory_order_relaxed),
                lastEvalHidden_.load(std::memory_order_relaxed)};
    }

private:
    ULONG handle_;
    std::wstring name_;
    // Atomic because it can change after creation, through SetNodeIdentifier or when the node
    // becomes a scatter source.
    std::atomic<int32_t> identifier_;
    ObjectState state_;  // the object as every time evaluates it: nothing here is animated
    std::atomic<int64_t> evaluations_{0};
    std::atomic<TimeValue> lastTime_{0};
    std::atomic<BOOL> lastEvalHidden_{0};
};

// The scene's own node behind an interface pointer, or null for any other.
HostNode* FindNode(INode* node) {
    // The pointer is dereferenced below for its handle, so it must be null or point to a live
    // node.
    if (node == nullptr) return nullptr;
    auto& nodes = TheScene().nodes;
    const auto it = nodes.find(node->GetHandle());
    // Comparing the address as well rejects a foreign INode that merely carries the same handle as
    // one of ours.
    return it != nodes.end() && it->second.get() == node ? it->second.get() : nullptr;
}

class ProceduralObject final : public Object {
public:
    explicit ProceduralObject(const ProceduralDesc& desc) : desc_(desc) {}

    Class_ID ClassID() override {
        TraceHostCall("Object::ClassID");
        return kProceduralClassID;
    }

    Object* ConvertToType(TimeValue t, Class_ID classId) override {
        // Recorded before the class check, so a request for an unsupported class is counted as
        // well.
        RecordConversion(this, t);
        // A triangle mesh is the only target; any other class gets null.
        if (!(classId == triObjectClassID)) return nullptr;
        try {
            auto data = BuildProceduralMesh(desc_);
            if (!data) return nullptr;
            // A new object on each call, owned by the caller and not entered in the scene. The
            // flag is true here and false in AdoptSceneMesh, which tells converted meshes from
            // scene-owned ones.
            return new HostMeshObject(std::move(data), true);
        } catch (...) {
            // Running out of memory looks to the caller like a conversion that isn't possible; no
            // exception leaves through the interface.
            return nullptr;
        }
    }

    // Only counts the request. The scene owns the object and frees it in ResetHost, so a real
    // delete here would end in a double free.
    void DeleteThis() override { CountSceneObjectDeleteRequest(); }
    IParamBlock2* GetParamBlock(int) override { return nullptr; }

private:
    ProceduralDesc desc_;
};

class ProxyParamBlock final : public IParamBlock2 {
public:
    ProxyParamBlock(const MCHAR* path, bool hasScale, float scale)
        : hasPath_(path != nullptr),
          path_(path != nullptr ? path : L""),
          hasScale_(hasScale),
          scale_(scale) {}

    // A missing parameter, or one of the other type, answers FALSE and leaves
    // the value as it was.
    BOOL GetValue(ParamID id, TimeValue t, const MCHAR*& value, Interval& valid,
                  int tabIndex) override {
        TraceHostCall("IParamBlock2::GetValue");
        // Both the id and the overload must match: asking for the scale parameter through this
        // overload answers FALSE.
        const BOOL found = id == kProxyPathParam && hasPath_ ? 1 : 0;
        // Logged whether found or not. The caller's interval is recorded as it was passed in and
        // is never narrowed.
        Record(id, 0, t, valid, tabIndex, found);
        // Hands out a pointer into the block's own string, which lasts until the proxy object is
        // freed.
        if (found) value = path_.c_str();
        return found;
    }

    BOOL GetValue(ParamID id, TimeValue t, float& value, Interval& valid, int tabIndex) override {
        TraceHostCall("IParamBlock2::GetValue");
        const BOOL found = id == kProxyScaleParam && hasScale_ ? 1 : 0;
        Record(id, 1, t, valid, tabIndex, found);
        if (found) value = scale_;
        return found;
    }

    const std::vector<ParamRead>& Reads() const noexcept { return reads_; }

private:
    // asFloat tells which overload was called: 0 for the path text, 1 for the number.
    void Record(ParamID id, int16_t asFloat, TimeValue t, const Interval& valid, int tabIndex,
                BOOL result) noexcept {
        try {
            reads_.push_back({id, asFloat, t, tabIndex, valid.Start(), valid.End(), result});
        } catch (...) {
            // A read that cannot be recorded still answers.
        }
    }

    bool hasPath_;
    std::wstring path_;
    bool hasScale_;
    float scale_;
    // In call order and growing without limit until the object is freed. Unlike the atomic
    // counters it is a plain vector, so one proxy must be read by one thread at a time.
    std::vector<ParamRead> reads_;
};

class ProxyFileObject final : public Object {
public:
    ProxyFileObject(const ProxyFileDesc& desc, Object* evaluated)
        : block_(desc.path, desc.hasScale != 0, desc.scale), evaluated_(evaluated) {}

    Class_ID ClassID() override {
        TraceHostCall("Object::ClassID");
        return kProxyFileClassID;
    }

    // The geometry lies in the file, which only the renderer reads: the host
    // has no mesh to give.
    Object* ConvertToType(TimeValue t, Class_ID) override {
        RecordConversion(this, t);
        return nullptr;
    }

    void DeleteThis() override { CountSceneObjectDeleteRequest(); }
    IParamBlock2* GetParamBlock(int index) override {
        TraceHostCall("Object::GetParamBlock");
        // A proxy has exactly one block, at index 0.
        return index == 0 ? &block_ : nullptr;
    }

    Object* Evaluated() noexcept { return evaluated_ != nullptr ? evaluated_ : this; }
    const ProxyParamBlock& Block() const noexcept { return block_; }

private:
    ProxyParamBlock block_;
    // Not owned: the mesh has its own entry in the scene's object map and is freed from there.
    Object* evaluated_;
};

// A point or dummy: nothing to mesh, whatever class is asked for.
class HelperObject final : public Object {
public:
    Class_ID ClassID() override {
        TraceHostCall("Object::ClassID");
        return kHelperClassID;
    }
    Object* ConvertToType(TimeValue t, Class_ID) override {
        RecordConversion(this, t);
        return nullptr;
    }
    void DeleteThis() override { CountSceneObjectDeleteRequest(); }
    IParamBlock2* GetParamBlock(int) override {
        TraceHostCall("Object::GetParamBlock");
        return nullptr;
    }
};

ProxyFileObject* FindProxy(Object* object) {
    const ObjectEntry* entry = FindEntry(object);
    // The kind recorded at adoption serves as the type check for the cast below. Only
    // CreateProxyFileObject adds entries of this kind, and it passes a ProxyFileObject.
    if (entry == nullptr || entry->kind != ObjectKind::kProxyFile) return nullptr;
    return static_cast<ProxyFileObject*>(object);
}

class HostResolver final : public IFileResolutionManager {
public:
    // The asset type and the skip flag are recorded for ResolverCalls but don't steer the search.
    // On a miss the path is left as it came in.
    bool GetFullFilePath(MaxSDK::Util::Path& path, int assetType, bool skipMissingFiles) override {
        TraceHostCall("IFileResolutionManager::GetFullFilePath");
        gResolverCalls.fetch_add(1, std::memory_order_relaxed);
        gResolverLastAssetType.store(assetType, std::memory_order_relaxed);
        gResolverLastSkip.store(skipMissingFiles ? 1 : 0, std::memory_order_relaxed);
        try {
            if (Resolve(path)) {
                gResolverFound.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        } catch (...) {
            // A path the file system cannot take is not found.
        }
        return false;
    }

private:
    static bool IsFile(const std::filesystem::path& candidate) {
        std::error_code error;
        // The error_code overload turns a missing file or an unreadable folder into false instead
        // of an exception. A directory is not a regular file, so it is refused too.
        return std::filesystem::is_regular_file(candidate, error);
    }

    // The host answers a found file by its full path, absolute and without
    // "." or ".." steps, however the scene's folders and the object spell it.
    static bool Found(MaxSDK::Util::Path& path, const std::filesystem::path& file) {
        // Normalising works on the text alone: /scenes/a/../maps/x.obj becomes /scenes/maps/x.obj
        // without asking the disk.
        path.SetString(file.lexically_normal().wstring().c_str());
        return true;
    }

    static bool Resolve(MaxSDK::Util::Path& path) {
        const InsideHost inside;
        const WStr text = path.GetString();
        const std::wstring given(text.data());
        if (given.empty()) return false;
        const std::filesystem::path asGiven(given);
        // An absolute path that exists wins outright. One that doesn't falls through, and only its
        // file name is looked for in the folders.
        if (asGiven.is_absolute() && IsFile(asGiven)) return Found(path, asGiven);
        // The file name part, split at either separator: scenes keep paths
        // written on other systems.
        const size_t cut = given.find_last_of(L"/\\");
        // "D:\maps\tree.obj" gives "tree.obj" even where the backslash is not a separator for
        // std::filesystem.
        const std::wstring name = cut == std::wstring::npos ? given : given.substr(cut + 1);
        // A path ending in a separator names a folder, not a file.
        if (name.empty()) return false;

        const Scene& scene = TheScene();
        std::vector<const std::wstring*> folders;
        // The scene folder goes ahead of the search folders, which keep the order they were added
        // in; the first hit ends the search.
        if (!scene.sceneFolder.empty()) folders.push_back(&scene.sceneFolder);
        for (const auto& folder : scene.searchFolders) folders.push_back(&folder);
        for (const std::wstring* folder : folders) {
            const std::filesystem::path base(*folder);
            // With folders A and B, "maps/tree.obj" is tried as A/maps/tree.obj, A/tree.obj,
            // B/maps/tree.obj, B/tree.obj. A bare name skips the nested step, which would only
            // repeat the next one. An absolute path skips it because joining it to base would drop
            // base.
            if (!asGiven.is_absolute() && cut != std::wstring::npos) {
                const std::filesystem::path nested = base / asGiven;
                if (IsFile(nested)) return Found(path, nested);
            }
            const std::filesystem::path candidate = base / name;
            if (IsFile(candidate)) return Found(path, candidate);
        }
        return false;
    }
};

class HostInterface final : public Interface {
public:
    INode* GetINodeByHandle(ULONG handle) override {
        TraceHostCall("Interface::GetINodeByHandle");
        // Counts every lookup, including those that find nothing.
        gNodeLookups.fetch_add(1, std::memory_order_relaxed);
        auto& nodes = TheScene().nodes;
        const auto it = nodes.find(handle);
        return it != nodes.end() ? it->second.get() : nullptr;
    }

    DllDir& GetDllDir() override {
        TraceHostCall("Interface::GetDllDir");
        return dir_;
    }

private:
    // Holds no list of its own: DllDir::Count and operator[] read the scene's plug-ins directly,
    // so it never needs refreshing.
    DllDir dir_{};
};

HostInterface gInterface;
HostResolver gResolver;

// Turns a wish into a free handle: 0 asks for any, another value is taken as it is or refused with
// 0. With 1 and 2 already in use and nextHandle at 1, the loop stops at 3, returns 3 and leaves 4
// for next time.
ULONG PickHandle(ULONG wanted) {
    Scene& scene = TheScene();
    if (wanted != 0) return scene.nodes.count(wanted) != 0 ? 0 : wanted;
    while (scene.nodes.count(scene.nextHandle) != 0 || scene.nextHandle == 0) ++scene.nextHandle;
    return scene.nextHandle++;
}

INode* AddNode(ULONG wanted, const MCHAR* name, int32_t identifier, Object* object) {
    const ULONG handle = PickHandle(wanted);
    if (handle == 0) {
        SetLastError("node handle already taken");
        return nullptr;
    }
    Object* evaluated = object;
    if (ProxyFileObject* proxy = FindProxy(object)) evaluated = proxy->Evaluated();
    auto node = std::make_unique<HostNode>(handle, std::wstring(name != nullptr ? name : L""),
                                           identifier, evaluated);
    // Taken before the move below empties the pointer. The node itself lives on the heap, so its
    // address survives growth of the map.
    INode* result = node.get();
    TheScene().nodes.emplace(handle, std::move(node));
    return result;
}

ObjectEntry& AddEntry(ObjectKind kind, const Object* key) {
    auto entry = std::make_unique<ObjectEntry>();
    entry->kind = kind;
    ObjectEntry& result = *entry;
    // The key must be new, since emplace would otherwise discard the entry and leave result
    // dangling. Callers pass the address of an object they have just allocated, which can't be in
    // the map.
    TheScene().objects.emplace(key, std::move(entry));
    return result;
}

bool Finite(float v) noexcept { return std::isfinite(v); }

using OwnedObject = std::unique_ptr<Object, void (*)(Object*)>;

template <typename T>
Object* AdoptSceneObject(ObjectKind kind, T* object) {
    // Ownership is taken before AddEntry allocates, so an exception there still deletes the
    // object.
    OwnedObject owned(object, [](Object* o) { delete static_cast<T*>(o); });
    // The move happens only after AddEntry has returned, so until then owned is still responsible
    // for the object.
    AddEntry(kind, object).other = std::move(owned);
    return object;
}

PluginEntry& AddPluginEntry(const MCHAR* fileName, HostModule handle) {
    auto entry = std::make_unique<PluginEntry>();
    entry->fileName = fileName != nullptr ? fileName : L"";
    entry->handle = handle;
    // Links the descriptor back to its entry; DllDesc::GetFileName and GetHandle read this
    // pointer.
    SetHostData(entry->desc, entry.get());
    PluginEntry& result = *entry;
    // Growth of the vector moves the unique_ptrs, not the entries, so the address stored in desc
    // stays right.
    TheScene().plugins.push_back(std::move(entry));
    return result;
}

}  // namespace

void SetLastError(const char* text) noexcept {
    // Goes through "%s" so a percent sign in the text is printed as it is. Longer text is cut to
    // 511 characters and a terminator; null clears the message.
    std::snprintf(tLastError, sizeof tLastError, "%s", text != nullptr ? text : "");
}

void CountConversionMade() {
    gConversionsMade.fetch_add(1, std::memory_order_relaxed);
    // Paired with CountConvertedObjectFreed, which lowers only the live count; the total of
    // conversions never goes down between resets.
    gLiveConverted.fetch_add(1, std::memory_order_relaxed);
}

// Runs as a converted object deletes itself.
void CountConvertedObjectFreed() {
    TraceHostCall("Object::DeleteThis");
    gLiveConverted.fetch_sub(1, std::memory_order_relaxed);
}

void CountSceneObjectDeleteRequest() {
    TraceHostCall("Object::DeleteThis");
    gSceneDeleteRequests.fetch_add(1, std::memory_order_relaxed);
}

// Every class's ConvertToType starts here.
void RecordConversion(Object* object, TimeValue t) {
    TraceHostCall("Object::ConvertToType");
    // Objects the scene doesn't own are traced but have no record to update.
    if (ObjectEntry* entry = FindEntry(object)) {
        entry->conversions.fetch_add(1, std::memory_order_relaxed);
        entry->lastConversionTime.store(t, std::memory_order_relaxed);
    }
}

TriObject* AdoptSceneMesh(std::unique_ptr<MeshData> data) {
    auto object = std::make_unique<HostMeshObject>(std::move(data), false);
    HostMeshObject* result = object.get();
    // If AddEntry throws, object still owns the mesh and frees it.
    AddEntry(ObjectKind::kMesh, result).mesh = std::move(object);
    return result;
}

}  // namespace fernfall::standin::detail

namespace fernfall::standin {

using detail::TheScene;

// Every node, object and scatter pointer handed out earlier is invalid after this call.
void ResetHost() noexcept {
    detail::Scene& scene = TheScene();
    // Nodes and scatters refer to objects, and plug-ins may still refer to
    // nodes: release them in that order.
    scene.scatters.clear();
    scene.nodes.clear();
    // Starting again at 1 gives a scene rebuilt by the same steps the same automatic handles.
    scene.nextHandle = 1;
    scene.objects.clear();
    for (const auto& entry : scene.plugins) {
        // Must run before the entries are cleared, since the handles are stored in them.
        if (entry->loadedHere) platform::UnloadModule(entry->handle);
    }
    scene.plugins.clear();
    scene.sceneFolder.clear();
    scene.searchFolders.clear();
    detail::ResetValueSettings();
    detail::gConversionsMade.store(0, std::memory_order_relaxed);
    detail::gSceneDeleteRequests.store(0, std::memory_order_relaxed);
    detail::gNodeLookups.store(0, std::memory_order_relaxed);
    detail::gResolverCalls.store(0, std::memory_order_relaxed);
    detail::gResolverFound.store(0, std::memory_order_relaxed);
    detail::gResolverLastAssetType.store(0, std::memory_order_relaxed);
    detail::gResolverLastSkip.store(0, std::memory_order_relaxed);
    // Clears the message of the calling thread only.
    detail::SetLastError("");
    detail::ClearHostViolations();
    SetHostCallTrace(nullptr, nullptr);
}

// Points into the calling thread's buffer, so copy the text if it must outlive the next failure on
// that thread.
const char* LastHostError() noexcept { return detail::tLastError; }

TriObject* CreateMeshObject(const MeshDesc& desc) noexcept {
    try {
        auto data = detail::BuildMeshData(desc);
        return data ? detail::AdoptSceneMesh(std::move(data)) : nullptr;
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

Object* CreateProceduralObject(const ProceduralDesc& desc) noexcept {
    try {
        // Build once now, so a shape that cannot be meshed is refused here.
        if (!detail::BuildProceduralMesh(desc)) {
            detail::SetLastError("invalid parametric object");
            return nullptr;
        }
        // The mesh built above was only a trial and is already gone; each later ConvertToType
        // builds its own from the stored description.
        return detail::AdoptSceneObject(detail::ObjectKind::kProcedural,
                                        new detail::ProceduralObject(desc));
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

Object* CreateProxyFileObject(const ProxyFileDesc& desc) noexcept {
    try {
        // The scale is checked only when it is present; without hasScale its value is ignored.
        if (desc.hasScale != 0 && !detail::Finite(desc.scale)) {
            detail::SetLastError("proxy scale is not a finite number");
            return nullptr;
        }
        TriObject* evaluated = nullptr;
        if (desc.evaluatedMesh != nullptr) {
            evaluated = CreateMeshObject(*desc.evaluatedMesh);
            if (evaluated == nullptr) return nullptr;
        }
        return detail::AdoptSceneObject(detail::ObjectKind::kProxyFile,
                                        new detail::ProxyFileObject(desc, evaluated));
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

Object* CreateHelperObject() noexcept {
    try {
        return detail::AdoptSceneObject(detail::ObjectKind::kHelper, new detail::HelperObject());
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

int64_t LiveConvertedObjectCount() noexcept {
    return detail::gLiveConverted.load(std::memory_order_relaxed);
}

int64_t ConversionCount() noexcept {
    return detail::gConversionsMade.load(std::memory_order_relaxed);
}

ConversionRecord ObjectConversions(Object* object) noexcept {
    const detail::ObjectEntry* entry = detail::FindEntry(object);
    // An object outside the scene answers like one that was never converted.
    if (entry == nullptr) return {0, 0, 0};
    return {entry->conversions.load(std::memory_order_relaxed),
            entry->lastConversionTime.load(std::memory_order_relaxed), 0};
}

int64_t SceneObjectDeleteRequests() noexcept {
    return detail::gSceneDeleteRequests.load(std::memory_order_relaxed);
}

int32_t ParamReadCount(Object* proxy) noexcept {
    const detail::ProxyFileObject* object = detail::FindProxy(proxy);
    return object != nullptr ? static_cast<int32_t>(object->Block().Reads().size()) : 0;
}

bool ParamReadAt(Object* proxy, int32_t index, ParamRead* read) noexcept {
    const detail::ProxyFileObject* object = detail::FindProxy(proxy);
    if (object == nullptr || read == nullptr || index < 0) return false;
    const auto& reads = object->Block().Reads();
    // index is known not to be negative by now, so the cast to size_t can't wrap. On failure *read
    // is left untouched.
    if (static_cast<size_t>(index) >= reads.size()) return false;
    *read = reads[static_cast<size_t>(index)];
    return true;
}

INode* CreateNode(const NodeDesc& desc) noexcept {
    try {
        return detail::AddNode(desc.handle, desc.name, desc.nodeIdentifier, desc.object);
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

bool SetNodeIdentifier(INode* node, int32_t nodeIdentifier) noexcept {
    detail::HostNode* own = detail::FindNode(node);
    if (own == nullptr) return false;
    own->SetIdentifier(nodeIdentifier);
    return true;
}

NodeEvalRecord NodeEvaluations(INode* node) noexcept {
    const detail::HostNode* own = detail::FindNode(node);
    return own != nullptr ? own->Evaluations() : NodeEvalRecord{0, 0, 0};
}

int64_t NodeLookupCount() noexcept { return detail::gNodeLookups.load(std::memory_order_relaxed); }

HostModule RegisterPluginModule(const char* path, const MCHAR* fileName) noexcept {
    if (path == nullptr) {
        detail::SetLastError("no module path");
        return nullptr;
    }
    HostModule module = platform::LoadModule(path);
    if (module == nullptr) {
        // Written straight into the buffer because the message is put together from two parts; a
        // long path may cut off the loader's reason.
        std::snprintf(detail::tLastError, sizeof detail::tLastError, "cannot load %s: %s", path,
                      platform::LastLoadError());
        return nullptr;
    }
    try {
        // The flag is set only once the entry is in the list. From then on ResetHost unloads the
        // module, so the caller must not.
        detail::AddPluginEntry(fileName, module).loadedHere = true;
        return module;
    } catch (...) {
        // The entry never reached the list, so ResetHost wouldn't know of this module; it has to
        // be released here.
        platform::UnloadModule(module);
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

void RegisterPluginEntry(const MCHAR* fileName, HostModule handle) noexcept {
    try {
        detail::AddPluginEntry(fileName, handle);
    } catch (...) {
        detail::SetLastError("out of memory");
    }
}

void SetSceneFolder(const MCHAR* folder) noexcept {
    try {
        // Null empties the setting, and the resolver then leaves the scene folder out.
        TheScene().sceneFolder = folder != nullptr ? folder : L"";
    } catch (...) {
        detail::SetLastError("out of memory");
    }
}

void AddSearchFolder(const MCHAR* folder) noexcept {
    // An empty folder would make the resolver look relative to the process's current directory.
    if (folder == nullptr || *folder == L'\0') return;
    try {
        TheScene().searchFolders.emplace_back(folder);
    } catch (...) {
        detail::SetLastError("out of memory");
    }
}

ResolverRecord ResolverCalls() noexcept {
    // Calls include misses, so calls minus found is the number of failed lookups.
    return {detail::gResolverCalls.load(std::memory_order_relaxed),
            detail::gResolverFound.load(std::memory_order_relaxed),
            detail::gResolverLastAssetType.load(std::memory_order_relaxed),
            detail::gResolverLastSkip.load(std::memory_order_relaxed)};
}

INode* CreateScatter(const ScatterDesc& desc) noexcept {
    const float numbers[] = {desc.centerX,     desc.centerY,  desc.height,
                             desc.width,       desc.length,   desc.rotationMin,
                             desc.rotationMax, desc.scaleMin, desc.scaleMax};
    // Runs before the sign checks below because NaN compares false with everything and would pass
    // them.
    for (float v : numbers) {
        if (!detail::Finite(v)) {
            detail::SetLastError("scatter definition holds a number that is not finite");
            return nullptr;
        }
    }
    // Zero is allowed for the count and for either side of the area.
    if (desc.count < 0 || desc.width < 0.0f || desc.length < 0.0f) {
        detail::SetLastError("negative count or area in the scatter definition");
        return nullptr;
    }
    try {
        auto record = std::make_unique<detail::ScatterRecord>();
        record->label = desc.label != nullptr ? desc.label : L"";
        std::wstring name = std::to_wstring(desc.number);
        // Number 7 with the label "Birch" gives the node name "7 Birch"; without a label it is
        // just "7".
        if (!record->label.empty()) name += L" " + record->label;
        // A scatter node has no object, and its identifier is the scatter's number.
        INode* node = detail::AddNode(desc.handle, name.c_str(), desc.number, nullptr);
        if (node == nullptr) return nullptr;
        record->info.desc = desc;
        // The copy above still holds the caller's label pointer. This points it at the record's
        // own text, so it must come after the copy.
        record->info.desc.label = record->label.c_str();
        record->info.node = node;
        // Records sit on the heap, so the info pointers given out by ScatterAt survive growth of
        // this vector.
        TheScene().scatters.push_back(std::move(record));
        return node;
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

bool AddScatterSource(INode* scatter, INode* source) noexcept {
    return AddWeightedScatterSource(scatter, source, 1.0);
}

bool AddWeightedScatterSource(INode* scatter, INode* source, double weight) noexcept {
    // Written as a negated test so that NaN, which is not above 0, is refused too.
    if (!(weight > 0.0) || !std::isfinite(weight)) {
        detail::SetLastError("a source weight must be finite and above 0");
        return false;
    }
    detail::HostNode* own = detail::FindNode(source);
    if (own == nullptr) {
        detail::SetLastError("the source is not a node of the scene");
        return false;
    }
    for (const auto& record : TheScene().scatters) {
        // Found by node address; an ordinary node matches no record and ends at the error after
        // the loop.
        if (record->info.node != scatter) continue;
        try {
            const double before = record->weightSums.empty() ? 0.0 : record->weightSums.back();
            const double sum = before + weight;
            // Tested before anything is changed, so a refused weight leaves the record as it was.
            if (!std::isfinite(sum)) {
                detail::SetLastError("the source weights add up to more than a double holds");
                return false;
            }
            // Room for the sum is made first, so the second push_back can't throw. Either both
            // lists grow or neither does, which keeps them parallel.
            record->weightSums.reserve(record->weightSums.size() + 1);
            record->sources.push_back(source);
            record->weightSums.push_back(sum);
            // Once set it stays set, even if later sources have weight 1.
            record->weighted = record->weighted || weight != 1.0;
        } catch (...) {
            detail::SetLastError("out of memory");
            return false;
        }
        // push_back may have moved the array, so the published pointer and count are renewed each
        // time. A sources pointer copied earlier may be stale.
        record->info.sources = record->sources.data();
        record->info.numSources = static_cast<int32_t>(record->sources.size());
        // The source takes over the scatter's number as its identifier. A node added to two
        // scatters keeps the number of the later one.
        own->SetIdentifier(record->info.desc.number);
        return true;
    }
    detail::SetLastError("not a scatter node");
    return false;
}

const double* ScatterWeightSums(int32_t index) noexcept {
    const auto& scatters = TheScene().scatters;
    if (index < 0 || static_cast<size_t>(index) >= scatters.size()) return nullptr;
    const auto& record = *scatters[static_cast<size_t>(index)];
    // Null also means that all weights are 1, so sources count equally. Weights 1 and 3 give the
    // sums 1 and 4. The array may move when another source is added.
    return record.weighted ? record.weightSums.data() : nullptr;
}

int32_t ScatterCount() noexcept { return static_cast<int32_t>(TheScene().scatters.size()); }

const ScatterInfo* ScatterAt(int32_t index) noexcept {
    const auto& scatters = TheScene().scatters;
    if (index < 0 || static_cast<size_t>(index) >= scatters.size()) return nullptr;
    // Stays valid until ResetHost, but its source list changes as sources are added.
    return &scatters[static_cast<size_t>(index)]->info;
}

}  // namespace fernfall::standin

// --- The host's own entry points

Interface* GetCOREInterface() {
    fernfall::standin::detail::TraceHostCall("GetCOREInterface");
    return &fernfall::standin::detail::gInterface;
}

IFileResolutionManager* IFileResolutionManager::GetInstance() {
    fernfall::standin::detail::TraceHostCall("IFileResolutionManager::GetInstance");
    return &fernfall::standin::detail::gResolver;
}

int DllDir::Count() const noexcept {
    fernfall::standin::detail::TraceHostCall("DllDir::Count");
    return static_cast<int>(fernfall::standin::detail::TheScene().plugins.size());
}

const DllDesc& DllDir::operator[](int index) const noexcept {
    fernfall::standin::detail::TraceHostCall("DllDir::operator[]");
    // Static because the function returns a reference, which must outlive the call even for a bad
    // index.
    static const DllDesc kNone{};
    const auto& plugins = fernfall::standin::detail::TheScene().plugins;
    if (index < 0 || static_cast<size_t>(index) >= plugins.size()) {
        // A bad index is recorded as a violation and answered with an empty descriptor, so the
        // caller can carry on.
        fernfall::standin::detail::RecordHostViolation("DllDir::operator[]", index,
                                                       "index outside 0 .. Count() - 1");
        return kNone;
    }
    return plugins[static_cast<size_t>(index)]->desc;
}

WStr DllDesc::GetFileName() const {
    fernfall::standin::detail::TraceHostCall("DllDesc::GetFileName");
    // The pointer is the PluginEntry that AddPluginEntry stored; a descriptor without one answers
    // an empty name.
    const auto* entry = static_cast<const fernfall::standin::detail::PluginEntry*>(hostData_);
    return entry != nullptr ? WStr(entry->fileName.c_str()) : WStr();
}

HostModule DllDesc::GetHandle() const noexcept {
    fernfall::standin::detail::TraceHostCall("DllDesc::GetHandle");
    const auto* entry = static_cast<const fernfall::standin::detail::PluginEntry*>(hostData_);
    // Null can mean a descriptor without an entry or an entry registered with a null handle.
    return entry != nullptr ? entry->handle : nullptr;
}
