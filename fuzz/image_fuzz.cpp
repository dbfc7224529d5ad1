// Image files: any file contents load with a code, and the header is read only from a file
// long enough to hold it.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "src/firmware/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    fuzzsupport::Quiet();
    static const std::string path = fuzzsupport::WorkFolder() + "/image.bin";
    static const std::string listed = path + "\nrest of the line";
    fuzzsupport::WriteFile(path.c_str(), std::string_view(reinterpret_cast<const char*>(data), size));

    static ImageFile file;
    // The path as a list file gives it: cut at its line feed.
    LoadImageFile(listed.c_str(), &file);
    ImageHeader header;
    int32_t code = ReadImageHeader(file, &header);
    if (code != file.error) __builtin_trap();
    if (code == kImageLoaded) {
        if (size < kImageHeaderSize || std::memcmp(data, "CVFX", 4) != 0) __builtin_trap();
        if (file.size != static_cast<int32_t>(size) || std::memcmp(file.data.get(), data, size) != 0) __builtin_trap();
        // Compared as bits: a header may hold a NaN, which the file gives back as it is.
        const float version = ReadImageVersion(data);
        if (std::memcmp(&header.imageVersion, &version, sizeof version) != 0) __builtin_trap();
    } else if (code != kImageBadMagic && code != kImageShortHeader) {
        __builtin_trap();
    }
    ReleaseImageFile(&file);
    return 0;
}
