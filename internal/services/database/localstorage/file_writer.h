#pragma once
// Rewrites a storage file so that, whatever happens during the write (a full disk, a crash,
// a kill), the path holds either its old content or the new one, whole.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace database::localstorage {

// The text goes to a new file in the same folder, is flushed to the disk and renamed over
// the old file, and the folder is flushed too. An existing file keeps its permissions; a new
// one gets `new_file_mode`. A symbolic link is followed, so the file it names is replaced.
common::Result<void> WriteFileAtomically(const std::string& path, std::string_view text,
                                         mode_t new_file_mode);

// Removes the temporary files that a writer killed part-way left beside `path`.
void RemoveStaleTempFiles(const std::string& path);

}  // namespace database::localstorage
