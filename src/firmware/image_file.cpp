#include "src/firmware/image_file.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "platform/regular_file.h"
#include "src/console/text_output.h"
#include "wire/wire_format.h"

void LoadImageFile(const char* path, ImageFile* file) {
    file->error = kImageLoaded;
    file->size = 0;
    file->data.reset();
    std::strncpy(file->path, path, kImagePathSize - 1);
    file->path[kImagePathSize - 1] = '\0';
    if (char* lineEnd = std::strchr(file->path, '\n')) *lineEnd = '\0';

    std::FILE* stream = nullptr;
    int64_t length = 0;
    platform::FileOpen opened = platform::OpenRegularFile(file->path, &stream, &length);
    if (opened == platform::FileOpen::CannotOpen) {
        file->error = kImageCannotOpen;
        Print("    Could not find file.\r\n");
        return;
    }
    if (opened == platform::FileOpen::NotRegular) {
        // A FIFO or a device could hold the read for ever; a folder has no end to reach.
        file->error = kImageReadIncomplete;
        Print("    Not a regular file.\r\n");
        return;
    }
    if (length < std::numeric_limits<int32_t>::max()) {
        file->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]);
    }
    if (!file->data) {
        // Too large for the image's size field, or to hold: the read cannot reach the end.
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
