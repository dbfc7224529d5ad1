// Files a program carries inside itself (its pages, styles and scripts), made at build time
// from a folder of the source tree by web_embed_assets() in web/CMakeLists.txt.
#pragma once

#include <cstddef>

namespace web {

struct Asset {
    const char* path;  // URL path, "/index.html"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

struct AssetTable {
    const Asset* assets;
    size_t count;
};

}  // namespace web
