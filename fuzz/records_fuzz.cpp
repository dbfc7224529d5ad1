// The bodies POST /api/records takes: any bytes are a run read whole (its runId valid, the body
// kept byte for byte under its digest) or refused with a reason; a run read is stored once, and
// the same body again is held already.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "testserver/open_store.h"
#include "testserver/run_record.h"
#include "testserver/store.h"

using namespace testserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    static std::unique_ptr<Store> store;
    static unsigned served = 0;
    std::string error;
    if (!store || ++served % 512 == 0) {
        store.reset();
        store = OpenStore(":memory:", "", &error);
        if (!store) std::abort();
    }
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    UploadedRun run;
    if (!ReadRunRecord(body, "line-1", "127.0.0.1:40000", 1798761600, &run, &error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (!IsRunId(run.runId) || run.record != body || run.sha256 != Sha256Hex(body) || run.station != "line-1")
        __builtin_trap();
    RunSaved saved{};
    if (store->SaveRun(run, &saved) != StoreResult::Ok) __builtin_trap();
    // A run of this runId may be held from an earlier input with another body.
    RunSaved again{};
    if (store->SaveRun(run, &again) != StoreResult::Ok) __builtin_trap();
    if (saved == RunSaved::Conflict ? again != RunSaved::Conflict : again != RunSaved::AlreadyHeld) __builtin_trap();
    return 0;
}
