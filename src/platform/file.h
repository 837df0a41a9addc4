// Files of the operating system behind orlevant::FileHandle: create, open,
// seek, set end, read, write and close, with 64-bit offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orlevant/orlevant.h"

namespace orlevant::platform {

// Creates or truncates a file for writing (other handles may read and write
// it at the same time). Gives an open handle, or an invalid one with *error
// set to errno.
FileHandle createForWrite(const char* path, int* error);
// Opens an existing file for reading with a position of its own.
FileHandle openForRead(const char* path, int* error);

// Whence as lseek: 0 start, 1 current, 2 end. Gives the new position, or -1
// with *error set (error may be null).
int64_t seekFile(const FileHandle& handle, int64_t offset, int whence, int* error = nullptr);
// The file ends at the current position (it grows with zero bytes or is cut).
bool setEndOfFile(const FileHandle& handle, int* error = nullptr);
// Writes all count bytes at the current position, looping over short writes
// and EINTR. false with *error on failure.
bool writeAll(const FileHandle& handle, const void* data, std::size_t count, int* error = nullptr);
// Writes all count bytes at offset without moving the position (pwrite),
// looping over short writes and EINTR. false with *error on failure.
bool writeAllAt(const FileHandle& handle, const void* data, std::size_t count, int64_t offset, int* error = nullptr);
// The file's size in bytes without moving the position, or -1 with *error.
int64_t fileSize(const FileHandle& handle, int* error = nullptr);
// Reads up to count bytes at the current position, looping over short reads
// and EINTR until count or the end of the file. Gives the bytes read, or -1
// with *error on failure.
int64_t readUpTo(const FileHandle& handle, void* buffer, std::size_t count, int* error = nullptr);
// Closes the descriptor (seen closed by every copy of the handle).
void closeFile(FileHandle& handle);

}  // namespace orlevant::platform
