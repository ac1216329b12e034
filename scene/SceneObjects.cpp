/*
 * Draws a host object by converting it to a triangle mesh, writing that mesh out as one polygon
 * object and placing one instance of it. The renderer's calls work on the object that is open, so
 * their order is fixed: begin, group, vectors, vertices, polygons, end, then the instance. A call
 * that answers 0 or null stops the work there; its name or role goes into `error` and the caller
 * gets tag 0.
 */
#include "scene/SceneObjects.h"

#include <cstdint>

#include "standin/renderer/StandinRenderer.h"

namespace fernfall::scene {
namespace {

// Text handed to a scene operation is the renderer's copy, taken over by the call.
char* Copy(const std::string& text) { return mi_mem_int_strdup(__FILE__, __LINE__, text.c_str()); }

bool AddVector(const Point3& p) {
    const miVector v{p.x, p.y, p.z};
    return mi_api_vector_xyz_add(&v) != 0;
}

// Deletes the triangle mesh a conversion made, on every way out.
class Converted {
public:
    // ConvertToType may answer the very object it was given, which belongs to the caller. Only a
    // different object is taken over, so null here means there is nothing to delete.
    Converted(Object* given, Object* converted)
        : owned_(converted != given ? converted : nullptr) {}
    // A copy would call DeleteThis on the same mesh a second time.
    Converted(const Converted&) = delete;
    Converted& operator=(const Converted&) = delete;
    ~Converted() {
        if (owned_ != nullptr) owned_->DeleteThis();
    }

private:
    Object* owned_;
};

// Answers false so that a failing step can record its error and leave in one return statement.
bool Refused(const char* operation, std::string* error) {
    *error = std::string("the renderer refused ") + operation;
    return false;
}

bool BuildObject(Mesh& mesh, miTag* tag, std::string* error) {
    miObject* record = mi_api_object_begin(nullptr);
    if (record == nullptr) return Refused("mi_api_object_begin", error);
    record->visible = miTRUE;
    record->shadow = miTRUE;
    if (mi_api_basis_list_clear() == 0 || mi_api_object_group_begin(0.0) == 0)
        return Refused("the object's group", error);

    // Channel 1 is the second map, so there must be more than one before it is asked for.
    const bool mapped = mesh.getNumMaps() > 1 && mesh.mapSupport(1) != 0;
    const int32_t mapCount = mapped ? mesh.getNumMapVerts(1) : 0;
    const Point3* mapVerts = mapped ? mesh.mapVerts(1) : nullptr;
    const TVFace* mapFaces = mapped ? mesh.mapFaces(1) : nullptr;
    mesh.SpecifyNormals();
    MeshNormalSpec* normals = mesh.GetSpecifiedNormals();
    if (normals == nullptr) return Refused("(the host gave no normals)", error);
    normals->SetParent(&mesh);
    normals->CheckNormals();

    for (int v = 0; v < mesh.numVerts; ++v)
        if (!AddVector(mesh.verts[v])) return Refused("a position", error);
    for (int m = 0; m < mapCount; ++m)
        if (!AddVector(mapVerts[m])) return Refused("a texture vector", error);
    // The three kinds of vector share one numbering in the order they were added. With 8 positions
    // and 4 texture vectors, the normals begin at index 12. Adding them in another order would
    // break the indices below.
    const int normalBase = mesh.numVerts + mapCount;
    for (int n = 0; n < normals->numNormals; ++n)
        if (!AddVector(normals->normals[n])) return Refused("a normal", error);

    // Every face has three vertices of its own, so each corner keeps its
    // normal and texture coordinate without merging.
    for (int f = 0; f < mesh.numFaces; ++f) {
        for (int c = 0; c < 3; ++c) {
            if (mi_api_vertex_add(static_cast<int>(mesh.faces[f].v[c])) == 0 ||
                mi_api_vertex_normal_add(normalBase + normals->GetNormalIndex(f, c)) == 0)
                return Refused("a vertex", error);
            if (mapped && mi_api_vertex_tex_add(mesh.numVerts + static_cast<int>(mapFaces[f].t[c]),
                                                -1, -1) == 0)
                return Refused("a texture entry", error);
        }
    }
    for (int f = 0; f < mesh.numFaces; ++f) {
        // The loop above added three vertices for each face in face order, so face 2 owns vertices
        // 6, 7 and 8.
        if (mi_api_poly_begin_tag(1, 0) == 0 || mi_api_poly_index_add(3 * f) == 0 ||
            mi_api_poly_index_add(3 * f + 1) == 0 || mi_api_poly_index_add(3 * f + 2) == 0 ||
            mi_api_poly_end() == 0)
            return Refused("a polygon", error);
    }
    if (mi_api_object_group_end() == 0) return Refused("mi_api_object_group_end", error);
    *tag = mi_api_object_end();
    return *tag != 0 || Refused("mi_api_object_end", error);
}

}  // namespace

miTag DrawHostObject(Object* object, TimeValue t, const std::string& instanceName,
                     std::string* error) {
    Object* converted = object != nullptr ? object->ConvertToType(t, triObjectClassID) : nullptr;
    if (converted == nullptr) {
        *error = "the host gives no mesh for it";
        return 0;
    }
    // Takes hold of the mesh before BuildObject, so the early returns below delete it too.
    Converted conversion(object, converted);
    miTag item = 0;
    if (!BuildObject(static_cast<TriObject*>(converted)->GetMesh(), &item, error)) return 0;
    // The instance keeps the identity matrices it begins with.
    if (mi_api_instance_begin(Copy(instanceName)) == nullptr) {
        Refused("mi_api_instance_begin", error);
        return 0;
    }
    const miTag instance = mi_api_instance_end(nullptr, item, 0);
    if (instance == 0) Refused("mi_api_instance_end", error);
    return instance;
}

}  // namespace fernfall::scene
