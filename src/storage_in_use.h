// Whether something in use lies in what an output writes, as the kernel
// can tell: the in-use question of the storage rules, asked of what the
// output's walk (storage_linux.h) found.
#pragma once

#include "identity.h"
#include "storage_calls.h"

#include <sys/stat.h>

// Whether writing what an output writes would corrupt something in use:
// in use, writable, or cannot tell where a question that it needed went
// unanswered. written is what the output's walk found it writes, the output
// first; through the devices among them that it writes through (not the
// output itself, which is claimed as it is opened, nor a disk written only
// within a partition, which another partition holds); met all that the walk
// met. fd is the output's descriptor, or -1. Asked only of a block device,
// or a file that may be open elsewhere; it covers:
// - a device in through that an exclusive open finds held by a file system,
//   device-mapper, md, btrfs or swap;
// - a bound loop device that the walk did not pass through and that lies
//   on something in written, found in /proc/partitions (or /sys/block).
output_verdict written_is_in_use(const identities& written, const identities& through, const identities& met, int fd,
                                 const struct stat& status, const storage_calls& calls);
