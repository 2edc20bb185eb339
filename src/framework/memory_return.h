// Inside the layer only: memory that large buffers held goes back to the
// system. The allocator keeps what is freed in its arenas for the next
// allocation, so a burst of large answers or queues would otherwise leave the
// process at its peak long after the peers are gone.
#pragma once

#include <cstddef>

namespace framework::detail {

// Tells that bytes of large buffers were just freed (answers, queues, results,
// the buffers of a connection that ended). Once a megabyte or more has been
// freed, a thread of its own trims the allocator's arenas, at most four times
// a second: a relaxed atomic add otherwise. Never throws, so that bytes can
// be given back on every way out of a scope.
void freed_memory(std::size_t bytes) noexcept;

// Frees the unused capacity of a buffer once it exceeds a quarter of what is
// used; a buffer made the right size at once is left as it is.
template <class Buffer>
void give_back_unused(Buffer& buffer) {
    if (buffer.capacity() - buffer.size() > buffer.size() / 4 + 4096 / sizeof(buffer[0])) buffer.shrink_to_fit();
}

}  // namespace framework::detail
