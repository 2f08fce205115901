// Whether a pointer a connector handed out points into memory it has freed: a
// factory whose QueryInterface forgets its AddRef destroys the object before
// CreateInstance returns it. While watched, what the process frees is kept
// (not reused), so that such a pointer is told apart before anything calls it.
#pragma once

namespace check::freed {

void watch();
// Whether `p` lies in a block freed since watch(); false when not watching.
bool wasFreed(const void* p);
// Stops watching and frees what was kept.
void release();

} // namespace check::freed
