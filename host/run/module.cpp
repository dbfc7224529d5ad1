/*
 * Loads a test module with dlopen, looks up its exports, and works out where the station's parts
 * lie on disk. Load has to succeed before the lookups find anything, and the function pointers
 * they return lead into the mapped library, so they must not be used after the Module is
 * destroyed. LoadModuleWithSuite joins both halves: an empty path becomes the module found from
 * the running program's folder.
 */
#include "host/run/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace host {

Module::~Module() {
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer build keeps the module mapped, so that a leak found at exit still names
    // the module's function that made it.
    if (handle_) dlclose(handle_);
#endif
}

bool Module::Load(const std::string& path, std::string* error) {
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load with a
    // message instead of ending the process in the middle of a test. RTLD_LOCAL keeps its symbols
    // out of the lookups of libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        *error = "cannot load test module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    descriptors_ = static_cast<const SuiteDescriptor*>(dlsym(handle_, "SuiteDescriptors"));
    if (!descriptors_) {
        *error = "test module " + path + " exports no SuiteDescriptors";
        // Clearing the handle after closing keeps the destructor from closing it again and makes
        // the other lookups return null.
        dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    path_ = path;
    return true;
}

GetTestListFunction Module::Find(int32_t suite) const {
    if (!descriptors_) return nullptr;
    // A row with a null getTestList ends the table, so a module must supply that row; the first
    // row with the suite's number wins.
    for (const SuiteDescriptor* row = descriptors_; row->getTestList != nullptr; ++row) {
        if (row->suite == suite) return row->getTestList;
    }
    return nullptr;
}

void Module::CloseDevice(int32_t handle) const {
    if (!handle_) return;
    // dlsym on the module's handle also searches the libraries it depends on.
    using CloseFunction = int32_t (*)(int32_t);
    auto close = reinterpret_cast<CloseFunction>(dlsym(handle_, "CVM_Close"));
    if (close) close(handle);
}

CheckStationFunction Module::FindCheckStation() const {
    if (!handle_) return nullptr;
    return reinterpret_cast<CheckStationFunction>(dlsym(handle_, "CheckStation"));
}

SetMeasurementSinkFunction Module::FindMeasurementSink() const {
    if (!handle_) return nullptr;
    return reinterpret_cast<SetMeasurementSinkFunction>(dlsym(handle_, "SetMeasurementSink"));
}

// The build sets this from the install layout; the fallback is the same layout without a
// multiarch folder.
#ifndef STATION_MODULE_DIR_FROM_PROGRAMS
#define STATION_MODULE_DIR_FROM_PROGRAMS "../lib/corvane"
#endif

namespace {
struct PartPlace {
    const char* file;
    bool library;  // in the station's library folder once installed
};
PartPlace PlaceOf(Part part) {
    switch (part) {
        case Part::Module: return {"libzoredod4.so", true};
        case Part::DeviceLibrary: return {"libcvm.so", true};
        case Part::Emulator: return {"corvane-sim", false};
        case Part::TestServer: return {"testserver", false};
        case Part::Station: return {"station", false};
    }
    return {"", false};
}
}  // namespace

std::string BesideThisProgram() {
    // The link names the executable itself, whatever the working directory or the way it was
    // started. If it cannot be read, the current folder stands in.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

std::string PartFor(const std::string& programDir, Part part) {
    PartPlace place = PlaceOf(part);
    std::filesystem::path dir(programDir);
    std::filesystem::path beside = dir / place.file;
    // Programs have only this one place, returned without looking whether the file exists.
    if (!place.library) return beside.string();
    // Folds the ".." by text alone: /opt/x/bin with ../lib/corvane gives /opt/x/lib/corvane.
    std::filesystem::path installed = (dir / STATION_MODULE_DIR_FROM_PROGRAMS / place.file).lexically_normal();
    std::error_code ec;
    // With the error code, a failed lookup counts as not there instead of throwing.
    if (std::filesystem::exists(beside, ec)) return beside.string();
    return installed.string();
}

std::string ModuleFor(const std::string& programDir) { return PartFor(programDir, Part::Module); }

std::string DefaultModulePath() { return ModuleFor(BesideThisProgram()); }

bool LoadModuleWithSuite(const std::string& path, int32_t suite, Module* module, std::string* error) {
    // When only the suite is missing, the library stays loaded until the Module is destroyed.
    if (!module->Load(path.empty() ? DefaultModulePath() : path, error)) return false;
    if (!module->Find(suite)) {
        *error = "the test module has no suite " + std::to_string(suite);
        return false;
    }
    return true;
}

}  // namespace host
