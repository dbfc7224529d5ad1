#include "testserver/store.h"

namespace testserver {

const char* KindName(AllocationKind kind) { return kind == AllocationKind::Serial ? "serial" : "mac"; }

}  // namespace testserver
