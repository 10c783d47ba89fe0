// The literal forms of the remap builder's list kernels: bubble sorts, the
// quadratic merge, per-unit walks of the defect list and a recount of every
// super block. Slow by design; used only to show that the fast kernels give
// identical results.
#pragma once

#include "sorting/remap.h"

namespace remap::literal {

const RemapKernels& Kernels();

} // namespace remap::literal
