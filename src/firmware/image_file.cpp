#include "src/firmware/image_file.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "src/console/text_output.h"
#include "wire/wire_format.h"

namespace {

// The file's length, or -1 when it cannot be found or would not fit the int32 size.
long FileLength(std::FILE* stream) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
    long length = std::ftell(stream);
    if (std::fseek(stream, 0, SEEK_SET) != 0) return -1;
    if (length < 0 || length >= std::numeric_limits<int32_t>::max()) return -1;
    return length;
}

}  // namespace

void LoadImageFile(const char* path, ImageFile* file) {
    file->error = kImageLoaded;
    file->size = 0;
    file->data.reset();
    std::strncpy(file->path, path, kImagePathSize - 1);
    file->path[kImagePathSize - 1] = '\0';
    if (char* lineEnd = std::strchr(file->path, '\n')) *lineEnd = '\0';

    std::FILE* stream = std::fopen(file->path, "rb");
    if (stream == nullptr) {
        file->error = kImageCannotOpen;
        Print("    Could not find file.\r\n");
        return;
    }
    long length = FileLength(stream);
    if (length >= 0) file->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]);
    if (!file->data) {
        // Not a regular file's length, or too large to hold: the read cannot reach the end.
        file->error = kImageReadIncomplete;
        std::fclose(stream);
        return;
    }
    size_t read = std::fread(file->data.get(), 1, static_cast<size_t>(length) + 1, stream);
    file->size = static_cast<int32_t>(read);
    // Reading one byte more than the length finds the end; a file that grew meanwhile does not end.
    bool atEnd = std::feof(stream) != 0 && std::ferror(stream) == 0;
    if (!atEnd || read > static_cast<size_t>(length)) {
        file->error = kImageReadIncomplete;
    } else if (file->size < 4 || std::memcmp(file->data.get(), "CVFX", 4) != 0) {
        file->error = kImageBadMagic;
    } else if (file->size < static_cast<int32_t>(kImageHeaderSize)) {
        file->error = kImageShortHeader;
    }
    std::fclose(stream);
}

void ReleaseImageFile(ImageFile* file) {
    file->data.reset();
    file->size = 0;
}

int32_t ReadImageHeader(const ImageFile& file, ImageHeader* header) {
    if (file.error != kImageLoaded) return file.error;
    const uint8_t* bytes = file.data.get();
    header->intendedDevice = wire::GetBe32(bytes + 4);
    header->imageVersion = ReadImageVersion(bytes);
    header->imageBytes = wire::GetBe32(bytes + 24);
    return kImageLoaded;
}
