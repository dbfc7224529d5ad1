// The test module as the host sees it: a shared library that exports SuiteDescriptors.
#pragma once

#include <string>

#include "src/module/test_module.h"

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
    // The optional export that sets the measurement sink, or null when the module has none.
    SetMeasurementSinkFunction FindMeasurementSink() const;
    const std::string& Path() const { return path_; }
    // Closes a device handle through the device library the module uses; nothing when the
    // module links none.
    void CloseDevice(int32_t handle) const;

private:
    void* handle_ = nullptr;
    const SuiteDescriptor* descriptors_ = nullptr;
    std::string path_;
};

// The folder of the running program.
std::string BesideThisProgram();

// The station's parts that programs find at run time.
enum class Part { Module, DeviceLibrary, Emulator, TestServer, Station };

// Where a part lies for programs in programDir, the one lookup every command uses: beside them
// (a build folder, and the programs of an install), else in the station's library folder of an
// installed station (a path relative to programDir, so no place is written into the programs).
// The first that exists; when neither, the place an install puts it, so an error names that.
std::string PartFor(const std::string& programDir, Part part);

// The module for programs in programDir (PartFor it).
std::string ModuleFor(const std::string& programDir);

// The module of the running program (ModuleFor its folder).
std::string DefaultModulePath();

// Loads the module at path (empty: DefaultModulePath()) and finds the suite in it; false with a
// message when either fails.
bool LoadModuleWithSuite(const std::string& path, int32_t suite, Module* module, std::string* error);

}  // namespace host
