// Output files that are either whole or absent.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace fernfall::writers {

// Replaces `path` with what `produce` writes, through a temporary file beside it renamed at
// the end; nothing is left behind on failure.
bool WriteFileAtomically(const std::filesystem::path& path,
                         const std::function<bool(std::ostream&, std::string* error)>& produce,
                         std::string* error);

}  // namespace fernfall::writers
