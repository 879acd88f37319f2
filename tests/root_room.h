// The root tests' own room, so that a test killed at any moment leaves no
// mount and no loop device behind: a mount namespace of the test process's
// own, which every program it starts shares and which ends with the last of
// them, with a tmpfs there that holds device nodes wherever the temporary
// folder lies; and loop devices that detach themselves once the last
// descriptor of them closes.
#pragma once

#include <string>

// Moves this process into a mount namespace of its own, whose mounts reach
// no other namespace, and mounts a tmpfs over folder there. Empty, or why
// it could not be done. Where the root is no mount point (a chroot), each
// mount point the process sees is made private instead; mounts made on the
// chroot's own file system may then still reach the namespace around it.
std::string enter_room(const std::string& folder);

// Detaches the tmpfs over folder, with whatever is still mounted in it.
void leave_room(const std::string& folder);

// A bound loop device, and the descriptor that holds it: it detaches
// itself once this and every other descriptor of it is closed.
struct held_loop {
    int fd = -1; // -1 where none could be had, error saying why
    std::string node;
    std::string error;
};

// Binds a free loop device over backing, read-only where asked, over size
// bytes from offset on where size is not 0, through a node of it made in
// folder (the room's own), not one in /dev.
held_loop attach_loop(const std::string& folder, const std::string& backing, bool read_only,
                      unsigned long long offset = 0, unsigned long long size = 0);

// Makes folder/name a node of the block device that the kernel names name
// (loop3, loop3p1), with the number that sysfs gives it, so that no test
// needs /dev to hold one: a chroot's or a container's /dev may not. Empty,
// or why not.
std::string make_block_node(const std::string& folder, const std::string& name);

// Binds the loop device at node; error says why not where another has it.
held_loop attach_loop_at(const std::string& node, const std::string& backing);
