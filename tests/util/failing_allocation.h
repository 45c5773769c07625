// This test binary's global operator new can fail on one thread, as it does
// once memory is out.
#pragma once

namespace quelmar {

// From now on every operator new on the calling thread throws std::bad_alloc
// (the nothrow forms return null).
void fail_allocations_on_this_thread();

}  // namespace quelmar
