// SPDX-License-Identifier: LGPL-2.1-or-later
// Files of the operating system behind orlevant::FileHandle: create, open,
// seek, set end, read, write and close, with 64-bit offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "orlevant/orlevant.h"

namespace orlevant::platform {

// The system's text for errno value error, with what EFBIG means here: the
// process's file-size limit (ulimit -f), naming it when one is set, or the
// largest file the file system holds.
std::string ioErrorText(int error);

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
// What copyFromDescriptor did: the bytes stored, and on a failure errno
// (0 when the copy ended without one) and which side failed.
struct CopyOutcome {
  int64_t copied = 0;
  int error = 0;
  bool readFailed = false;  // the source could not be read (else the target could not be written)
};
// Stores up to count bytes read from the descriptor source, from its current
// offset on (which advances by the bytes read), at offset of handle, without
// moving handle's position. Copies inside the kernel (copy_file_range) while
// the two files allow it, looping over short copies; where they do not (a
// pipe, another file system, a file system without it) or the kernel copy
// fails, the rest goes through large buffered reads and positioned writes,
// which report their own failure. copied < count without an error means the
// source ended first.
CopyOutcome copyFromDescriptor(const FileHandle& handle, int source, int64_t count, int64_t offset);
// Writes the pieces one after another from offset on, without moving the
// position, in as few system calls as the system allows (pwritev, at most
// 1 MiB a call), looping over short writes and EINTR. false with *error on
// failure.
bool writePiecesAt(const FileHandle& handle, std::span<const std::span<const uint8_t>> pieces, int64_t offset,
                   int* error = nullptr);
// Makes the file at least size bytes long; the bytes added read as zero.
// Leaves a longer file as it is. false with *error on failure.
bool extendFile(const FileHandle& handle, int64_t size, int* error = nullptr);
// The file's size in bytes without moving the position, or -1 with *error.
int64_t fileSize(const FileHandle& handle, int* error = nullptr);
// Reads up to count bytes at the current position, looping over short reads
// and EINTR until count or the end of the file. Gives the bytes read, or -1
// with *error on failure.
int64_t readUpTo(const FileHandle& handle, void* buffer, std::size_t count, int* error = nullptr);
// Closes the descriptor (seen closed by every copy of the handle).
void closeFile(FileHandle& handle);

}  // namespace orlevant::platform
