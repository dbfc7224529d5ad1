#include "host/module.h"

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
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        *error = "cannot load test module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    descriptors_ = static_cast<const SuiteDescriptor*>(dlsym(handle_, "SuiteDescriptors"));
    if (!descriptors_) {
        *error = "test module " + path + " exports no SuiteDescriptors";
        dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    path_ = path;
    return true;
}

GetTestListFunction Module::Find(int32_t suite) const {
    if (!descriptors_) return nullptr;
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

std::string DefaultModulePath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libzoredod4.so";
    return (self.parent_path() / "libzoredod4.so").string();
}

}  // namespace host
