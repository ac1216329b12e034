// Every export has exactly the signature the library's operation list gives,
// so the stand-in cannot drift from the contract the library binds to.
#include <type_traits>

#include "frame/RendererOps.h"
#include "standin/renderer/StandinRenderer.h"

#define STANDIN_CHECK_SIGNATURE(name, result, params, zero)            \
    static_assert(std::is_same_v<decltype(&::name), result(*) params>, \
                  #name " differs from the renderer operation list");
// MinGW warns that va_list's attributes are dropped from the template
// argument of mi_vquery's type; the comparison is of the types as declared.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
FERNFALL_RENDERER_OPS(STANDIN_CHECK_SIGNATURE)
#pragma GCC diagnostic pop
#undef STANDIN_CHECK_SIGNATURE
