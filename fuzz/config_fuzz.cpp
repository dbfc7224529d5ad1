// The station's .cfg files: any bytes in either file give a result text and a status, and
// every entry read stays a terminated string.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "src/m4tests/config_files.h"
#include "src/module/test_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    fuzzsupport::Quiet();
    fuzzsupport::InWorkFolder folder;
    fuzzsupport::Input input(data, size);
    // First byte: bit 0 writes the serial file, bit 1 the settings file.
    const uint8_t which = input.Byte();
    std::string_view serialFile = input.Until(0xFF);
    std::string_view settingsFile = input.Rest();
    std::remove("ZORedoD4_SN.cfg");
    std::remove("ZORedoD4.cfg");
    if (which & 1) fuzzsupport::WriteFile("ZORedoD4_SN.cfg", serialFile);
    if (which & 2) fuzzsupport::WriteFile("ZORedoD4.cfg", settingsFile);

    static TestContext context;
    std::memset(&context, 0, sizeof context);
    int32_t result = ReadConfigFile(&context);
    if (result != 0 && result != 1) __builtin_trap();
    if (context.status != Passed && context.status != Failed) __builtin_trap();
    if (strnlen(context.resultText, sizeof context.resultText) >= sizeof context.resultText) __builtin_trap();
    if (!(which & 2) && context.status != Failed) __builtin_trap();

    for (const ConfigEntry& entry : ConfigTable) {
        if (strnlen(entry.key, sizeof entry.key) >= sizeof entry.key) __builtin_trap();
        if (strnlen(entry.text, sizeof entry.text) >= sizeof entry.text) __builtin_trap();
    }
    double value = 0;
    ConfigLookup("Ethernet_IP", &value);

    ConfigEntry lines[kSerialFileLines];
    int32_t count = ReadConfigEntries("ZORedoD4_SN.cfg", lines, kSerialFileLines);
    if (count > kSerialFileLines || ((which & 1) == 0 && count != -1)) __builtin_trap();
    return 0;
}
