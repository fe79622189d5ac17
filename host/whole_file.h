// The module's writer of whole files, for the state file, and its reader:
// POSIX calls or the Windows C runtime and MoveFileExA.
#pragma once

#include <cstdio>

#include "host/state_file.h"

namespace kalmix {

WholeFileResult writeWholeFile(const char* path, const FilePart* parts, std::size_t count);
// Opens a plain file for reading; null for anything else at the name.
std::FILE* openWholeFileForReading(const char* path);

}  // namespace kalmix
