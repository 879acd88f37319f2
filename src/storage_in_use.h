// Whether something in use lies in what an output writes, as the kernel
// can tell: the in-use question of the storage rules, asked of what the
// output's walk (storage_linux.h) found.
#pragma once

#include "identity.h"
#include "storage_calls.h"

#include <sys/stat.h>

// Whether writing what an output writes would corrupt something in use.
// written is what the output's walk found it writes, the output first, and
// met all that the walk met; fd is the output's descriptor, or -1. Asked
// only of a block device, or a file that may be open elsewhere (nothing
// else can lie on a file that nothing else has open); it covers:
// - a block device that the output writes through (not the output itself,
//   which claim_block_device holds, nor a partition's disk, which another
//   partition holds), that an exclusive open finds held by a file system,
//   device-mapper, md, btrfs or swap;
// - a bound loop device that the walk did not pass through and that lies
//   on something in written, found in /proc/partitions (or /sys/block).
bool written_is_in_use(const identities& written, const identities& met, int fd, const struct stat& status,
                       const storage_calls& calls);

// A descriptor for writing the block device that path named when it was
// opened, held exclusively, so that the kernel refuses it where a file
// system, device-mapper, md, btrfs or swap holds it; -1 with errno (EBUSY
// where it is in use) where it cannot be had.
int claim_block_device(const char* path, const struct stat& status, const storage_calls& calls);

// Whether the block device open as fd refuses writes.
bool refuses_writes(int fd, const storage_calls& calls);
