// The collector's file calls that differ between operating systems: an owner-only folder and
// files, and appending one record in one write.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace halvik::telemetry {

// Creates dir and every missing parent, owner-only; an existing dir is made owner-only too.
base::Error MakeOwnerOnlyDir(const std::string& dir);
// Creates a new file (failing with EEXIST when path exists) for appending, owner-only:
// a descriptor, or -1 with errno set.
int CreateAppendFile(const std::string& path);
// Replaces path's content with text, owner-only; failures are ignored.
void WriteOwnerOnlyFile(const std::string& path, const std::string& text);
// Appends head and body with one write: the bytes written, or -1.
long AppendRecord(int fd, std::span<const uint8_t> head, std::span<const uint8_t> body);
void CloseFile(int fd);

}  // namespace halvik::telemetry
