#pragma once
// The files built into the program from docs/ (see cmake/EmbedFiles.cmake).

#include <string_view>

namespace docs {

// The bytes of the embedded file of that name; a view with a null data pointer for any other.
std::string_view Embedded(std::string_view name);

}  // namespace docs
