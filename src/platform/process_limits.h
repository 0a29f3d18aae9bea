#pragma once
// Process-wide resources the server manages: open descriptors, the memory
// the allocator keeps after a burst, and the signal a closed connection raises.
namespace platform {

// Raises the soft limit on open descriptors to the hard one; returns the
// limit now in force (0 where the system has none to report).
unsigned long raise_descriptor_limit();

// A write to a connection its client has closed fails with an error instead
// of ending the process: file bodies go out through sendfile, which, unlike a
// send, has no flag to keep SIGPIPE away. Call once at start-up.
void ignore_broken_pipe();
// True when fewer than `reserve` descriptors are free below the limit (the
// lowest free one lies among the last `reserve`). The listener stops accepting
// there, so an operation in flight can always open its files, its journal and
// its gateway connection. Always false where the system has no such limit.
bool descriptor_reserve_reached(unsigned long reserve);

// Hands memory the allocator holds but no longer uses back to the system.
void release_free_memory();

// Sets the allocator so that freed memory can go back to the system: large
// blocks (request bodies, decoded forms) get pages of their own that go back
// as soon as they are freed, and small ones return to their heap at once.
// Call once at start-up.
void configure_allocator();

}  // namespace platform
