// The test module as the host sees it: a shared library that exports SuiteDescriptors.
#pragma once

#include <string>

#include "src/suite/test_module.h"

namespace host {

class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the library; false with a message when it cannot be loaded or exports no table.
    bool Load(const std::string& path, std::string* error);
    // The suite's GetTestList, or null.
    GetTestListFunction Find(int32_t suite) const;
    // The optional pre-flight export, or null when the module has none.
    CheckStationFunction FindCheckStation() const;
    const std::string& Path() const { return path_; }
    // Closes a device handle through the device library the module uses; nothing when the
    // module links none.
    void CloseDevice(int32_t handle) const;

private:
    void* handle_ = nullptr;
    const SuiteDescriptor* descriptors_ = nullptr;
    std::string path_;
};

// The module beside the running program.
std::string DefaultModulePath();

}  // namespace host
