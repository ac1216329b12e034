// Proxy-file sources: geometry that lives in a file the renderer's
// mip_binaryproxy reads at render time. Such a source is not meshed; it
// becomes one call of that function, registered under the file's path.
#include <cstring>

#include "frame/RendererBinding.h"
#include "frame/platform/Platform.h"
#include "scatter/TranslateSource.h"

namespace fernfall {
namespace {

constexpr ParamID kProxyFileNameParameter = 1;
constexpr ParamID kProxyScaleParameter = 3;

// The file path as the object's parameter block holds it, read at time 0
// whatever the render time; null when the block has no path.
const MCHAR* GetProxyFileName(Object* object) {
    IParamBlock2* block = object->GetParamBlock(0);
    if (block == nullptr) return nullptr;
    Interval valid(TIME_NegInfinity, TIME_PosInfinity);
    const MCHAR* path = nullptr;
    block->GetValue(kProxyFileNameParameter, 0, path, valid, 0);
    return path;
}

// The proxy geometry's own scale, read at time 0; a block without one leaves
// the geometry at its stored size.
float GetProxyScale(Object* object) {
    IParamBlock2* block = object->GetParamBlock(0);
    if (block == nullptr) return 1.0f;
    Interval valid(TIME_NegInfinity, TIME_PosInfinity);
    float scale = 1.0f;
    block->GetValue(kProxyScaleParameter, 0, scale, valid, 0);
    return scale;
}

miParameter* Declare(miParam_type type, const char* name) {
    return mi::mi_api_parameter_decl(type, FERNFALL_STRDUP(name), 0);
}

void Value(const char* name, miParam_type type, void* value) {
    mi::mi_api_parameter_name(FERNFALL_STRDUP(name));
    mi::mi_api_parameter_value(type, value, nullptr, nullptr);
}

// One call of mip_binaryproxy for the converted `narrowPath`, declaring the
// function first when the scene does not know it yet. The declaration is
// looked up by name rather than remembered, since it belongs to the
// renderer's scene, which can be rebuilt under us.
//
// The path is copied three times, each time from our own buffer: once a copy
// is handed over it is the renderer's, which may free or reuse it at once.
miTag CallBinaryProxy(const char* narrowPath, float meterScale) {
    char* fileName = FERNFALL_STRDUP(narrowPath);
    if (mi::mi_api_name_lookup(FERNFALL_STRDUP("mip_binaryproxy")) == miNULLTAG) {
        miParameter* objectFilename = Declare(miTYPE_STRING, "object_filename");
        miParameter* writeGeometry = Declare(miTYPE_BOOLEAN, "write_geometry");
        miParameter* geometry = Declare(miTYPE_GEOMETRY, "geometry");
        miParameter* meterScaleParameter = Declare(miTYPE_SCALAR, "meter_scale");
        miParameter* flags = Declare(miTYPE_INTEGER, "flags");
        miParameter* list = mi::mi_api_parameter_append(objectFilename, writeGeometry);
        list = mi::mi_api_parameter_append(list, geometry);
        list = mi::mi_api_parameter_append(list, meterScaleParameter);
        list = mi::mi_api_parameter_append(list, flags);
        miParameter* result = Declare(miTYPE_BOOLEAN, "result");
        miFunction_decl* declaration =
            mi::mi_api_funcdecl_begin(result, FERNFALL_STRDUP("mip_binaryproxy"), list);
        if (declaration != nullptr) declaration->version = 4;
        mi::mi_api_funcdecl_end();
    }

    mi::mi_api_function_call(FERNFALL_STRDUP("mip_binaryproxy"));
    Value("object_filename", miTYPE_STRING, fileName);
    miBoolean writeGeometry = miFALSE;
    Value("write_geometry", miTYPE_BOOLEAN, &writeGeometry);
    Value("meter_scale", miTYPE_SCALAR, &meterScale);
    int32_t flags = 0;
    Value("flags", miTYPE_INTEGER, &flags);
    const miTag function = mi::mi_api_function_call_end(miNULLTAG);

    // Registered under the path.
    mi::mi_api_shader_add(FERNFALL_STRDUP(narrowPath), function);
    return mi::mi_api_function_assign(FERNFALL_STRDUP(narrowPath));
}

}  // namespace

bool IsProxyFileObject(Object* object) {
    const Class_ID id = object->ClassID();
    return id.PartA() == ProxyFileClassID.PartA() && id.PartB() == ProxyFileClassID.PartB();
}

miTag TranslateProxyFileObject(Object* object) {
    const float scale = GetProxyScale(object);
    const float meterScale =
        static_cast<float>(static_cast<double>(scale) / GetMasterScale(UNITS_METERS));
    const MCHAR* path = GetProxyFileName(object);

    // A block without a path is taken as an empty one, and a path that does
    // not convert leaves the buffer empty: either way the call is made, so
    // that one bad source costs its own copies' geometry and nothing more.
    MaxSDK::Util::Path pathObject(path != nullptr ? path : L"");
    IFileResolutionManager::GetInstance()->GetFullFilePath(pathObject, kAssetTypeOther, false);
    const WStr resolved = pathObject.GetString();

    // Read one after the other, so that the host sees one order of calls.
    const MCHAR* wide = resolved.data();
    const size_t length = resolved.Length();
    char narrowPath[256];
    size_t converted = 0;
    platform::WideToNarrow(&converted, narrowPath, sizeof narrowPath, wide, length);
    return CallBinaryProxy(narrowPath, meterScale);
}

}  // namespace fernfall
