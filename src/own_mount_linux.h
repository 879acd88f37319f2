// The mount table's line of one mount, as the running kernel gives it
// alone: storage_calls::own_mount_line of kernel_storage_calls.
#pragma once

// Calls line with the line of the mount that fd is open in (or path lies
// in, where fd is -1), made from statmount(2)'s answer: its id, device
// number, type, source and options, the mount point left out; false where
// the kernel would not say.
bool kernel_own_mount_line(int fd, const char* path, void* context, void (*line)(void* context, char* text));
