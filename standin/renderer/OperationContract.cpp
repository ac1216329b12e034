// Every export has exactly the signature the library's operation list gives,
// so the stand-in cannot drift from the contract the library binds to.
#include <type_traits>

#include "frame/RendererOps.h"
#include "standin/renderer/StandinRenderer.h"

#define STANDIN_CHECK_SIGNATURE(name, result, params, zero)            \
    static_assert(std::is_same_v<decltype(&::name), result(*) params>, \
                  #name " differs from the renderer operation list");
FERNFALL_RENDERER_OPS(STANDIN_CHECK_SIGNATURE)
#undef STANDIN_CHECK_SIGNATURE
