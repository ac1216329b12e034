// One whole geometry shader call as a single ordered log of the renderer's,
// the host's and the plug-in's operations, against the order in which the
// shader, the mesh translation and the proxy-file translation make them.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/endtoend/EndToEndFixture.h"

namespace fernfall {
namespace {

using testing::Violations;
using Log = std::vector<std::string>;

void Record(void* context, const char* module, const char* operation) {
    static_cast<Log*>(context)->push_back(std::string(module) + " " + operation);
}

void Append(Log& log, std::initializer_list<const char*> entries, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) log.insert(log.end(), entries.begin(), entries.end());
}

// What every kept copy ends with once its source's tag is known.
void AppendInstance(Log& log) {
    Append(log, {"renderer mi_matrix_ident", "renderer mi_mem_int_strdup",
                 "renderer mi_api_instance_begin", "renderer mi_matrix_invert",
                 "renderer mi_api_instance_end", "renderer mi_geoshader_add_result"});
}

class CallOrder : public EndToEnd {
protected:
    void TearDown() override {
        Trace(nullptr);
        EndToEnd::TearDown();
    }
    void Trace(Log* log) {
        const auto record = log != nullptr ? &Record : nullptr;
        standin::SetCallTrace(record, log);
        standin::SetHostCallTrace(record, log);
        plugin_.setCallTrace(record, log);
    }
};

TEST_F(CallOrder, MeshSourceProxySourceAndCacheHitInOneCall) {
    // The mesh source converts into a new triangle-mesh object, which the
    // translation deletes; the third copy shares the first one's keys.
    Object* plane = standin::CreateProceduralObject({standin::ProceduralShape::kPlane, 1, 2, 2, 0});
    Object* proxy = standin::CreateProxyFileObject({L"/proxies/oak.mib", 1, 1.0f, nullptr});
    ASSERT_NE(plane, nullptr);
    ASSERT_NE(proxy, nullptr);
    INode* planeNode = standin::CreateNode({0, 1, L"Plane", plane});
    INode* proxyNode = standin::CreateNode({0, 1, L"Oak", proxy});
    ASSERT_NE(standin::CreateNode({kScatterHandle, 0, L"1 Scatter", nullptr}), nullptr);
    std::vector<ScatterProxy> copies(3);
    const INode* sources[] = {planeNode, proxyNode, planeNode};
    const uint64_t keys[] = {10, 20, 10};
    for (size_t i = 0; i < copies.size(); ++i) {
        copies[i].transform[0] = copies[i].transform[4] = copies[i].transform[8] = 1.0f;
        copies[i].sourceNode = const_cast<INode*>(sources[i]);
        copies[i].sampleKey = keys[i];
    }
    plugin_.setCopies(copies.data(), static_cast<int32_t>(copies.size()));
    carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);

    Log log;
    Trace(&log);
    const miBoolean built = Build(0);
    Trace(nullptr);
    ASSERT_EQ(built, miTRUE);
    ASSERT_EQ(Violations(), "");
    ASSERT_EQ(standin::ObjectCount(), 1u);
    const standin::ObjectInfo mesh = standin::ObjectAt(0);
    ASSERT_GT(mesh.vertexCount, 0u);
    const size_t texturesPerVertex = mesh.vertices[0].textureCount;

    // Vectors before the normals: positions and map vertices; the normal
    // base is the lowest normal index of any vertex.
    int32_t normalBase = static_cast<int32_t>(mesh.vectorCount);
    for (size_t v = 0; v < mesh.vertexCount; ++v)
        normalBase = std::min(normalBase, mesh.vertices[v].normal);
    const size_t normalCount = mesh.vectorCount - static_cast<size_t>(normalBase);
    ASSERT_GT(normalCount, 0u);

    Log expected;
    // The plug-in's module in the host's directory (its name read and
    // released), then the scatter node and the time.
    Append(expected, {"host GetCOREInterface", "host Interface::GetDllDir", "host DllDir::Count",
                      "host DllDir::operator[]", "host DllDesc::GetFileName", "host WStr::data",
                      "host WStr::~WStr", "host DllDir::operator[]", "host DllDesc::GetHandle"});
    Append(expected,
           {"host GetCOREInterface", "host Interface::GetINodeByHandle", "host INode::GetName",
            "host GetTicksPerFrame", "plugin calculateScatterProxy", "plugin getScatterProxyCount",
            "plugin getScatterProxy", "host Box3::Box3"});

    // Copy 0: a miss, the mesh translated, its tag registered, the instance.
    // The plane has map channel 1 and no other.
    Append(expected,
           {"host INode::GetNodeIdentifier", "plugin getObjectMeshSample", "host GetTicksPerFrame",
            "host INode::EvalWorldState", "host Object::ClassID", "host Object::ConvertToType",
            "host Mesh::getNumMaps", "host Mesh::mapSupport", "host Mesh::mapVerts",
            "host Mesh::getNumMapVerts", "host Mesh::mapFaces", "renderer mi_api_object_begin",
            "renderer mi_api_basis_list_clear", "renderer mi_api_object_group_begin"});
    Append(expected, {"renderer mi_api_vector_xyz_add"}, static_cast<size_t>(normalBase));
    Append(expected, {"host Mesh::SpecifyNormals", "host Mesh::GetSpecifiedNormals",
                      "host MeshNormalSpec::SetParent", "host MeshNormalSpec::CheckNormals"});
    Append(expected, {"renderer mi_api_vector_xyz_add"}, normalCount);
    for (size_t v = 0; v < mesh.vertexCount; ++v) {
        Append(expected, {"renderer mi_api_vertex_add", "host MeshNormalSpec::GetNormalIndex",
                          "renderer mi_api_vertex_normal_add"});
        Append(expected, {"renderer mi_api_vertex_tex_add"}, texturesPerVertex);
    }
    Append(expected, {"renderer mi_db_access"});  // the carrier: one material, no list
    Append(expected,
           {"renderer mi_api_poly_begin_tag", "renderer mi_api_poly_index_add",
            "renderer mi_api_poly_index_add", "renderer mi_api_poly_index_add",
            "renderer mi_api_poly_end"},
           mesh.polygonCount);
    Append(expected, {"renderer mi_api_object_group_end", "host Object::DeleteThis",
                      "renderer mi_api_object_end", "plugin addObjectMeshSample"});
    AppendInstance(expected);

    // Copy 1: a miss, the proxy's scale and path read, the path resolved and
    // converted, the function declared (the scene does not know it), called,
    // registered and assigned; then the path's string and the path released.
    Append(expected, {"host INode::GetNodeIdentifier",
                      "plugin getObjectMeshSample",
                      "host GetTicksPerFrame",
                      "host INode::EvalWorldState",
                      "host Object::ClassID",
                      "host Object::GetParamBlock",
                      "host Interval::Interval",
                      "host IParamBlock2::GetValue",
                      "host GetMasterScale",
                      "host Object::GetParamBlock",
                      "host Interval::Interval",
                      "host IParamBlock2::GetValue",
                      "host MaxSDK::Util::Path::Path",
                      "host IFileResolutionManager::GetInstance",
                      "host IFileResolutionManager::GetFullFilePath",
                      "host MaxSDK::Util::Path::GetString",
                      "host WStr::data",
                      "host WStr::Length",
                      "renderer mi_mem_int_strdup",
                      "renderer mi_mem_int_strdup",
                      "renderer mi_api_name_lookup"});
    Append(expected, {"renderer mi_mem_int_strdup", "renderer mi_api_parameter_decl"}, 5);
    Append(expected, {"renderer mi_api_parameter_append"}, 4);
    Append(expected, {"renderer mi_mem_int_strdup", "renderer mi_api_parameter_decl",
                      "renderer mi_mem_int_strdup", "renderer mi_api_funcdecl_begin",
                      "renderer mi_api_funcdecl_end", "renderer mi_mem_int_strdup",
                      "renderer mi_api_function_call"});
    Append(expected,
           {"renderer mi_mem_int_strdup", "renderer mi_api_parameter_name",
            "renderer mi_api_parameter_value"},
           4);
    Append(expected, {"renderer mi_api_function_call_end", "renderer mi_mem_int_strdup",
                      "renderer mi_api_shader_add", "renderer mi_mem_int_strdup",
                      "renderer mi_api_function_assign", "host WStr::~WStr",
                      "host MaxSDK::Util::Path::~Path", "plugin addObjectMeshSample"});
    AppendInstance(expected);

    // Copy 2: the first copy's entry is found, nothing is translated.
    Append(expected, {"host INode::GetNodeIdentifier", "plugin getObjectMeshSample"});
    AppendInstance(expected);

    // Where the two part, since the whole log is too long to read.
    const auto agreeing =
        std::mismatch(log.begin(), log.end(), expected.begin(), expected.end()).first - log.begin();
    EXPECT_EQ(log, expected) << "the first " << agreeing << " entries agree";
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace fernfall
