// Packing and unpacking of the largest batch the station sends (seven mixed operations),
// against an in-process device that answers at once: time per batch and heap allocations.
// The counting allocator below pairs malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "src/device/register_batch.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Read data of the batch below: 2 + 2 + 16 + 1 registers.
constexpr int kReadBytes = (2 + 2 + 16 + 1) * 2;

// Answers the identification read with product 7 and every other request with the reply of
// the batch below; only the header is echoed.
int32_t InstantExchange(void*, const uint8_t* request, int32_t, uint8_t* reply, int32_t) {
    std::memcpy(reply, request, 4);
    if (request[7] == 3) {
        const uint8_t product[] = {0, 7, request[6], 3, 4, 0x40, 0xE0, 0, 0};  // 7.0f
        std::memcpy(reply + 4, product, sizeof product);
        return 4 + sizeof product;
    }
    reply[4] = 0;
    reply[5] = static_cast<uint8_t>(2 + kReadBytes);
    reply[6] = request[6];
    reply[7] = 76;
    for (int i = 0; i < kReadBytes; ++i) reply[8 + i] = static_cast<uint8_t>(i);
    return 8 + kReadBytes;
}

int32_t OpenInstantDevice() {
    CVM_PlugInProcess(CVM_ctUSB, "bench-unit", &InstantExchange, nullptr);
    int32_t handle = 0;
    CVM_Open(CVM_dtANY, CVM_ctUSB, "bench-unit", &handle);
    return handle;
}

void FillBatch(RegisterOp* ops) {
    SetWriteOp(&ops[0], 61800, 2, UInt32, 0x5EC0DE42);
    SetWriteOp(&ops[1], 61810, 2, UInt32, 0x2000);
    SetReadOp(&ops[2], 61800, 2, UInt32);
    SetReadOp(&ops[3], 61810, 2, UInt32);
    SetWriteOp(&ops[4], 61830, 18, Raw, 0);
    std::memset(ops[4].data, 0xA5, 36);
    SetReadOp(&ops[5], 61812, 16, Raw);
    SetReadOp(&ops[6], 2005, 1, UInt16);
}

}  // namespace

static void BM_SevenOperationBatch(benchmark::State& state) {
    uint64_t beforeOpen = allocations.load();
    int32_t handle = OpenInstantDevice();
    // Opening does allocate (buffers, the handle table): proof that the counter sees the library.
    state.counters["allocs_at_open"] = static_cast<double>(allocations.load() - beforeOpen);
    if (handle <= 0) {
        state.SkipWithError("cannot open the in-process device");
        return;
    }
    RegisterOp ops[7];
    uint64_t before = allocations.load();
    int32_t failures = 0;
    for (auto _ : state) {
        FillBatch(ops);
        failures += RunRegisterBatch(handle, 7, ops) != 0;
        benchmark::DoNotOptimize(ops[5].data[0]);
    }
    uint64_t made = allocations.load() - before;
    state.counters["allocs_per_batch"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
    if (failures != 0) state.SkipWithError("a batch failed");
    CVM_Close(handle);
    CVM_UnplugInProcess(CVM_ctUSB, "bench-unit");
}
BENCHMARK(BM_SevenOperationBatch);

// The library's share alone: the same request already packed, sent and checked.
static void BM_LibraryExchangeOnly(benchmark::State& state) {
    int32_t handle = OpenInstantDevice();
    if (handle <= 0) {
        state.SkipWithError("cannot open the in-process device");
        return;
    }
    RegisterOp ops[7];
    FillBatch(ops);
    uint8_t packed[CVM_FEEDBACK_BUFFER_SIZE] = {};
    // Pack once by hand: the same frames RunRegisterBatch sends.
    size_t at = 8;
    for (const RegisterOp& op : ops) {
        packed[at] = op.access == RegisterWrite ? 1 : 0;
        packed[at + 1] = static_cast<uint8_t>(op.address >> 8);
        packed[at + 2] = static_cast<uint8_t>(op.address);
        packed[at + 3] = static_cast<uint8_t>(op.count);
        at += 4 + (op.access == RegisterWrite ? static_cast<size_t>(op.count) * 2 : 0);
    }
    packed[5] = static_cast<uint8_t>(at - 6);
    packed[4] = static_cast<uint8_t>((at - 6) >> 8);
    packed[7] = 76;
    uint8_t buffer[CVM_FEEDBACK_BUFFER_SIZE];
    int32_t errorAddress = 0;
    int32_t failures = 0;
    for (auto _ : state) {
        std::memcpy(buffer, packed, at);
        failures += CVM_MBFBComm(handle, 0, buffer, &errorAddress) != 0;
        benchmark::DoNotOptimize(buffer[8]);
    }
    if (failures != 0) state.SkipWithError("an exchange failed");
    CVM_Close(handle);
    CVM_UnplugInProcess(CVM_ctUSB, "bench-unit");
}
BENCHMARK(BM_LibraryExchangeOnly);

BENCHMARK_MAIN();
